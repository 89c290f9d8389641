#include "lightwalk.h"

#include "map.h"

#include <algorithm>
#include <cassert>
#include <memory>

// What the walks keep between operations for its capacity. The client
// relights on its updater thread and on its main thread, so each thread has
// its own.
struct LightWalk::Scratch
{
	bool in_use = false;
	std::vector<Entry> entries;
	// Open addressing from block position to entry; a slot is free unless
	// its stamp is the current walk's.
	struct Slot
	{
		u32 stamp;
		s32 entry;
	};
	std::vector<Slot> slots;
	u32 stamp = 0;
	std::vector<SpreadFrame> spread_stack;
	struct UnlightFrame
	{
		Node node;
		u8 oldlight, next;
	};
	std::vector<UnlightFrame> unlight_stack;
	std::vector<Node> sources;
};

LightWalk::Scratch &LightWalk::threadScratch()
{
	static thread_local std::unique_ptr<Scratch> scratch;
	if (!scratch)
		scratch.reset(new Scratch());
	return *scratch;
}

LightWalk::LightWalk(Map &map, ModifiedBlocks &modified)
	: m_map(map), m_modified(modified), m_scratch(threadScratch()),
	  m_entries(m_scratch.entries)
{
	assert(!m_scratch.in_use);
	m_scratch.in_use = true;
	m_entries.clear();
	if (m_scratch.slots.empty())
		m_scratch.slots.resize(256, Scratch::Slot{0, 0});
	// A new stamp frees every slot at once.
	if (++m_scratch.stamp == 0) {
		for (Scratch::Slot &s : m_scratch.slots)
			s.stamp = 0;
		m_scratch.stamp = 1;
	}
}

LightWalk::~LightWalk()
{
	m_scratch.in_use = false;
}

static u32 hash_block_pos(v3s16 p)
{
	return ((u32)(u16)p.X * 73856093u) ^ ((u32)(u16)p.Y * 19349663u) ^ ((u32)(u16)p.Z * 83492791u);
}

s32 LightWalk::entryOf(v3s16 bp)
{
	std::vector<Scratch::Slot> &slots = m_scratch.slots;
	u32 mask = (u32)slots.size() - 1;
	for (u32 i = hash_block_pos(bp) & mask;; i = (i + 1) & mask) {
		Scratch::Slot &slot = slots[i];
		if (slot.stamp == m_scratch.stamp) {
			if (m_entries[slot.entry].pos == bp)
				return slot.entry;
			continue;
		}
		s32 e = (s32)m_entries.size();
		m_entries.push_back(Entry{bp, m_map.getBlockNoCreate(bp),
				{UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN}, false});
		slot = Scratch::Slot{m_scratch.stamp, e};
		// Kept at most half full: twice the size, everything placed again.
		if (m_entries.size() * 2 > slots.size()) {
			std::vector<Scratch::Slot> grown(slots.size() * 2, Scratch::Slot{0, 0});
			u32 grown_mask = (u32)grown.size() - 1;
			for (s32 j = 0; j < (s32)m_entries.size(); j++) {
				u32 k = hash_block_pos(m_entries[j].pos) & grown_mask;
				while (grown[k].stamp == m_scratch.stamp)
					k = (k + 1) & grown_mask;
				grown[k] = Scratch::Slot{m_scratch.stamp, j};
			}
			slots.swap(grown);
		}
		return e;
	}
}

bool LightWalk::find(v3s16 p, Node &n)
{
	v3s16 bp = getNodeBlockPos(p);
	s32 e = entryOf(bp);
	if (m_entries[e].block == nullptr)
		return false;
	n = Node{e, (u16)MapBlock::index(p - bp * MAP_BLOCKSIZE)};
	return true;
}

v3s16 LightWalk::position(Node n)
{
	return m_entries[n.entry].pos * MAP_BLOCKSIZE + relative(n.index);
}

void LightWalk::markNew(s32 entry)
{
	Entry &e = m_entries[entry];
	e.marked = true;
	// Adding to the ordered map allocates a node before it looks for the key.
	if (m_modified.find(e.pos) == nullptr)
		m_modified.insert(e.pos, e.block);
}

s32 LightWalk::findNeighbour(Node n, int dir)
{
	// The block of the node beyond, found the way its position is: at the
	// ends of the coordinate range that position wraps round.
	v3s16 beyond = position(n) + g_face_dirs[dir];
	s32 e = entryOf(getNodeBlockPos(beyond));
	if (m_entries[e].block == nullptr)
		e = MISSING;
	m_entries[n.entry].neighbours[dir] = e;
	return e;
}

