/*
 * Packets enter three stores and leave singly, by age or all at once: a list in order of sending,
 * a map by seqnum for those that came early, and a map of split messages being put together. Each
 * store keeps m_bytes in step with its contents, so storing and removing must charge the same
 * amount. incrementTimeouts ages the sender's list and markTimedOuts then picks what is due. Split
 * chunks gather in a record until their number reaches the announced count; then they are joined
 * in index order and the record goes.
 */
#include "packetbuffer.h"

#include "debug.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace con
{

/*
	ReliablePacketBuffer
*/

namespace
{
// Does not check the size itself, so the functions that store a packet assert first that its
// headers are there.
u16 reliable_seqnum(const BufferedPacket &p)
{
	return readReliableSeqnum(*p.data);
}
} // namespace

// Walks from the front, so the oldest packet is the cheapest to find; a missing seqnum gives the
// same iterator as notFound().
RPBList::iterator ReliablePacketBuffer::findPacket(u16 seqnum)
{
	for (RPBList::iterator i = m_list.begin(); i != m_list.end(); ++i) {
		if (reliable_seqnum(*i) == seqnum)
			return i;
	}
	return m_list.end();
}

std::optional<BufferedPacket> ReliablePacketBuffer::popSeqnum(u16 seqnum)
{
	RPBList::iterator i = findPacket(seqnum);
	if (i == m_list.end())
		return std::nullopt;
	// Copied out before the erase, which destroys the list's element.
	BufferedPacket p = *i;
	m_list.erase(i);
	m_bytes -= p.heldBytes();
	return p;
}

bool ReliablePacketBuffer::pushBack(BufferedPacket &p)
{
	assert(p.data.getSize() >= BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE);
	u16 seqnum = reliable_seqnum(p);
	// Only a sender that went all the way round could repeat a seqnum, and
	// then it is the oldest one's.
	if (!m_list.empty() && reliable_seqnum(m_list.front()) == seqnum)
		return false;
	m_list.push_back(p);
	m_bytes += p.heldBytes();
	return true;
}

void ReliablePacketBuffer::clear()
{
	m_list.clear();
	m_bytes = 0;
}

// An empty buffer yields zeros. With dtime 0.1, an unmarked packet at time 0.4 and a lost one at
// 0.9 give unmarked_time_max 0.5; the lost one counts only towards totaltime_max.
ReliablePacketBuffer::Ages ReliablePacketBuffer::incrementTimeouts(f32 dtime)
{
	Ages ages;
	for (BufferedPacket &p : m_list) {
		p.time += dtime;
		p.totaltime += dtime;
		ages.totaltime_max = std::max(ages.totaltime_max, p.totaltime);
		if (!p.lost)
			ages.unmarked_time_max = std::max(ages.unmarked_time_max, p.time);
	}
	return ages;
}

std::vector<BufferedPacket *> ReliablePacketBuffer::releaseHeld()
{
	std::vector<BufferedPacket *> held;
	for (BufferedPacket &p : m_list) {
		if (p.held) {
			p.held = false;
			held.push_back(&p);
		}
	}
	return held;
}

std::vector<BufferedPacket *> ReliablePacketBuffer::markTimedOuts(f32 timeout)
{
	std::vector<BufferedPacket *> marked;
	for (BufferedPacket &p : m_list) {
		if (!p.lost && p.time >= timeout) {
			// While the mark stands, later calls pass this packet over.
			p.lost = true;
			marked.push_back(&p);
		}
	}
	return marked;
}

/*
	IncomingReliableBuffer
*/

bool IncomingReliableBuffer::insert(BufferedPacket &p)
{
	assert(p.data.getSize() >= BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE);
	assert(readU8(&p.data[BASE_HEADER_SIZE]) == TYPE_RELIABLE);
	// emplace leaves a packet already held as it was, so bytes are added only for a new one.
	if (!m_packets.emplace(reliable_seqnum(p), p).second)
		return false;
	m_bytes += p.heldBytes();
	return true;
}

// Key order is numeric and ignores the wrap: with 65534, 65535 and 0 held and max 2, the result is
// 0 and 65534.
std::vector<u16> IncomingReliableBuffer::seqnums(u32 max) const
{
	std::vector<u16> held;
	for (auto i = m_packets.begin(); i != m_packets.end() && held.size() < max; ++i)
		held.push_back(i->first);
	return held;
}

std::optional<BufferedPacket> IncomingReliableBuffer::popSeqnum(u16 seqnum)
{
	auto found = m_packets.find(seqnum);
	if (found == m_packets.end())
		return std::nullopt;
	BufferedPacket p = found->second;
	m_packets.erase(found);
	m_bytes -= p.heldBytes();
	return p;
}

void IncomingReliableBuffer::clear()
{
	m_packets.clear();
	m_bytes = 0;
}

void IncomingReliableBuffer::removePassed(u16 next)
{
	// The passed seqnums are next - 32767 .. next - 1, wrapping: one or two
	// ranges of the keys.
	auto erase_range = [this](u32 from, u32 to) { // [from, to)
		auto i = m_packets.lower_bound((u16)from);
		while (i != m_packets.end() && i->first < to) {
			m_bytes -= i->second.heldBytes();
			i = m_packets.erase(i);
		}
	};
	if (m_packets.empty())
		return;
	// The cast wraps below zero: next 40000 gives 7233 and one range, 7233..39999; next 10 gives
	// 32779 and two, 32779..65535 and 0..9. A packet with seqnum next itself stays.
	u32 from = (u16)(next - 32767);
	if (from < next) {
		erase_range(from, next);
	} else {
		erase_range(from, 65536);
		erase_range(0, next);
	}
}

/*
	IncomingSplitBuffer
*/

IncomingSplitBuffer::Result IncomingSplitBuffer::insertChunk(BufferedPacket &p, bool reliable,
		SharedBuffer<u8> &whole, const char *&refusal)
{
	auto refuse = [&refusal](const char *why) {
		refusal = why;
		return REFUSED;
	};
	const u32 headersize = BASE_HEADER_SIZE + SPLIT_HEADER_SIZE;
	assert(p.data.getSize() >= headersize);
	assert(readU8(&p.data[BASE_HEADER_SIZE]) == TYPE_SPLIT);
	u16 seqnum = readU16(&p.data[BASE_HEADER_SIZE + 1]);
	u16 chunk_count = readU16(&p.data[BASE_HEADER_SIZE + 3]);
	u16 chunk_num = readU16(&p.data[BASE_HEADER_SIZE + 5]);

	u32 chunk_bytes = p.data.getSize() - headersize + PACKET_OVERHEAD_BYTES;
	auto found = m_buf.find(seqnum);
	if (found == m_buf.end()) {
		// Checked before the record exists, so a bad first chunk leaves none.
		if (chunk_num >= chunk_count)
			return refuse("Split chunk number out of range");
		if (chunk_count > SPLIT_CHUNKS_MAX)
			return refuse("Split chunk count too large");
		// Asks room for the record and its first chunk together, so the same chunk also passes the
		// later cap check and no empty record is left behind.
		if (m_bytes + chunk_bytes + PACKET_OVERHEAD_BYTES > SPLIT_BUFFER_BYTES_MAX)
			return refuse("Split buffer full");
		m_bytes += PACKET_OVERHEAD_BYTES; // the record itself
		std::unique_ptr<IncomingSplitPacket> record(new IncomingSplitPacket);
		record->chunk_count = chunk_count;
		record->reliable = reliable;
		record->made_at = m_clock;
		// The stored iterator lets erase unlink the seqnum without searching the list.
		if (!reliable)
			record->in_order = m_unreliable.insert(m_unreliable.end(), seqnum);
		found = m_buf.emplace(seqnum, std::move(record)).first;
	}
	IncomingSplitPacket *sp = found->second.get();

	// A disagreement is only logged: the record keeps what its first chunk announced.
	if (chunk_count != sp->chunk_count)
		dout_con << "WARNING: chunk_count=" << chunk_count
				 << " != sp->chunk_count=" << sp->chunk_count << std::endl;
	if (reliable != sp->reliable)
		dout_con << "WARNING: reliable=" << reliable
				 << " != sp->reliable=" << sp->reliable << std::endl;

	// Tested before the cap, so a repeat is a DUPLICATE even when the buffer is full.
	if (sp->chunks.count(chunk_num) != 0)
		return DUPLICATE;
	// Reassembly takes every index below the record's count: a chunk beyond
	// it would never complete the message and must not be counted.
	if (chunk_num >= sp->chunk_count)
		return refuse("Split chunk number out of range");
	if (m_bytes + chunk_bytes > SPLIT_BUFFER_BYTES_MAX)
		return refuse("Split buffer full");

	sp->chunks.emplace(chunk_num,
			SharedBuffer<u8>(&p.data[headersize], p.data.getSize() - headersize));
	m_bytes += chunk_bytes;
	// The indexes held are distinct and below the count, so reaching it means none is missing.
	if (sp->chunks.size() < sp->chunk_count)
		return STORED;

	u32 totalsize = 0;
	for (const auto &chunk : sp->chunks)
		totalsize += chunk.second.getSize();
	SharedBuffer<u8> fulldata(totalsize);
	u32 start = 0;
	for (const auto &chunk : sp->chunks) {
		u32 size = chunk.second.getSize();
		if (size != 0)
			memcpy(&fulldata[start], *chunk.second, size);
		start += size;
	}
	// Destroys the record, so it must follow the copying; sp and found are dead afterwards.
	erase(found);
	whole = fulldata;
	return WHOLE;
}

// Takes back what insertChunk charged, chunk by chunk and then for the record. The map entry goes
// last because the steps before it read through i.
void IncomingSplitBuffer::erase(std::map<u16, std::unique_ptr<IncomingSplitPacket>>::iterator i)
{
	for (const auto &chunk : i->second->chunks)
		m_bytes -= chunk.second.getSize() + PACKET_OVERHEAD_BYTES;
	m_bytes -= PACKET_OVERHEAD_BYTES;
	if (!i->second->reliable)
		m_unreliable.erase(i->second->in_order);
	m_buf.erase(i);
}

// m_clock runs on: ages are differences, so records made later are unaffected.
void IncomingSplitBuffer::clear()
{
	m_buf.clear();
	m_unreliable.clear();
	m_bytes = 0;
}

void IncomingSplitBuffer::removeUnreliableTimedOuts(f32 dtime, f32 timeout)
{
	// A walk over every record at each step cost a server whose peers hold
	// full buffers more than their datagrams: the oldest come first, and
	// the first that is young enough ends it.
	m_clock += dtime;
	while (!m_unreliable.empty()) {
		auto oldest = m_buf.find(m_unreliable.front());
		assert(oldest != m_buf.end());
		// Age counts from the first chunk, and later ones do not renew it. With timeout 30 and the
		// clock at 31, a record made at 0.5 is dropped and one made at 2 ends the walk.
		if (m_clock - oldest->second->made_at < timeout)
			return;
		dout_con << "NOTE: Removing timed out unreliable split packet" << std::endl;
		erase(oldest);
	}
}

} // namespace con
