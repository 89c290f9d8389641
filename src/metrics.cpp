/*
 * Writes one reading of a server's figures as Prometheus text. A small builder appends to one
 * string: a family's heading lines first, then its samples, with separate overloads for whole
 * numbers and fractions that share the step joining name, labels and number. The formatter goes
 * through the reading once, in a fixed order, and keeps no state between calls.
 */
#include "metrics.h"

#include <cinttypes>
#include <cstdio>

namespace
{

// The label of each reason a peer is removed for, in DisconnectReason's order.
const char *const REMOVED_LABELS[con::DISCONNECT_REASON_COUNT] = {
	"left", "timed_out", "send_refused", "no_room", "backlog", "held_most", "sent_away",
};

// Text is only ever appended, so the order of the calls is the order of the output: family() has
// to come before its samples.
class Text
{
public:
	// One family: its HELP and TYPE lines.
	void family(const char *name, const char *type, const char *help)
	{
		m_text += std::string("# HELP cubeholm_") + name + " " + help + "\n# TYPE cubeholm_" + name +
				" " + type + "\n";
	}
	void sample(const char *name, u64 value, const std::string &labels = "")
	{
		// The largest u64 has 20 digits, so 32 bytes hold it with the terminating zero.
		char number[32];
		snprintf(number, sizeof(number), "%" PRIu64, value);
		line(name, labels, number);
	}
	void sample(const char *name, f64 value, const std::string &labels = "")
	{
		char number[48];
		// At most six significant digits, with an exponent for large values: 0.25 stays 0.25, but
		// 1234567 becomes 1.23457e+06.
		snprintf(number, sizeof(number), "%.6g", value);
		line(name, labels, number);
	}
	// A family of one sample.
	template <typename T>
	void one(const char *name, const char *type, const char *help, T value)
	{
		family(name, type, help);
		sample(name, value);
	}
	const std::string &text() const { return m_text; }

private:
	void line(const char *name, const std::string &labels, const char *number)
	{
		// Without labels the braces go too: "cubeholm_players 3", but
		// "cubeholm_peers_removed_total{cause="left"} 3".
		m_text += std::string("cubeholm_") + name + (labels.empty() ? "" : "{" + labels + "}") + " " +
				number + "\n";
	}
	std::string m_text;
};

} // namespace

std::string format_metrics(const ServerMetrics &m)
{
	Text t;
	// The u32 figures are cast because a u32 converts equally well to u64 and to f64, which would
	// make the call of sample() ambiguous.
	t.one("players", "gauge", "Players in the world.", (u64)m.players);
	t.one("peers", "gauge", "Peers of the connection, half-open ones included.", (u64)m.peers);
	t.one("half_open_peers", "gauge", "Peers that have not yet shown that they receive at their address.",
			(u64)m.half_open_peers);
	t.one("datagrams_received_total", "counter", "Datagrams received.", m.datagrams_in);
	t.one("received_bytes_total", "counter", "Bytes of datagrams received.", m.bytes_in);
	t.one("datagrams_sent_total", "counter", "Datagrams the system took to send.", m.datagrams_out);
	t.one("sent_bytes_total", "counter", "Bytes of datagrams the system took to send.", m.bytes_out);
	t.one("resends_total", "counter", "Reliable datagrams sent again.", m.resends);
	t.family("peers_removed_total", "counter", "Peers removed from the connection, by cause.");
	// Count and label are paired by index alone, so a reason added to the enum needs its label at
	// the same place in REMOVED_LABELS.
	for (int i = 0; i < con::DISCONNECT_REASON_COUNT; i++)
		t.sample("peers_removed_total", m.peers_removed[i], std::string("cause=\"") + REMOVED_LABELS[i] + "\"");
	t.family("refusals_total", "counter", "What the server refused, by cause.");
	t.sample("refusals_total", m.refused_peer_table_full, "cause=\"peer_table_full\"");
	t.sample("refusals_total", m.evicted_half_open, "cause=\"half_open_evicted\"");
	t.sample("refusals_total", m.refused_banned_name, "cause=\"banned_name\"");
	t.sample("refusals_total", m.refused_edit_flood, "cause=\"edit_flood\"");
	t.one("blocks_sent_total", "counter", "Blocks sent to players.", m.blocks_sent);
	t.one("blocks_sent_per_second", "gauge", "Blocks sent a second, over the last 10 s.",
			m.blocks_sent_per_s);
	t.one("edits_total", "counter", "Node edits taken into the world.", m.edits);
	t.one("edits_per_second", "gauge", "Node edits a second, over the last 10 s.", m.edits_per_s);
	t.one("saves_total", "counter", "Saves of the world that ended.", m.saves);
	t.one("last_save_duration_seconds", "gauge", "How long the last save took to write.",
			m.last_save_seconds);
	t.one("last_save_ok", "gauge", "1 when the last save wrote everything, 0 when it failed.",
			(u64)(m.last_save_ok ? 1 : 0));
	t.one("unsaved_blocks", "gauge", "Blocks in memory not saved yet.", (u64)m.unsaved_blocks);
	t.one("connection_held_bytes", "gauge", "Bytes the buffers of all peers hold.",
			m.connection_held_bytes);
	// An unknown size leaves out the whole family, heading included, so that it does not read as 0
	// bytes.
	if (m.resident_bytes)
		t.one("resident_memory_bytes", "gauge", "Resident memory of the server process.",
				*m.resident_bytes);
	t.one("uptime_seconds", "counter", "Seconds of server time since the start.", m.uptime_s);
	return t.text();
}
