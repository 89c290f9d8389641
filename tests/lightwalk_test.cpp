// The light operations' walks against the node-by-node definitions they
// replace, to the byte, on one thread and on two.

#include "testlight.h"

namespace
{

// Two maps with the same blocks and nodes: the map's own operations run on
// one, the frozen node-by-node copy of them on the other, and after every
// step both must hold the same bytes.
class TwinMaps
{
public:
	// Loads the blocks of the box from..to that loaded() picks, with the
	// nodes node() gives.
	template <typename Loaded, typename Node>
	TwinMaps(v3s16 from, v3s16 to, Loaded loaded, Node node) : own(own_log), ref(ref_log)
	{
		for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
		for (s16 x = from.X; x <= to.X; x++) {
			v3s16 bp(x, y, z);
			if (!loaded(bp))
				continue;
			blocks.push_back(bp);
			MapBlock *a = own.getBlock(bp, true), *b = ref.getBlock(bp, true);
			bool underground = node(bp * MAP_BLOCKSIZE + v3s16(0, 20, 0)).d != MATERIAL_AIR;
			a->setUnderground(underground);
			b->setUnderground(underground);
			for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				v3s16 rel(i % 16, i / 16 % 16, i / 256);
				MapNode n = node(bp * MAP_BLOCKSIZE + rel);
				a->setNode(rel, n);
				b->setNode(rel, n);
			}
		}
	}

	// Clears flags, meshes and logs before a step.
	void start()
	{
		for (v3s16 bp : blocks)
			for (Map *m : {(Map *)&own, (Map *)&ref})
				m->getBlockNoCreate(bp)->resetChangedFlag();
		own.remeshed.clear();
		own_log.str("");
		ref_log.str("");
	}

	// Both maps lit from scratch, block layers from `top` down to `bottom`,
	// the way a client lights what it receives.
	void lightFromScratch(s16 top, s16 bottom, ModifiedBlocks &own_modified,
			ModifiedBlocks &ref_modified)
	{
		core::list<MapBlock *> la, lb;
		for (s16 y = top; y >= bottom; y--)
			for (v3s16 bp : blocks)
				if (bp.Y == y) {
					la.push_back(own.getBlockNoCreate(bp));
					lb.push_back(ref.getBlockNoCreate(bp));
				}
		start();
		own.updateLighting(la, own_modified);
		light_reference::updateLighting(ref, ref_log, lb, ref_modified);
	}

	// Empty when both maps agree on every node byte, changed flag and log.
	std::string difference()
	{
		if (own_log.str() != ref_log.str())
			return "log: " + own_log.str() + " != " + ref_log.str();
		for (v3s16 bp : blocks) {
			MapBlock *a = own.getBlockNoCreate(bp), *b = ref.getBlockNoCreate(bp);
			if (a->getChangedFlag() != b->getChangedFlag())
				return "changed flag of block " + str(bp);
			for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				v3s16 rel(i % 16, i / 16 % 16, i / 256);
				MapNode na = a->getNode(rel).value(), nb = b->getNode(rel).value();
				if (na.d != nb.d || na.param != nb.param)
					return "node " + str(bp * MAP_BLOCKSIZE + rel) + ": " +
							std::to_string(na.param) + " != " + std::to_string(nb.param);
			}
		}
		return "";
	}

	// The blocks of the own map that got a mesh in this step.
	std::vector<v3s16> meshed()
	{
		std::vector<v3s16> out;
		for (v3s16 bp : blocks)
			if (own.remeshed.count(bp) != 0)
				out.push_back(bp);
		std::sort(out.begin(), out.end(), [](v3s16 a, v3s16 b) {
			return std::tie(a.X, a.Y, a.Z) < std::tie(b.X, b.Y, b.Z);
		});
		return out;
	}

	static std::string str(v3s16 p)
	{
		return std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z);
	}

	std::ostringstream own_log, ref_log;
	TestMap own, ref;
	std::vector<v3s16> blocks;
};