inline bool LightWalk::neighbour(Node n, int dir, Node &q)
{
	// Per direction of g_face_dirs: the index step, and the relative
	// coordinate (its shift and the value at the block's face) that stops
	// it inside the block.
	static const int steps[6] = {256, 16, 1, -256, -16, -1};
	static const int shifts[6] = {8, 4, 0, 8, 4, 0};
	static const int faces[6] = {15, 15, 15, 0, 0, 0};
	// Across the face the coordinate goes from 15 to 0 or from 0 to 15.
	static const int across[6] = {-15 * 256, -15 * 16, -15, 15 * 256, 15 * 16, 15};
	int c = (n.index >> shifts[dir]) & 15;
	if (c != faces[dir]) {
		q = Node{n.entry, (u16)(n.index + steps[dir])};
		return true;
	}
	s32 e = m_entries[n.entry].neighbours[dir];
	if (e == UNKNOWN)
		e = findNeighbour(n, dir);
	if (e == MISSING)
		return false;
	q = Node{e, (u16)(n.index + across[dir])};
	return true;
}

constexpr bool every_source_gives_light_max()
{
	for (const MaterialDef &m : MATERIALS)
		if (m.light_source != 0 && m.light_source != LIGHT_MAX)
			return false;
	return true;
}
static_assert(every_source_gives_light_max(), "spreading refreshes glow of one brightness");

// A glowing neighbour is reset to its own light and spread from again when
// the light beside it is darker than what it gives off, diminished.
static bool glow_refreshes(u8 source, u8 light)
{
	if (light == LIGHT_MAX)
		return false;
	s32 raised = light == 0 ? 0 : light + 1;
	return source > raised;
}

// The light a node of material d takes from a neighbour whose light,
// diminished by the step, is newlight: less where the material dims it.
static inline u8 light_entering(u8 d, u8 newlight)
{
	u8 dims = MATERIAL_LIGHTS[d].dims;
	return newlight > dims ? newlight - dims : 0;
}

// One neighbour m of a node being spread from: raised to the light it takes
// from newlight, or a glowing block refreshed when refresh is set. True when
// it is to be spread from in turn.
static inline bool raise_neighbour(MapNode &m, bool refresh, u8 newlight)
{
	bool changed = false;
	if (refresh && m.light_source() != 0) {
		// Sunlight in a glowing block stays: sunlight falls on through
		// it, and the column tests of later edits look for LIGHT_SUN.
		if (m.param < LIGHT_SUN)
			m.setLight(m.light_source());
		changed = true;
	}
	u8 entering = light_entering(m.d, newlight);
	if (m.getLight() < entering && m.light_propagates()) {
		m.setLight(entering);
		changed = true;
	}
	return changed;
}

// Whether raise_neighbour would change m: the same tests without branches.
static inline u32 needs_raising(MapNode m, bool refresh, u8 newlight)
{
	const MaterialLight &def = MATERIAL_LIGHTS[m.d];
	u32 glows = def.source != 0;
	u32 passes = def.passes;
	// getLight: the light byte where light passes (read signed), at least
	// what the node gives off.
	s32 own = (s32)m.param & -(s32)passes;
	s32 light = std::max(own, (s32)def.source);
	s32 entering = (s32)newlight - (s32)def.dims;
	return ((u32)refresh & glows) | (passes & (u32)(light < entering));
}

void LightWalk::spreadOnce(Node n, SpreadFrame &frame)
{
	frame.count = 0;
	frame.next = 0;
	MapBlock *b = m_entries[n.entry].block;
	u8 oldlight = b->getNodeRefAt(n.index).getLight();
	u8 newlight = diminish_light(oldlight);
	// Every source gives off LIGHT_MAX (checked above glow_refreshes).
	bool refresh = glow_refreshes(LIGHT_MAX, oldlight);
	int x = n.index & 15, y = (n.index >> 4) & 15, z = n.index >> 8;
	if (x > 0 && x < 15 && y > 0 && y < 15 && z > 0 && z < 15) {
		// All six neighbours lie in the node's own block.
		static const int steps[6] = {256, 16, 1, -256, -16, -1};
		mark(n.entry);
		// Mostly nothing changes (sunlight beside sunlight): found out
		// without a branch per neighbour.
		const MapNode *centre = &b->getNodeRefAt(n.index);
		u32 needed = 0;
		for (int dir = 0; dir < 6; dir++)
			needed |= needs_raising(centre[steps[dir]], refresh, newlight);
		if (needed == 0)
			return;
		bool changed_any = false;
		for (int dir = 0; dir < 6; dir++) {
			u16 q = (u16)(n.index + steps[dir]);
			if (raise_neighbour(b->getNodeRefAt(q), refresh, newlight)) {
				changed_any = true;
				frame.queued[frame.count++] = Node{n.entry, q};
			}
		}
		if (changed_any)
			b->setChangedFlag();
		return;
	}
	// At the block's faces: the loaded neighbours first, then the same
	// test as inside. (The nodes are found before any is written: a write
	// of a byte could change anything as far as the compiler knows.)
	Node qs[6];
	MapNode *ms[6];
	int count = 0;
	u32 needed = 0;
	for (int dir = 0; dir < 6; dir++) {
		Node &q = qs[count];
		if (!neighbour(n, dir, q))
			continue;
		mark(q.entry);
		ms[count] = &node(q);
		needed |= needs_raising(*ms[count], refresh, newlight);
		count++;
	}
	if (needed == 0)
		return;
	for (int k = 0; k < count; k++) {
		if (raise_neighbour(*ms[k], refresh, newlight)) {
			block(qs[k])->setChangedFlag();
			// A glowing block ends at LIGHT_MAX, above any spread light,
			// so no neighbour is queued twice.
			assert(frame.count < 6);
			frame.queued[frame.count++] = qs[k];
		}
	}
}

