#include "servermap_load.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

SectorLoader::SectorLoader(const ServerMap *map)
	: m_reader(map->openSectorReader()), m_done_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

SectorLoader::~SectorLoader()
{
	// The loader's thread writes to the handle as it ends.
	if (m_future.valid())
		m_future.wait();
	if (m_done_fd >= 0)
		close(m_done_fd);
}

void SectorLoader::start(v2s16 p)
{
	m_read.reset(new ServerMap::SectorRead);
	m_read->pos = p;
	ServerMap::SectorReader *reader = m_reader.get();
	ServerMap::SectorRead *read = m_read.get();
	std::function<void(v2s16)> hook = m_hook;
	int done_fd = m_done_fd;
	// The loader touches only the read and the disk, never the map's data.
	m_future = std::async(std::launch::async, [reader, read, hook, done_fd, p] {
		// Told also when the read throws: the exception is taken back too.
		struct Done
		{
			int fd;
			~Done() { eventfd_write(fd, 1); }
		} done{done_fd};
		if (hook)
			hook(p);
		reader->read(p, *read);
	});
}

std::unique_ptr<ServerMap::SectorRead> SectorLoader::takeDone()
{
	if (m_read == nullptr ||
			m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
		return nullptr;
	std::unique_ptr<ServerMap::SectorRead> read = std::move(m_read);
	eventfd_t count;
	eventfd_read(m_done_fd, &count);
	m_future.get();
	return read;
}

bool SectorLoader::wait()
{
	if (m_read == nullptr)
		return false;
	m_future.wait();
	return true;
}
