/*
 * Builds outgoing packets from the inside out, each layer copying its input into a new buffer
 * behind its own header. A message becomes one original packet or several split chunks, each of
 * which can be wrapped as reliable, and makePacket puts the base header in front last. Nothing
 * here is sent or remembered; sequence numbers come from the caller.
 */
#include "datagram.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace con
{

BufferedPacket makePacket(Address &address, const u8 *data, u32 datasize,
		u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	BufferedPacket p(BASE_HEADER_SIZE + datasize);
	p.address = address;
	writeU32(&p.data[0], protocol_id);
	writeU16(&p.data[4], sender_peer_id);
	writeU8(&p.data[6], channel);
	// With no payload the buffer ends at the header, so there is no element at that index to point
	// to.
	if (datasize != 0)
		memcpy(&p.data[BASE_HEADER_SIZE], data, datasize);
	return p;
}

BufferedPacket makePacket(Address &address, SharedBuffer<u8> &data,
		u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	return makePacket(address, *data, data.getSize(), protocol_id, sender_peer_id, channel);
}

SharedBuffer<u8> makeOriginalPacket(SharedBuffer<u8> data)
{
	SharedBuffer<u8> b(ORIGINAL_HEADER_SIZE + data.getSize());
	writeU8(&b[0], TYPE_ORIGINAL);
	if (data.getSize() != 0)
		memcpy(&b[ORIGINAL_HEADER_SIZE], *data, data.getSize());
	return b;
}

std::list<SharedBuffer<u8>> makeSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 seqnum)
{
	assert(data.getSize() != 0);
	// A limit equal to the header size would leave no room for data, and the loop below would
	// never advance.
	assert(chunksize_max > SPLIT_HEADER_SIZE);
	u32 chunk_data_max = chunksize_max - SPLIT_HEADER_SIZE;
	std::list<SharedBuffer<u8>> chunks;
	u32 chunk_num = 0;
	for (u32 start = 0; start < data.getSize(); start += chunk_data_max) {
		// The last chunk takes what remains: with chunksize_max 502, 1000 bytes become chunks of
		// 495, 495 and 10.
		u32 end = std::min(start + chunk_data_max, data.getSize());
		SharedBuffer<u8> chunk(SPLIT_HEADER_SIZE + end - start);
		writeU8(&chunk[0], TYPE_SPLIT);
		writeU16(&chunk[1], seqnum);
		// chunk_count at 3 is written below, once it is known
		writeU16(&chunk[5], (u16)chunk_num);
		memcpy(&chunk[SPLIT_HEADER_SIZE], &data[start], end - start);
		chunks.push_back(chunk);
		chunk_num++;
	}
	// The count travels as u16; larger messages are a caller's error.
	assert(chunk_num <= 65535);
	for (SharedBuffer<u8> &chunk : chunks)
		writeU16(&chunk[3], (u16)chunk_num);
	return chunks;
}

std::list<SharedBuffer<u8>> makeAutoSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 &split_seqnum)
{
	if (data.getSize() + ORIGINAL_HEADER_SIZE > chunksize_max) {
		std::list<SharedBuffer<u8>> chunks = makeSplitPacket(data, chunksize_max, split_seqnum);
		// Advances the caller's counter only when a number was used; after 65535 it wraps to 0.
		split_seqnum++;
		return chunks;
	}
	return std::list<SharedBuffer<u8>>{makeOriginalPacket(data)};
}

SharedBuffer<u8> makeReliablePacket(SharedBuffer<u8> data, u16 seqnum)
{
	// Once makePacket has added its 7 bytes, the seqnum lies at offset 8, where readReliableSeqnum
	// looks.
	SharedBuffer<u8> b(RELIABLE_HEADER_SIZE + data.getSize());
	writeU8(&b[0], TYPE_RELIABLE);
	writeU16(&b[1], seqnum);
	if (data.getSize() != 0)
		memcpy(&b[RELIABLE_HEADER_SIZE], *data, data.getSize());
	return b;
}

SharedBuffer<u8> makeControlPacket(u8 controltype, const u16 *value)
{
	// Presence is told by the pointer, so a value of 0 is still written.
	SharedBuffer<u8> reply(value != nullptr ? 4 : 2);
	writeU8(&reply[0], TYPE_CONTROL);
	writeU8(&reply[1], controltype);
	if (value != nullptr)
		writeU16(&reply[2], *value);
	return reply;
}

} // namespace con
