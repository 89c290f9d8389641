#pragma once
// The world container and its range settings.

#include "jthread.h"
#include "types.h"

// Range settings of the client, guarded by g_range_mutex, which main
// initialises before the client exists.
extern JMutex g_range_mutex;
extern s16 g_viewing_range_nodes;    // drawing distance, nodes
extern s16 g_generating_range_nodes; // distance within which missing blocks are fetched, nodes
extern bool g_viewing_range_all;     // draw everything loaded, ignore the distance