// One random step on both maps; false after the first difference, which
// it reports.
bool randomStep(TwinMaps &t, std::mt19937 &rng, v3s16 nodes_from, v3s16 nodes_to, int step)
{
	auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
	v3s16 p((s16)pick(nodes_from.X, nodes_to.X), (s16)pick(nodes_from.Y, nodes_to.Y),
			(s16)pick(nodes_from.Z, nodes_to.Z));
	int kind = pick(0, 99);
	std::string what = "step " + std::to_string(step) + " at " + TwinMaps::str(p) + ": ";
	t.start();
	auto same = [&](bool refused_own, bool refused_ref) {
		if (refused_own != refused_ref) {
			ADD_FAILURE() << what << "only one refused";
			return false;
		}
		std::string d = t.difference();
		if (!d.empty()) {
			ADD_FAILURE() << what << d;
			return false;
		}
		return true;
	};
	auto same_modified = [&](ModifiedBlocks &a, ModifiedBlocks &b) {
		if (light_reference::keys(a) != light_reference::keys(b)) {
			ADD_FAILURE() << what << "touched blocks differ";
			return false;
		}
		return true;
	};
	if (kind < 15) {
		// Relighting a random list of blocks, in random order, with
		// repeats, some of them perhaps not loaded.
		core::list<MapBlock *> la, lb;
		int n = pick(0, 6);
		for (int i = 0; i < n; i++) {
			v3s16 bp = t.blocks[pick(0, (int)t.blocks.size() - 1)];
			la.push_back(t.own.getBlockNoCreate(bp));
			lb.push_back(t.ref.getBlockNoCreate(bp));
		}
		what += "updateLighting";
		ModifiedBlocks ma, mb;
		t.own.updateLighting(la, ma);
		light_reference::updateLighting(t.ref, t.ref_log, lb, mb);
		return same(false, false) && same_modified(ma, mb);
	}
	if (kind < 25) {
		ModifiedBlocks ma, mb;
		if (kind < 18) {
			what += "lightNeighbors";
			t.own.lightNeighbors(p, ma);
			light_reference::lightNeighbors(t.ref, p, mb);
		} else if (kind < 21) {
			what += "propagateSunlight";
			s16 ya = t.own.propagateSunlight(p, ma);
			s16 yb = light_reference::propagateSunlight(t.ref, p, mb);
			EXPECT_EQ(ya, yb) << what;
		} else {
			what += "unLightNeighbors";
			u8 light = (u8)pick(0, 20);
			core::list<v3s16> sa, sb;
			t.own.unLightNeighbors(p, light, sa, ma);
			light_reference::unLightNeighbors(t.ref, p, light, sb, mb);
			std::vector<v3s16> va, vb;
			for (auto i = sa.begin(); i != sa.end(); i++)
				va.push_back(*i);
			for (auto i = sb.begin(); i != sb.end(); i++)
				vb.push_back(*i);
			if (va != vb) {
				ADD_FAILURE() << what << ": light sources differ";
				return false;
			}
		}
		return same(false, false) && same_modified(ma, mb);
	}
	std::optional<MapNode> n = t.own.getNode(p);
	std::optional<std::vector<v3s16>> want;
	bool done_own;
	if (!n || n->d != MATERIAL_AIR || kind < 35) {
		what += "removeNodeAndUpdate";
		done_own = t.own.removeNodeAndUpdate(p);
		want = light_reference::removeNodeAndUpdate(t.ref, t.ref_log, p);
	} else {
		static const u8 placed[] = {MATERIAL_STONE, MATERIAL_LIGHT, MATERIAL_LIGHT, MATERIAL_WATER,
				77, MATERIAL_AIR, MATERIAL_GLASS, MATERIAL_LEAVES, MATERIAL_WATER};
		MapNode m(placed[pick(0, 8)], (u8)pick(0, 3) == 0 ? (u8)rng() : 0);
		what += "nodeAddedUpdate " + std::to_string(m.d);
		u8 lightwas = n->getLight();
		t.own.setNode(p, m);
		t.ref.setNode(p, m);
		done_own = t.own.nodeAddedUpdate(p, lightwas);
		want = light_reference::nodeAddedUpdate(t.ref, t.ref_log, p, lightwas);
	}
	if (!same(!done_own, !want))
		return false;
	if (done_own && t.meshed() != *want) {
		ADD_FAILURE() << what << "meshed blocks differ";
		return false;
	}
	return true;
}

