#pragma once
// Reading a server map's sectors on a thread of its own, the way saves are
// written on one: the server thread hands over a sector position, the
// loader reads the sector's files without the map's lock into a detached
// ServerMap::SectorRead, and the server thread takes the read back and
// installs it under its lock. One sector is read at a time.

#include "servermap.h"

#include <functional>
#include <future>
#include <memory>

class SectorLoader
{
public:
	// map is not owned and outlives the loader; the loader reads with a
	// reader of its own that the map opens.
	explicit SectorLoader(const ServerMap *map);
	// Waits for the read in progress, and drops it.
	~SectorLoader();
	SectorLoader(const SectorLoader &) = delete;
	SectorLoader &operator=(const SectorLoader &) = delete;

	// Everything below is for one thread, the server's (or its owner's while
	// it is stopped).

	// Runs on the loader's thread before each read: a test holds reads
	// with it. Not while busy.
	void setHook(std::function<void(v2s16)> hook) { m_hook = std::move(hook); }
	// Starts reading sector p; only when not busy.
	void start(v2s16 p);
	// A read was started and is not yet taken back.
	bool busy() const { return m_read != nullptr; }
	// The sector being read, while busy.
	v2s16 sector() const { return m_read->pos; }
	// The read once it is done, and the loader is idle again; null while
	// it is not done. Throws what the read threw, idle all the same.
	std::unique_ptr<ServerMap::SectorRead> takeDone();
	// Waits until the read in progress is done; false when there is none.
	bool wait();
	// Readable while a done read waits to be taken, for poll; -1 when no
	// such handle could be made (a waiter then sees the read at its
	// time-out).
	int doneHandle() const { return m_done_fd; }

private:
	// Owned; used by the loader's thread only, one read at a time.
	std::unique_ptr<ServerMap::SectorReader> m_reader;
	std::function<void(v2s16)> m_hook;
	// The read in progress, which the loader's thread owns until the future
	// is ready.
	std::unique_ptr<ServerMap::SectorRead> m_read;
	std::future<void> m_future;
	// An eventfd the loader's thread writes when a read is done.
	int m_done_fd = -1;
};
