#include "xerror.h"

#include "debug.h"

#include <X11/Xlib.h>

#include <cstring>
#include <iostream>

namespace
{

// The minor opcode of the GLX protocol's VendorPrivate request
// (X_GLXVendorPrivate), which carries glXSwapIntervalSGI.
const int GLX_VENDOR_PRIVATE = 16;

// The engine asks for vertical sync with glXSwapIntervalSGI once the context
// is made. Mesa's software rasteriser has no swap interval of its own, so
// Mesa sends the request on to the X server as if the context were an
// indirect one, with a context tag that the server never issued (the
// context is a direct one), and the server answers GLXBadContextTag. Nothing else is refused:
// the frames are drawn and shown as before, only without waiting for the
// vertical blank, which a software renderer does not have.
bool is_refused_vertical_sync(const char *text, const XErrorEvent &event)
{
	return strcmp(text, "GLXBadContextTag") == 0 && event.minor_code == GLX_VENDOR_PRIVATE;
}

int log_x_error(Display *display, XErrorEvent *event)
{
	char text[256] = "";
	XGetErrorText(display, event->error_code, text, sizeof(text));
	bool harmless = is_refused_vertical_sync(text, *event);
	if (harmless)
		std::cout << debug_level;
	std::cout << log_prefix() << (harmless ? "" : "WARNING: ") << "X error: " << text
			<< " (request " << (int)event->request_code << "." << (int)event->minor_code << ")"
			<< (harmless ? ", the software renderer's refusal of vertical sync" : "")
			<< std::endl;
	return 0;
}

} // namespace

void install_x_error_handler()
{
	XSetErrorHandler(log_x_error);
}
