#include "transport.h"

#include "exceptions.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iostream>
#include <string>

void Address::Resolve(const char *name)
{
	// "localhost" and every name under it are this machine by definition,
	// so they are answered here: a minimal system without a hosts file has
	// no resolver that knows them, and a player who types localhost means
	// this machine on any system. Any case and a final root dot pass, as
	// the resolver takes them; a name with an empty or overlong label goes
	// to the resolver, which refuses it.
	std::string folded(name);
	if (!folded.empty() && folded.back() == '.')
		folded.pop_back();
	for (char &c : folded) {
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	}
	bool well_formed = !folded.empty() && folded.size() <= 253;
	size_t last_label = 0;
	for (size_t start = 0; well_formed && start <= folded.size();) {
		size_t dot = std::min(folded.find('.', start), folded.size());
		well_formed = dot > start && dot - start <= 63;
		last_label = start;
		start = dot + 1;
	}
	if (well_formed && folded.compare(last_label, std::string::npos, "localhost") == 0) {
		m_address = INADDR_LOOPBACK;
		return;
	}

	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	struct addrinfo *result = nullptr;
	if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
		if (result != nullptr)
			freeaddrinfo(result);
		throw ResolveError("");
	}
	const struct sockaddr_in *sa = (const struct sockaddr_in *)result->ai_addr;
	m_address = ntohl(sa->sin_addr.s_addr);
	freeaddrinfo(result);
}

void Address::print(std::ostream *s) const
{
	(*s) << ((m_address >> 24) & 0xff) << "." << ((m_address >> 16) & 0xff) << "."
		 << ((m_address >> 8) & 0xff) << "." << (m_address & 0xff) << ":" << m_port;
}

void Address::print() const
{
	print(&std::cout);
}

DatagramBatch::DatagramBatch(u32 slots, u32 slot_size)
	: m_slots(slots), m_slot_size(slot_size), m_storage((size_t)slots * slot_size),
	  m_sizes(slots), m_senders(slots)
{
}

void DatagramBatch::commit(u32 size, const Address &sender)
{
	assert(m_count < m_slots && size <= m_slot_size);
	m_sizes[m_count] = size;
	m_senders[m_count] = sender;
	m_count++;
}

bool DatagramBatch::push(const Address &sender, const u8 *data, u32 size)
{
	if (m_count == m_slots || size > m_slot_size)
		return false;
	if (size != 0)
		memcpy(slot(m_count), data, size);
	commit(size, sender);
	return true;
}
