#pragma once
// Light of the map: sunlight falling down the columns, glow spreading from
// node to node, the relighting of whole blocks and the updates after a node
// is placed or removed. They run wherever the map's owner holds its lock:
// the server thread, the client's update thread or its main thread.
//
// The operations are members of Map, declared there beside the rest of its
// interface (propagateSunlight, lightNeighbors, unLightNeighbors,
// updateLighting, nodeAddedUpdate, removeNodeAndUpdate), and defined in
// light.cpp on the walks of lightwalk.h. Each fills a ModifiedBlocks map
// with every block it read or wrote, whose meshes are then out of date: the
// node updates hand them to the map's updateMeshes.

#include "map.h"
