// Writes the data files into the directory given as the only argument.
// (Interim version: flat colours, and no font yet.)

#include <irrlicht.h>

#include <string>

using namespace irr;

static bool write_flat(video::IVideoDriver *driver, const std::string &path, video::SColor c)
{
	video::IImage *img = driver->createImage(video::ECF_A8R8G8B8, core::dimension2d<u32>(16, 16));
	img->fill(c);
	bool ok = driver->writeImageToFile(img, path.c_str());
	img->drop();
	return ok;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	std::string dir = argv[1];
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	if (device == nullptr)
		return 1;
	video::IVideoDriver *driver = device->getVideoDriver();
	bool ok = write_flat(driver, dir + "/stone.png", video::SColor(255, 128, 128, 128)) &&
			write_flat(driver, dir + "/grass.png", video::SColor(255, 60, 160, 40)) &&
			write_flat(driver, dir + "/water.png", video::SColor(255, 40, 80, 200)) &&
			write_flat(driver, dir + "/tf.jpg", video::SColor(255, 200, 150, 100)) &&
			write_flat(driver, dir + "/fontlucida.png", video::SColor(255, 0, 0, 0));
	device->drop();
	return ok ? 0 : 1;
}
