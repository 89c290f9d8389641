// Feeds arbitrary datagrams into a serving connection and into a client
// connection, from the addresses they know and from strangers. Nothing that
// arrives may crash either or make it raise anything but the exceptions its
// callers handle. Everything runs on a simulated network: an input opens
// no socket.
//
// Input: records of [flags u8][length u8][length bytes].
//   flags bit 0: send from the second of two client-side endpoints (127.0.0.2)
//   flags bit 1: put the protocol id in front of the bytes
//   flags bit 2: send to the client connection (from its server's address)
//   flags bits 3..7: then advance both connections by that many 0.25 s
// An input of odd length runs a server that requires validated addresses.

#include "connection.h"
#include "simnetwork.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace con;

namespace
{

void drain(Connection &c)
{
	u8 buf[70000];
	for (int i = 0; i < 1000; i++) {
		if (c.Receive(buf, sizeof(buf)).type == EVENT_NONE && !c.HasWaitingDatagrams())
			return;
	}
}

std::unique_ptr<SimEndpoint> bound(SimNetwork &net, u32 ip)
{
	std::unique_ptr<SimEndpoint> e = net.open(ip);
	e->Bind(0);
	return e;
}

void send(SimEndpoint &from, const Address &to, const std::vector<u8> &d)
{
	OutgoingDatagram out{to, d.data(), (u32)d.size()};
	from.SendMany(&out, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	SimNetwork net(0);
	Connection server(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f, net.open());
	server.Serve(0);
	server.RequireValidatedAddresses(size % 2 == 1);
	Address server_address(0x7F000001, server.GetLocalPort());

	// The client's server, played by hand.
	std::unique_ptr<SimEndpoint> fake_server = bound(net, 0x7F000001);
	Connection client(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f, net.open());
	client.Connect(fake_server->address());
	Address client_address(0x7F000001, client.GetLocalPort());

	std::unique_ptr<SimEndpoint> senders[2] = {bound(net, 0x7F000001), bound(net, 0x7F000002)};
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
			send(*fake_server, client_address, datagram);
			drain(client);
		} else {
			send(*senders[flags & 1], server_address, datagram);
			drain(server);
		}
		f32 dtime = (flags >> 3) * 0.25f;
		if (dtime > 0.0f) {
			net.step(dtime);
			server.RunTimeouts(dtime);
			client.RunTimeouts(dtime);
		}
	}
	return 0;
}
