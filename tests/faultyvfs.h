#pragma once
// A file layer for SQLite that passes everything to the system's own and,
// while a fault is set, fails every write and flush with it: the disk that
// turns read-only or fails with I/O errors under an open store, which a
// real file system holding the store open cannot be made into.

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace faultyvfs
{

// The errno writes fail with now; 0 for none. Set by the test's thread
// while no store is in use on another.
inline int g_fault = 0;

struct File
{
	sqlite3_file base;
	sqlite3_file *real; // the system layer's, just after this struct
};

inline sqlite3_vfs *real_vfs()
{
	static sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
	return vfs;
}

inline sqlite3_file *real(sqlite3_file *f)
{
	return ((File *)f)->real;
}

inline int failure()
{
	errno = g_fault;
	return g_fault == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

inline int close(sqlite3_file *f)
{
	return real(f)->pMethods->xClose(real(f));
}
inline int read(sqlite3_file *f, void *buf, int n, sqlite3_int64 at)
{
	return real(f)->pMethods->xRead(real(f), buf, n, at);
}
inline int write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 at)
{
	return g_fault != 0 ? failure() : real(f)->pMethods->xWrite(real(f), buf, n, at);
}
inline int truncate(sqlite3_file *f, sqlite3_int64 size)
{
	return g_fault != 0 ? failure() : real(f)->pMethods->xTruncate(real(f), size);
}
inline int sync(sqlite3_file *f, int flags)
{
	return g_fault != 0 ? failure() : real(f)->pMethods->xSync(real(f), flags);
}
inline int file_size(sqlite3_file *f, sqlite3_int64 *size)
{
	return real(f)->pMethods->xFileSize(real(f), size);
}
inline int lock(sqlite3_file *f, int level)
{
	return real(f)->pMethods->xLock(real(f), level);
}
inline int unlock(sqlite3_file *f, int level)
{
	return real(f)->pMethods->xUnlock(real(f), level);
}
inline int check_lock(sqlite3_file *f, int *out)
{
	return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
inline int control(sqlite3_file *f, int op, void *arg)
{
	return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int sector_size(sqlite3_file *f)
{
	return real(f)->pMethods->xSectorSize(real(f));
}
inline int device(sqlite3_file *f)
{
	return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
inline int shm_map(sqlite3_file *f, int page, int size, int extend, void volatile **p)
{
	return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
}
inline int shm_lock(sqlite3_file *f, int offset, int n, int flags)
{
	return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void shm_barrier(sqlite3_file *f)
{
	real(f)->pMethods->xShmBarrier(real(f));
}
inline int shm_unmap(sqlite3_file *f, int remove)
{
	return real(f)->pMethods->xShmUnmap(real(f), remove);
}
inline int fetch(sqlite3_file *f, sqlite3_int64 at, int n, void **p)
{
	return real(f)->pMethods->xFetch(real(f), at, n, p);
}
inline int unfetch(sqlite3_file *f, sqlite3_int64 at, void *p)
{
	return real(f)->pMethods->xUnfetch(real(f), at, p);
}

inline const sqlite3_io_methods METHODS = {
	3, close, read, write, truncate, sync, file_size, lock, unlock, check_lock, control,
	sector_size, device, shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch,
};

inline int open(sqlite3_vfs *, const char *name, sqlite3_file *f, int flags, int *out_flags)
{
	File *file = (File *)f;
	file->base.pMethods = nullptr;
	file->real = (sqlite3_file *)(file + 1);
	int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
	if (rc == SQLITE_OK && file->real->pMethods != nullptr)
		file->base.pMethods = &METHODS;
	return rc;
}

inline int last_error(sqlite3_vfs *, int n, char *text)
{
	if (g_fault != 0)
		return g_fault;
	return real_vfs()->xGetLastError(real_vfs(), n, text);
}

// Makes the layer SQLite's default for every connection opened from now
// on; once per process.
inline void install()
{
	static sqlite3_vfs vfs = *real_vfs();
	static bool registered = false;
	if (registered)
		return;
	registered = true;
	vfs.szOsFile = (int)sizeof(File) + real_vfs()->szOsFile;
	vfs.zName = "faulty";
	vfs.pNext = nullptr;
	vfs.xOpen = open;
	vfs.xGetLastError = last_error;
	sqlite3_vfs_register(&vfs, 1);
}

} // namespace faultyvfs
