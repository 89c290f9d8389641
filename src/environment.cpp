#include "environment.h"

#include "debug.h"
#include "map.h"
#include "player.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace
{

// The node columns within radius of the origin along X and Z, nearest
// first; ties go by Z, then X, so that every run searches alike.
std::vector<v2s16> columns_outward(s16 radius)
{
	std::vector<v2s16> columns;
	for (s32 z = -radius; z <= radius; z++)
		for (s32 x = -radius; x <= radius; x++)
			columns.push_back(v2s16((s16)x, (s16)z));
	std::sort(columns.begin(), columns.end(), [](v2s16 a, v2s16 b) {
		s32 da = a.X * a.X + a.Y * a.Y, db = b.X * b.X + b.Y * b.Y;
		return std::tie(da, a.Y, a.X) < std::tie(db, b.Y, b.X);
	});
	return columns;
}

// The highest node of a column that is not air, with two nodes of air over
// it, and whether it is dry ground to stand on.
struct ColumnTop
{
	s16 y;
	bool dry;
};

// The top of the column among its sector's blocks and the blocks round the
// surface its heightmap gives, which are made when missing, as is any gap
// between them. Nothing when no block holds ground, or when the highest
// block ends less than two nodes over it: what is above is not known.
std::optional<ColumnTop> column_top(Map &map, v2s16 column)
{
	const v2s16 sp = getNodeSectorPos(column);
	MapSector *sector = map.getSector(sp, true);
	if (sector == nullptr)
		return std::nullopt;
	const v2s16 local = column - sp * MAP_BLOCKSIZE;
	s32 top = std::numeric_limits<s32>::min(), bottom = std::numeric_limits<s32>::max();
	for (MapBlock *block : sector->getBlocks()) {
		top = std::max<s32>(top, block->getPos().Y);
		bottom = std::min<s32>(bottom, block->getPos().Y);
	}
	// The blocks from the surface up to the highest leaves a tree of it can
	// have are made: above them the terrain is air, whether made yet or not.
	f32 h = sector->getGroundHeight(local, false);
	if (is_known(h)) {
		const f32 highest = std::numeric_limits<s16>::max() - TREE_TOP_ABOVE_SURFACE_MAX;
		s16 surface = (s16)core::clamp(std::floor(h), -32768.0f, highest);
		top = std::max<s32>(top, getNodeBlockCoord(surface + TREE_TOP_ABOVE_SURFACE_MAX));
		bottom = std::min<s32>(bottom, getNodeBlockCoord(surface));
	}
	s32 air_above = 0;
	for (s32 by = top; by >= bottom; by--) {
		MapBlock *block = map.getBlock(v3s16(sp.X, (s16)by, sp.Y), true);
		if (block == nullptr)
			return std::nullopt;
		for (s16 ly = MAP_BLOCKSIZE - 1; ly >= 0; ly--) {
			const MapNode &n = block->getNodeRef(v3s16(local.X, ly, local.Y));
			if (n.d == MATERIAL_AIR) {
				air_above++;
				continue;
			}
			// A tree is no ground to stand on, neither on its crown nor
			// in it.
			if (air_above < 2 || n.d == MATERIAL_WOOD || n.d == MATERIAL_LEAVES)
				return std::nullopt;
			s16 y = (s16)(by * MAP_BLOCKSIZE + ly);
			return ColumnTop{y, n.d != MATERIAL_WATER && y > WATER_LEVEL};
		}
	}
	return std::nullopt;
}

} // namespace

Environment::Environment(Map *map, std::ostream &dout) : m_map(map), m_dout(dout)
{
}

Environment::~Environment()
{
	for (Player *player : m_players)
		delete player;
	delete m_map;
}

u32 Environment::step(f32 dtime)
{
	m_map->timerUpdate(dtime);

	f32 maximum_speed = 0.001f;
	for (Player *player : m_players)
		maximum_speed = std::max(maximum_speed, player->speed.getLength());

	f32 max_substep = std::min(1.0f / maximum_speed, ENVIRONMENT_MAX_SUBSTEP_S);
	f32 time_left = std::min(dtime, ENVIRONMENT_MAX_STEP_S);
	m_substeps.clear();
	do {
		f32 substep = std::min(max_substep, time_left);
		time_left -= substep;
		m_substeps.push_back(substep);
	} while (time_left > 0.001f);

	// Players do not touch one another and the map stays as it is during
	// the step, so each player makes all its sub-steps in turn, which ends
	// exactly where taking the players in turn in every sub-step would,
	// and the nodes round it are read once for as long as it stays in its
	// node.
	for (Player *player : m_players) {
		PlayerMoveNodes nodes;
		for (f32 substep : m_substeps) {
			player->fall(substep, GRAVITY);
			player->move(substep, *m_map, nodes);
		}
	}
	return (u32)m_substeps.size();
}

