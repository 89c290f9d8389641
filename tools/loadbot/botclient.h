#pragma once
// What a load bot plays through: the game's full client on a null device
// of its own, or a light one that speaks the protocol and walks a player
// body over the blocks it fetched, and nothing more: no device, no meshes,
// no light, no other player's body. Both are driven by one thread at a
// time (the swarm's worker, or the controlling thread between passes).

#include "chat.h"
#include "mapnode.h"
#include "socket.h"
#include "types.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loadbot
{

// Positions are node and block positions as named; world positions and
// speeds in world units; times in seconds.
class BotClient
{
public:
	virtual ~BotClient() = default;

	// Starts the handshake; the session runs on through frame and receive.
	virtual void connect(Address server) = 0;
	// The socket's descriptor, fixed from connect on; -1 before.
	virtual int socketHandle() = 0;
	// A frame of dtime: what arrived, the connection's clocks, the body's
	// movement, the position report.
	virtual void frame(f32 dtime) = 0;
	// Between frames: only what arrived, answered.
	virtual void receive() = 0;
	// The session to the server ended.
	virtual bool lost() = 0;
	// The server let us in (its TOCLIENT_INIT is here).
	virtual bool ready() = 0;
	// Reliable datagrams resent to the server so far.
	virtual u32 resends() = 0;
	// Bytes of the server's messages received so far, all of them and
	// those of position lists; the full client counts none (0).
	virtual u64 messageBytes() { return 0; }
	virtual u64 positionBytes() { return 0; }

	// Whether the block is stored.
	virtual bool hasBlock(v3s16 blockpos) = 0;
	// Whether it was asked for and the request is not forgotten yet.
	virtual bool requested(v3s16 blockpos) = 0;
	// Asks for it, unless asked lately or held back while requests are
	// on the way; false when the session cannot ask now.
	virtual bool fetch(v3s16 blockpos) = 0;
	// The node; nothing when its block is not stored.
	virtual std::optional<MapNode> getNode(v3s16 p) = 0;
	virtual void addNode(v3s16 p, MapNode n) = 0;
	virtual void removeNode(v3s16 p) = 0;

	// False when the server does not speak chat or the text is not one.
	virtual bool sendChat(const std::string &text) = 0;
	// The lines received since the last call.
	virtual std::vector<ChatMessage> takeChatLines() = 0;

	// The player's feet.
	virtual v3f position() = 0;
	// Walks with this horizontal speed (Y ignored); jumps when `jump` and
	// the feet are on the ground.
	virtual void steer(v3f along, bool jump) = 0;
};

// The game's Client on a null device, its player named `name`.
// BaseException when no device can be made.
std::unique_ptr<BotClient> make_full_client(const std::string &name);
// The light one.
std::unique_ptr<BotClient> make_light_client(const std::string &name);

} // namespace loadbot
