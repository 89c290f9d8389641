#pragma once
// Big-endian integer helpers and the reference-counted byte buffer that
// every byte format of the system is built with. Used on every thread;
// nothing here takes a lock.
//
// The helpers never check bounds: the caller guarantees the room. Signed
// 16-bit values travel as their two's-complement pattern through
// writeU16/readU16; real numbers travel as scaled signed 32-bit integers.

#include "types.h"

#include <cstring>
#include <memory>

inline void writeU8(u8 *dest, u8 value) { dest[0] = value; }

inline void writeU16(u8 *dest, u16 value)
{
	dest[0] = (value >> 8) & 0xff;
	dest[1] = value & 0xff;
}

inline void writeU32(u8 *dest, u32 value)
{
	dest[0] = (value >> 24) & 0xff;
	dest[1] = (value >> 16) & 0xff;
	dest[2] = (value >> 8) & 0xff;
	dest[3] = value & 0xff;
}

inline void writeU64(u8 *dest, u64 value)
{
	writeU32(dest, (u32)(value >> 32));
	writeU32(dest + 4, (u32)value);
}

inline u8 readU8(const u8 *src) { return src[0]; }

inline u16 readU16(const u8 *src) { return (u16)((src[0] << 8) | src[1]); }

inline u32 readU32(const u8 *src)
{
	return ((u32)src[0] << 24) | ((u32)src[1] << 16) | ((u32)src[2] << 8) | (u32)src[3];
}

inline u64 readU64(const u8 *src)
{
	return ((u64)readU32(src) << 32) | readU32(src + 4);
}

inline void writeV3S32(u8 *dest, v3s32 p)
{
	writeU32(&dest[0], (u32)p.X);
	writeU32(&dest[4], (u32)p.Y);
	writeU32(&dest[8], (u32)p.Z);
}

inline v3s32 readV3S32(const u8 *src)
{
	return v3s32((s32)readU32(&src[0]), (s32)readU32(&src[4]), (s32)readU32(&src[8]));
}

inline void writeV2S16(u8 *dest, v2s16 p)
{
	writeU16(&dest[0], (u16)p.X);
	writeU16(&dest[2], (u16)p.Y);
}

inline v2s16 readV2S16(const u8 *src)
{
	return v2s16((s16)readU16(&src[0]), (s16)readU16(&src[2]));
}

// A heap array shared by all copies of the buffer and freed with the last
// one. Copies are shallow: writing through one is seen by all, so a buffer is
// filled before it is handed on and treated as read-only afterwards.
template <typename T>
class SharedBuffer
{
public:
	// Allocates size elements, not initialised.
	explicit SharedBuffer(unsigned int size) : m_data(new T[size]), m_size(size) {}

	SharedBuffer(const T *source, unsigned int size) : m_data(new T[size]), m_size(size)
	{
		if (size != 0)
			std::memcpy(m_data.get(), source, size * sizeof(T));
	}

	T &operator[](unsigned int i) const { return m_data[i]; }
	T *operator*() const { return m_data.get(); }
	unsigned int getSize() const { return m_size; }

	// Number of live buffers sharing this array.
	unsigned int getRefCount() const { return (unsigned int)m_data.use_count(); }

private:
	std::shared_ptr<T[]> m_data;
	unsigned int m_size;
};