void Environment::addPlayer(Player *player)
{
	assert(player->isLocal() == false || getLocalPlayer() == nullptr);
	assert(getPlayer(player->peer_id) == nullptr);
	m_players.push_back(player);
	if (player->isLocal())
		m_local = player;
	else
		m_remote_by_peer[player->peer_id] = player;
}

void Environment::removePlayer(u16 peer_id)
{
	// Removing invalidates the iterator: search again from the start.
	for (;;) {
		core::list<Player *>::Iterator it = m_players.begin();
		while (it != m_players.end() && (*it)->peer_id != peer_id)
			++it;
		if (it == m_players.end())
			return;
		if (*it == m_local)
			m_local = nullptr;
		else
			m_remote_by_peer.erase(peer_id);
		delete *it;
		m_players.erase(it);
	}
}

Player *Environment::getPlayer(u16 peer_id)
{
	if (m_local != nullptr && m_local->peer_id == peer_id)
		return m_local;
	auto found = m_remote_by_peer.find(peer_id);
	return found != m_remote_by_peer.end() ? found->second : nullptr;
}

Player *Environment::getPlayerOverlapping(v3s16 p)
{
	for (Player *player : m_players)
		if (player_box_overlaps_node(player->getPosition(), p))
			return player;
	return nullptr;
}

core::list<Player *> Environment::getPlayers()
{
	return m_players;
}

v3f Environment::findSpawn(s16 radius_nodes)
{
	radius_nodes = std::max<s16>(radius_nodes, 0);
	// Each player by the columns whose spawned body its own might touch, so
	// that a crowd costs a look-up per column, not a test per player.
	std::map<std::pair<s16, s16>, std::vector<v3f>> bodies;
	const f32 reach = 2 * PLAYER_HALF_WIDTH;
	for (Player *player : m_players) {
		v3f feet = player->getPosition();
		s32 x0 = (s32)std::floor((feet.X - reach) / BS), x1 = (s32)std::ceil((feet.X + reach) / BS);
		s32 z0 = (s32)std::floor((feet.Z - reach) / BS), z1 = (s32)std::ceil((feet.Z + reach) / BS);
		for (s32 z = std::max<s32>(z0, -radius_nodes); z <= std::min<s32>(z1, radius_nodes); z++)
			for (s32 x = std::max<s32>(x0, -radius_nodes); x <= std::min<s32>(x1, radius_nodes); x++)
				bodies[{(s16)x, (s16)z}].push_back(feet);
	}
	// Sorting thousands of columns would cost more than the search itself.
	static const std::vector<v2s16> default_order = columns_outward(SPAWN_SEARCH_RADIUS_NODES);
	const std::vector<v2s16> order = radius_nodes <= SPAWN_SEARCH_RADIUS_NODES
			? std::vector<v2s16>() : columns_outward(radius_nodes);
	std::optional<v3f> wet;
	bool failed = false;
	for (v2s16 column : order.empty() ? default_order : order) {
		if (std::max(std::abs(column.X), std::abs(column.Y)) > radius_nodes)
			continue;
		std::optional<ColumnTop> top;
		// A column whose terrain cannot be made is passed over.
		try {
			top = column_top(*m_map, column);
		} catch (std::exception &e) {
			if (!failed)
				m_dout << log_prefix() << "Environment: spawn search passes over column ("
						<< column.X << "," << column.Y << "): " << e.what() << std::endl;
			failed = true;
		}
		if (!top || (wet && !top->dry))
			continue;
		v3f feet(column.X * BS, top->y * BS + BS / 2, column.Y * BS);
		auto near = bodies.find({column.X, column.Y});
		if (near != bodies.end() && std::any_of(near->second.begin(), near->second.end(),
				[&](v3f other) { return player_boxes_overlap(feet, other); }))
			continue;
		if (top->dry)
			return feet;
		wet = feet;
	}
	return wet ? *wet : SPAWN_FALLBACK;
}
