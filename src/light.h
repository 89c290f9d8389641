#pragma once
// Light of the map: sunlight falling down the columns, glow spreading from
// node to node, the relighting of whole blocks and the updates after a node
// is placed or removed. The operations are members of Map (declared there
// beside the rest of its interface) and are defined in light.cpp on the
// walks of lightwalk.h. They run wherever the map's owner holds its lock:
// the server thread, the client's update thread or its main thread.

#include "lightwalk.h"
#include "map.h"
