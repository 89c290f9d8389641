// Feeds arbitrary datagrams into a serving connection and into a client
// connection, from the addresses they know and from strangers. Nothing that
// arrives may crash either or make it raise anything but the exceptions its
// callers handle.
//
// Input: records of [flags u8][length u8][length bytes].
//   flags bit 0: send from the second of two client-side sockets
//   flags bit 1: put the protocol id in front of the bytes
//   flags bit 2: send to the client connection (from its server's address)
//   flags bits 3..7: then advance both connections by that many 0.25 s

#include "connection.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace con;

namespace
{

Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

void drain(Connection &c)
{
	u8 buf[70000];
	for (int i = 0; i < 1000; i++) {
		if (c.Receive(buf, sizeof(buf)).type == EVENT_NONE && !c.HasWaitingDatagrams())
			return;
	}
}

struct Bound : UDPSocket
{
	Bound() { Bind(0); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	sockets_init();
	Connection server(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f);
	server.Serve(0);
	Address server_address = loopback(server.GetLocalPort());

	Bound fake_server; // the client's server, played by hand
	Connection client(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f);
	client.Connect(loopback(fake_server.GetLocalPort()));
	Address client_address = loopback(client.GetLocalPort());

	Bound senders[2];
	size_t pos = 0;
	int records = 0;
	while (pos + 2 <= size && records++ < 64) {
		u8 flags = input[pos];
		size_t length = input[pos + 1];
		pos += 2;
		if (length > size - pos)
			length = size - pos;

		std::vector<u8> datagram;
		if (flags & 2) {
			datagram.resize(4);
			writeU32(datagram.data(), PROTOCOL_ID);
		}
		datagram.insert(datagram.end(), input + pos, input + pos + length);
		pos += length;

		if (flags & 4) {
			fake_server.Send(client_address, datagram.data(), (int)datagram.size());
			drain(client);
		} else {
			senders[flags & 1].Send(server_address, datagram.data(), (int)datagram.size());
			drain(server);
		}
		f32 dtime = (flags >> 3) * 0.25f;
		if (dtime > 0.0f) {
			server.RunTimeouts(dtime);
			client.RunTimeouts(dtime);
		}
	}
	return 0;
}