// Rolling ground with caves, overhangs, glowing blocks, a lake and leaves
// over the ground; some light bytes damaged.
MapNode caveTerrain(v3s16 p, u32 seed, bool damaged)
{
	u32 h = ((u32)p.X * 73856093u) ^ ((u32)p.Y * 19349663u) ^ ((u32)p.Z * 83492791u) ^ seed;
	h = h * 2654435761u;
	s16 ground = (s16)(4 + 5 * std::sin(p.X * 0.21) * std::cos(p.Z * 0.17));
	u8 light = damaged && (h >> 24) % 9 == 0 ? (u8)(h >> 8) : 0;
	if (p.Y > ground && p.Y <= 2)
		return MapNode(MATERIAL_WATER, light);
	if (p.Y > ground && p.Y == ground + 3 && (h >> 4) % 5 == 0)
		return MapNode((h >> 8) % 2 ? MATERIAL_LEAVES : MATERIAL_GLASS, light);
	if (p.Y > ground)
		return MapNode((h >> 4) % 97 == 0 ? MATERIAL_LIGHT : MATERIAL_AIR, light);
	bool cave = std::sin(p.X * 0.3) + std::cos(p.Y * 0.4) + std::sin(p.Z * 0.35) > 1.2;
	if (cave)
		return MapNode((h >> 4) % 41 == 0 ? MATERIAL_LIGHT : MATERIAL_AIR, light);
	return MapNode((h >> 4) % 7 == 0 ? MATERIAL_GRASS : MATERIAL_STONE, light);
}

} // namespace

TEST(Light, OperationsAreTheNodeByNodeOperationsToTheByte)
{
	struct Case
	{
		const char *name;
		v3s16 from, to;  // blocks
		int missing;     // percent of the blocks not loaded
		bool damaged;    // random light bytes
		int steps;
	} cases[] = {
		{"whole", v3s16(-2, -1, -1), v3s16(1, 1, 1), 0, false, 400},
		{"holes", v3s16(-2, -1, -2), v3s16(1, 1, 1), 20, false, 400},
		{"damaged", v3s16(0, -1, 0), v3s16(2, 1, 1), 10, true, 250},
		// At the ends of the coordinate range.
		{"edges", v3s16(2045, -2048, -2048), v3s16(2047, -2046, -2047), 0, false, 200},
	};
	for (const Case &c : cases) {
		std::mt19937 rng(17);
		TwinMaps t(c.from, c.to,
				[&](v3s16 bp) {
					return bp == c.from || (int)(rng() % 100) >= c.missing;
				},
				[&](v3s16 p) {
					v3s16 q = p - c.from * MAP_BLOCKSIZE + v3s16(-24, -20, -18);
					return caveTerrain(q, 99, c.damaged);
				});
		SCOPED_TRACE(c.name);
		ModifiedBlocks ma, mb;
		t.lightFromScratch(c.to.Y, c.from.Y, ma, mb);
		ASSERT_EQ(t.difference(), "");
		ASSERT_EQ(light_reference::keys(ma), light_reference::keys(mb));
		// The loaded box and a node beyond, within the coordinate range.
		auto clamp = [](s32 v) { return (s16)std::min(std::max(v, -32768), 32767); };
		v3s16 nodes_from(clamp(c.from.X * 16 - 1), clamp(c.from.Y * 16 - 1), clamp(c.from.Z * 16 - 1));
		v3s16 nodes_to(clamp(c.to.X * 16 + 16), clamp(c.to.Y * 16 + 16), clamp(c.to.Z * 16 + 16));
		for (int i = 0; i < c.steps; i++)
			if (!randomStep(t, rng, nodes_from, nodes_to, i))
				break;
	}
}

// The client relights on its updater thread and on its main thread, each
// map under its owner's lock; the walks' reused buffers must not be shared
// between threads.
TEST(Light, TwoThreadsRelightingAtOnceGetTheSameBytes)
{
	auto run = [](u32 seed) {
		std::mt19937 rng(seed);
		TwinMaps t(v3s16(-1, -1, -1), v3s16(1, 1, 0), [](v3s16) { return true; },
				[&](v3s16 p) { return caveTerrain(p, seed, false); });
		ModifiedBlocks ma, mb;
		t.lightFromScratch(1, -1, ma, mb);
		EXPECT_EQ(t.difference(), "");
		for (int i = 0; i < 150; i++)
			if (!randomStep(t, rng, v3s16(-17, -17, -17), v3s16(32, 32, 16), i))
				break;
	};
	std::thread other(run, 5);
	run(6);
	other.join();
}
