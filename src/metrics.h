#pragma once
// The figures a server shows an operator's monitoring, and their text in
// the Prometheus exposition format (version 0.0.4), which an HTTP endpoint
// serves (metricsserver.h).

#include "peer.h"
#include "types.h"

#include <optional>
#include <string>

// One reading of a server's figures. Counters (_total) count from the
// server's start; the rest are as they stand.
struct ServerMetrics
{
	u32 players = 0;
	u32 peers = 0;           // connected, half-open ones included
	u32 half_open_peers = 0; // not yet shown to receive at their address
	u64 datagrams_in = 0, bytes_in = 0;
	u64 datagrams_out = 0, bytes_out = 0;
	u64 resends = 0;
	// Peers removed from the connection, by why.
	u64 peers_removed[con::DISCONNECT_REASON_COUNT] = {};
	// Refusals by cause: new peers with no room, half-open peers evicted
	// for newer ones, names that are banned, edits beyond a player's share.
	u64 refused_peer_table_full = 0;
	u64 evicted_half_open = 0;
	u64 refused_banned_name = 0;
	u64 refused_edit_flood = 0;
	u64 blocks_sent = 0;
	u64 edits = 0; // node edits taken into the world
	// Over the last seconds of server time (a window of about 10 s).
	f64 blocks_sent_per_s = 0;
	f64 edits_per_s = 0;
	u64 saves = 0;              // saves that ended, whole or not
	f64 last_save_seconds = 0;  // how long the last save's writing took
	bool last_save_ok = true;   // whether it wrote everything
	u32 unsaved_blocks = 0;
	u64 connection_held_bytes = 0; // what the peers' buffers hold
	std::optional<u64> resident_bytes;
	f64 uptime_s = 0;
};

// The figures as exposition text: a HELP and a TYPE line per family, then
// its samples, every name prefixed "cubeholm_".
std::string format_metrics(const ServerMetrics &m);

// The content type of that text.
const char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