// Each node's raised neighbours are spread from, in order, before the next
// neighbour of the node that raised them. The depth has no small bound:
// light falls by one level per step except where it meets a glowing block,
// which starts again at LIGHT_MAX, so a chain of glowing blocks in a cave
// can lead the walk on for as long as the cave is.
void LightWalk::spread(Node n)
{
	SpreadFrame first;
	spreadOnce(n, first);
	if (first.count == 0)
		return;
	std::vector<SpreadFrame> &stack = m_scratch.spread_stack;
	stack.clear();
	stack.push_back(first);
	while (!stack.empty()) {
		SpreadFrame &top = stack.back();
		if (top.next == top.count) {
			stack.pop_back();
			continue;
		}
		Node q = top.queued[top.next++];
		SpreadFrame next;
		spreadOnce(q, next);
		if (next.count != 0)
			stack.push_back(next);
	}
}

// A node is cleared and walked from only when it is darker than the light
// of the walk that reached it, and its own walk runs with that darker light:
// the depth is at most one more than the light it starts from.
void LightWalk::unlight(Node n, u8 oldlight, std::vector<Node> &sources)
{
	std::vector<Scratch::UnlightFrame> &stack = m_scratch.unlight_stack;
	stack.clear();
	stack.push_back(Scratch::UnlightFrame{n, oldlight, 0});
	while (!stack.empty()) {
		Scratch::UnlightFrame &top = stack.back();
		if (top.next == 6) {
			stack.pop_back();
			continue;
		}
		int dir = top.next++;
		Node q;
		if (!neighbour(top.node, dir, q))
			continue;
		mark(q.entry);
		MapNode &m = node(q);
		u8 light = m.getLight();
		if (light >= top.oldlight) {
			sources.push_back(q);
		} else if (m.light_propagates()) {
			m.setLight(0);
			block(q)->setChangedFlag();
			stack.push_back(Scratch::UnlightFrame{q, light, 0});
		}
	}
}

void LightWalk::unlightAround(v3s16 p, u8 oldlight, std::vector<Node> &sources)
{
	for (const v3s16 &dir : g_face_dirs) {
		Node q;
		if (!find(p + dir, q))
			continue;
		mark(q.entry);
		MapNode &m = node(q);
		u8 light = m.getLight();
		if (light >= oldlight) {
			sources.push_back(q);
		} else if (m.light_propagates()) {
			m.setLight(0);
			block(q)->setChangedFlag();
			unlight(q, light, sources);
		}
	}
}

std::vector<LightWalk::Node> &LightWalk::sources()
{
	m_scratch.sources.clear();
	return m_scratch.sources;
}

s16 LightWalk::sunlightDown(v3s16 start)
{
	s32 y = start.Y;
	// Down to the bottom of the world, not round to its top.
	for (; y >= NODE_COORD_MIN; y--) {
		Node n;
		if (!find(v3s16(start.X, (s16)y, start.Z), n))
			break;
		MapNode &m = node(n);
		if (!m.sunlight_propagates())
			break;
		m.setLight(LIGHT_SUN);
		block(n)->setChangedFlag();
		mark(n.entry);
	}
	return (s16)(y + 1);
}

void LightWalk::spreadBlockAndBorder(MapBlock *block)
{
	v3s16 origin = block->getPosRelative();
	// What lies outside the world is not there.
	s32 z0 = std::max<s32>(origin.Z - 1, NODE_COORD_MIN);
	s32 z1 = std::min<s32>(origin.Z + MAP_BLOCKSIZE, NODE_COORD_MAX);
	s32 x0 = std::max<s32>(origin.X - 1, NODE_COORD_MIN);
	s32 x1 = std::min<s32>(origin.X + MAP_BLOCKSIZE, NODE_COORD_MAX);
	s32 y0 = std::max<s32>(origin.Y - 1, NODE_COORD_MIN);
	s32 y1 = std::min<s32>(origin.Y + MAP_BLOCKSIZE, NODE_COORD_MAX);
	for (s32 z = z0; z <= z1; z++)
	for (s32 x = x0; x <= x1; x++) {
		// A column meets at most three blocks; each is looked up once.
		v3s16 last_bp;
		s32 e = UNKNOWN;
		for (s32 y = y1; y >= y0; y--) {
			v3s16 pos((s16)x, (s16)y, (s16)z);
			v3s16 bp = getNodeBlockPos(pos);
			if (e == UNKNOWN || bp != last_bp) {
				e = entryOf(bp);
				last_bp = bp;
			}
			MapBlock *b = m_entries[e].block;
			if (b == nullptr)
				continue;
			Node n{e, (u16)MapBlock::index(pos - bp * MAP_BLOCKSIZE)};
			if (b->getNodeRefAt(n.index).getLight() != 0)
				spread(n);
		}
	}
}
