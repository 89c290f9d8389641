#include "selfcheck.h"

#include "bytes.h"
#include "connection.h"
#include "debug.h"
#include "mapblock.h"
#include "mapnode.h"

#include <cassert>
#include <cstring>
#include <iostream>

namespace
{

void check_nodes_and_light()
{
	MapNode n;
	assert(n.d == MATERIAL_AIR);
	assert(n.getLight() == 0);
	n.setLight(7);
	assert(n.getLight() == 7);

	MapNode glow(MATERIAL_LIGHT);
	assert(glow.getLight() == LIGHT_MAX);
	MapNode stone(MATERIAL_STONE, 10);
	assert(stone.getLight() == 0);
	stone.setLight(3);
	assert(stone.param == 10);

	assert(diminish_light(diminish_light(LIGHT_MAX)) == 13);
	assert(diminish_light(LIGHT_SUN) == 14);
	assert(decode_light(LIGHT_SUN) == 255 && decode_light(LIGHT_MAX) == 255);
	assert(decode_light(0) == 0 && decode_light(7) == 13);
	assert(decode_light(200) == 255);

	u8 buf[2] = {3, 5};
	MapNode read;
	read.deSerialize(buf, 1);
	assert(read.d == MATERIAL_LIGHT && read.param == 5);
	bool refused = false;
	try {
		read.serialize(buf, 2);
	} catch (VersionMismatchException &) {
		refused = true;
	}
	assert(refused);
}

void check_bytes_and_buffers()
{
	u8 b[12];
	writeU16(b, 258);
	assert(b[0] == 1 && b[1] == 2);
	writeU32(b, 0x01020304);
	assert(b[0] == 1 && b[3] == 4 && readU32(b) == 0x01020304);
	writeV2S16(b, v2s16(-2, 5));
	assert(b[0] == 0xff && b[1] == 0xfe && readV2S16(b) == v2s16(-2, 5));
	writeV3S32(b, v3s32(-1, 0, 2147483647));
	assert(readV3S32(b) == v3s32(-1, 0, 2147483647));

	SharedBuffer<u8> a(4);
	a[0] = 9;
	{
		SharedBuffer<u8> copy(a);
		SharedBuffer<u8> other(1);
		other = copy;
		assert(a.getRefCount() == 3 && other[0] == 9);
	}
	assert(a.getRefCount() == 1);
	SharedBuffer<u8> empty(0);
	SharedBuffer<u8> empty_copy = empty;
	assert(empty_copy.getSize() == 0);
}

// A parent in which every position holds sunlit air.
class SunlitParent : public NodeContainer
{
public:
	bool isValidPosition(v3s16) override { return true; }
	MapNode getNode(v3s16) override { return MapNode(MATERIAL_AIR, LIGHT_SUN); }
	void setNode(v3s16, MapNode &) override {}
};

void check_blocks()
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(1, 1, 1));
	assert(block.getPosRelative() == v3s16(16, 16, 16));
	assert(block.getBox().MaxEdge == v3s16(31, 31, 31));
	assert(block.getChangedFlag());

	MapNode stone(MATERIAL_STONE);
	block.setNode(v3s16(1, 2, 0), stone);
	ModifiedBlocks modified;
	assert(!block.propagateSunlight(modified));
	assert(block.getNode(v3s16(1, 3, 0)).getLight() == LIGHT_SUN);
	assert(block.getNode(v3s16(1, 1, 0)).getLight() == 0);
	assert(block.getNode(v3s16(1, 2, 3)).getLight() == LIGHT_SUN);
	assert(block.propagateSunlight(modified));

	for (u8 version = 0; version <= SER_FMT_VER_HIGHEST; version++) {
		static u8 buf[1 + 2 * MAP_BLOCKSIZE_NODES];
		block.setUnderground(true);
		block.serialize(buf, version);
		MapBlock copy(&parent, v3s16(0, 0, 0));
		copy.deSerialize(buf, version);
		assert(copy.isUnderground());
		assert(copy.getNode(v3s16(1, 2, 0)).d == MATERIAL_STONE);
		u8 expected_light = version == 0 ? 0 : LIGHT_SUN;
		assert(copy.getNode(v3s16(1, 3, 0)).getLight() == expected_light);
	}
	assert(MapBlock::serializedLength(0) == 4097 && MapBlock::serializedLength(1) == 8193);
}

// Receives from `c` until a message arrives or a bounded number of empty
// receives has passed; returns its length, or -1.
int receive_message(con::Connection &c, u16 &peer_id, u8 *data, u32 size)
{
	for (int i = 0; i < 20; i++) {
		try {
			return (int)c.Receive(peer_id, data, size);
		} catch (con::NoIncomingDataException &) {
		}
	}
	return -1;
}

// Loopback only, on ports the system chooses.
void check_sockets_and_connection()
{
	assert(Address(127, 0, 0, 1, 0).getAddress() == 0x7F000001);
	assert(!(Address(127, 0, 0, 1, 1) == Address(127, 0, 0, 1, 2)));

	{
		UDPSocket socket;
		socket.Bind(0);
		Address self(127, 0, 0, 1, socket.GetLocalPort());
		const char text[] = "Hello world!";
		socket.Send(self, text, sizeof(text));
		socket.setTimeoutMs(1000);
		char buf[32];
		Address sender;
		assert(socket.Receive(sender, buf, sizeof(buf)) == (int)sizeof(text));
		assert(strcmp(buf, text) == 0);
		assert(sender == self);
	}

	con::Connection server(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 20.0f);
	con::Connection client(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 20.0f);
	server.SetTimeoutMs(100);
	client.SetTimeoutMs(100);
	server.Serve(0);
	client.Connect(Address(127, 0, 0, 1, server.GetLocalPort()));

	u8 data[1200];
	u16 peer_id = 0;
	assert(receive_message(server, peer_id, data, sizeof(data)) == 0);
	assert(peer_id == 2);
	for (int i = 0; i < 20 && !client.Connected(); i++) {
		try {
			client.Receive(peer_id, data, sizeof(data));
		} catch (con::NoIncomingDataException &) {
		}
	}
	assert(client.Connected());

	// Large enough to be split into chunks.
	SharedBuffer<u8> message(1000);
	for (u32 i = 0; i < message.getSize(); i++)
		message[i] = (u8)i;
	client.Send(con::PEER_ID_SERVER, 1, message, true);
	assert(receive_message(server, peer_id, data, sizeof(data)) == 1000);
	assert(peer_id == 2 && memcmp(data, *message, 1000) == 0);
}

} // namespace

void run_tests()
{
	std::cout << log_prefix() << "run_tests() started" << std::endl;
	check_nodes_and_light();
	check_bytes_and_buffers();
	check_blocks();
	check_sockets_and_connection();
	std::cout << log_prefix() << "run_tests() passed" << std::endl;
}
