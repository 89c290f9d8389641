#pragma once
// The client tests' fixtures: the logs captured, a null device, and a real
// Server in this process over loopback for the client to join. Both sides
// are stepped by hand; the waits are bounded and wait for the other
// threads to answer, never for time to pass.

#include "client.h"

#include "clientmap.h"
#include "debug.h"
#include "player.h"
#include "protocol.h"
#include "server.h"
#include "testclient.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <irrlicht.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

using testutil::eventually;

using testutil::LockedLog;

namespace
{

// Shared set-up: the logs captured, the range lock ready, a null device.
class ClientFixture : public testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_saved_client = dout_client_ptr;
		m_saved_server = dout_server_ptr;
		m_client_stream.reset(new std::ostream(&m_client_log));
		m_server_stream.reset(new std::ostream(&m_server_log));
		dout_client_ptr = m_client_stream.get();
		dout_server_ptr = m_server_stream.get();
		m_device = createDevice(video::EDT_NULL);
		ASSERT_NE(m_device, nullptr);
	}
	void TearDown() override
	{
		m_clients.clear();
		m_server.reset();
		m_device->drop();
		dout_client_ptr = m_saved_client;
		dout_server_ptr = m_saved_server;
	}

	void startServer()
	{
		m_server.reset(new Server(m_dir / "map"));
		m_server->start(0);
	}

	// The range of the clients made from now on.
	void setRanges(s16 viewing, s16 generating) { m_range = {viewing, generating, false}; }
	Client &newClient()
	{
		m_clients.emplace_back(new Client(m_device));
		m_clients.back()->getViewRange().set(m_range);
		return *m_clients.back();
	}

	// A client that has finished the handshake with the server.
	Client &joinedClient()
	{
		Client &c = newClient();
		c.connect(Address(127, 0, 0, 1, m_server->getPort()));
		EXPECT_TRUE(eventually([&] {
			c.step(0.01f);
			return c.connectedAndInitialized();
		}));
		// The first position report gives the local player its peer id.
		c.step(0.2f);
		return c;
	}

	// Steps the client until the block is stored and meshed.
	bool waitForMeshedBlock(Client &c, v3s16 blockpos)
	{
		return eventually([&] {
			c.step(0.01f);
			JMutexAutoLock lock(c.getEnvMutex());
			return c.getMap().getMesh(blockpos) != nullptr;
		});
	}

	testutil::TempDir m_dir;
	LockedLog m_client_log;
	LockedLog m_server_log;
	std::unique_ptr<std::ostream> m_client_stream;
	std::unique_ptr<std::ostream> m_server_stream;
	std::ostream *m_saved_client = nullptr;
	std::ostream *m_saved_server = nullptr;
	IrrlichtDevice *m_device = nullptr;
	std::unique_ptr<Server> m_server;
	ViewRange::Settings m_range;
	std::vector<std::unique_ptr<Client>> m_clients;
};

class ClientTest : public ClientFixture
{
protected:
	void SetUp() override
	{
		ClientFixture::SetUp();
		startServer();
	}
};

// The 27 block positions around a centre block.
inline std::vector<v3s16> around(v3s16 centre)
{
	std::vector<v3s16> list;
	for (s16 x = -1; x <= 1; x++)
	for (s16 y = -1; y <= 1; y++)
	for (s16 z = -1; z <= 1; z++)
		list.push_back(centre + v3s16(x, y, z));
	return list;
}

// An open-sky air node in the loaded blocks, with sunlit air below it.
inline bool find_sunlit_column(Client &c, const std::vector<v3s16> &blocks, v3s16 &found)
{
	JMutexAutoLock lock(c.getEnvMutex());
	Map &map = c.getMap();
	for (v3s16 bp : blocks) {
		v3s16 origin = bp * MAP_BLOCKSIZE;
		for (s16 y = MAP_BLOCKSIZE - 1; y >= 1; y--) {
			v3s16 p = origin + v3s16(8, y, 8);
			std::optional<MapNode> n = map.getNode(p), below = map.getNode(p - v3s16(0, 1, 0));
			if (!n || !below)
				continue;
			if (n->d == MATERIAL_AIR && n->getLight() == LIGHT_SUN && below->d == MATERIAL_AIR &&
					below->getLight() == LIGHT_SUN) {
				found = p;
				return true;
			}
		}
	}
	return false;
}

inline SharedBuffer<u8> bytes(std::initializer_list<u8> list)
{
	SharedBuffer<u8> b((u32)list.size());
	u32 i = 0;
	for (u8 v : list)
		b[i++] = v;
	return b;
}

inline void process(Client &c, SharedBuffer<u8> data, u16 peer_id = con::PEER_ID_SERVER)
{
	c.ProcessData(*data, data.getSize(), peer_id);
}

inline Player *remote_player(Client &c, u16 peer_id)
{
	for (Player *p : c.getPlayers())
		if (!p->isLocal() && p->peer_id == peer_id)
			return p;
	return nullptr;
}

} // namespace
