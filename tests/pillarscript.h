#pragma once
// Building a pillar as a player does, for the player's tests and the
// movement benchmark: on a stone floor, jump, look down and place a node
// where the feet stood, clicking near the top of the jump. Both the
// client's check and the server's, on the server's own copy of the body,
// must pass. The server's copy gets the client's position messages every
// 0.2 s, as the wire carries them, at a phase of the jump that changes
// from trial to trial; between them the server moves it by its own
// environment, in steps of 1/20 s. Time is stepped at 60 Hz.

#include "environment.h"
#include "game.h"
#include "player.h"
#include "protocol.h"
#include "testmap.h"

namespace pillarscript
{

const f32 FRAME_S = 1.0f / 60;
const f32 POSITION_PERIOD_S = 0.2f;
const f32 SERVER_STEP_S = 0.05f;

inline void hold(MyEventReceiver &receiver, EKEY_CODE code, bool down)
{
	SEvent event = {};
	event.EventType = EET_KEY_INPUT_EVENT;
	event.KeyInput.Key = code;
	event.KeyInput.PressedDown = down;
	receiver.OnEvent(event);
}

// A world of blocks -1..1 on every axis: air over a stone floor whose top
// is at world height y = 5 (nodes y = 0 and below).
inline TestMap *floor_map()
{
	TestMap *map = new TestMap;
	map->loadBlocks(v3s16(-1, -1, -1), v3s16(1, 1, 1));
	map->fill(v3s16(-16, -16, -16), v3s16(31, 0, 31), MapNode(MATERIAL_STONE));
	return map;
}

struct Trial
{
	bool client_ok = false;  // the client's own check let the node be placed
	bool server_ok = false;  // and the server's check on its copy
	bool landed = false;     // the player came to stand on the new node
};

class PillarScript
{
public:
	PillarScript() : m_client(floor_map(), dummyout), m_server(floor_map(), dummyout)
	{
		m_player = new Player(true);
		m_client.addPlayer(m_player);
		m_copy = new Player(false);
		m_copy->peer_id = 2;
		m_server.addPlayer(m_copy);
		// Frames from the jump to its top.
		start();
		jump();
		while (m_player->speed.Y > 0)
			frame(), m_top_frames++;
	}

	// Trial i of n: the click comes from spread_s before the top of the
	// jump to spread_s after it, evenly over the trials, and the position
	// messages at phases 0 .. 0.2 s.
	Trial trial(int i, int n, f32 spread_s)
	{
		const v3s16 below(0, 1, 0);
		start();
		int spread = (int)(spread_s / FRAME_S + 0.5f);
		int click = m_top_frames - spread + (n > 1 ? i * 2 * spread / (n - 1) : 0);
		f32 since_message = POSITION_PERIOD_S * (1 - (f32)i / n), server_time = 0;
		// Frame 0 is the jump's.
		for (int f = 0; f <= click; f++) {
			hold(m_receiver, KEY_SPACE, f == 0);
			frame();
			since_message += FRAME_S;
			if (since_message >= POSITION_PERIOD_S) {
				sendPosition();
				since_message -= POSITION_PERIOD_S;
			}
			for (server_time += FRAME_S; server_time >= SERVER_STEP_S; server_time -= SERVER_STEP_S)
				m_server.step(SERVER_STEP_S);
		}
		Trial t;
		t.client_ok = !player_box_overlaps_node(m_player->getPosition(), below);
		t.server_ok = m_server.getPlayerOverlapping(below) == nullptr;
		MapNode stone(MATERIAL_STONE), air(MATERIAL_AIR);
		if (t.client_ok && t.server_ok) {
			m_client.getMap().setNode(below, stone);
			m_server.getMap().setNode(below, stone);
		}
		for (int f = 0; f < 60; f++)
			frame();
		f32 feet = m_player->getPosition().Y;
		t.landed = feet > 15.0f - PLAYER_COLLISION_TOLERANCE && feet < 15.0f + PLAYER_COLLISION_TOLERANCE;
		m_client.getMap().setNode(below, air);
		m_server.getMap().setNode(below, air);
		return t;
	}

private:
	// Standing on the floor at the origin, still, and the server knows it.
	void start()
	{
		m_player->setPosition(v3f(0, 5, 0));
		m_player->speed = v3f(0, 0, 0);
		for (int f = 0; f < 10; f++)
			frame();
		sendPosition();
	}

	// The first frame of a jump: the key goes down for it.
	void jump()
	{
		hold(m_receiver, KEY_SPACE, true);
		frame();
		hold(m_receiver, KEY_SPACE, false);
	}

	void frame()
	{
		walk(*m_player, m_receiver, 0, FRAME_S);
		m_client.step(FRAME_S);
	}

	void sendPosition()
	{
		m_copy->setPosition(fromWireUnits(toWireUnits(m_player->getPosition())));
		m_copy->speed = fromWireUnits(toWireUnits(m_player->speed));
	}

	Environment m_client, m_server;
	Player *m_player; // owned by m_client
	Player *m_copy;   // owned by m_server
	MyEventReceiver m_receiver;
	int m_top_frames = 0;
};

} // namespace pillarscript
