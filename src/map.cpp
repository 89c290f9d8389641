#include "map.h"

JMutex g_range_mutex;
s16 g_viewing_range_nodes = 16;
s16 g_generating_range_nodes = 0;
bool g_viewing_range_all = false;
