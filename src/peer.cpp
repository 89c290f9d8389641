#include "peer.h"

#include <algorithm>
#include <cmath>

namespace con
{

const char *describe(DisconnectReason reason)
{
	switch (reason) {
	case DISCONNECT_LEFT:
		return "left";
	case DISCONNECT_TIMED_OUT:
		return "timed out";
	case DISCONNECT_SEND_REFUSED:
		return "the system refused to send to it";
	case DISCONNECT_REFUSED:
		return "no room for it";
	}
	return "gone";
}

void Peer::reportRTT(f32 rtt)
{
	// The smoothed round trip and its mean deviation, with the gains 1/8
	// and 1/4 of the usual estimator (RFC 6298).
	if (avg_rtt < 0.0f) {
		avg_rtt = rtt;
		rtt_var = rtt / 2.0f;
	} else {
		rtt_var = rtt_var * 0.75f + std::fabs(avg_rtt - rtt) * 0.25f;
		avg_rtt = avg_rtt * 0.875f + rtt * 0.125f;
	}
	measured_timeout =
			std::clamp(avg_rtt + 4.0f * rtt_var, RESEND_TIMEOUT_MIN, RESEND_TIMEOUT_MAX);
	resend_timeout = measured_timeout;
}

void Peer::backOff()
{
	if (avg_rtt < 0.0f)
		return;
	resend_timeout = std::max(measured_timeout, std::min(resend_timeout * 2.0f, RESEND_BACKOFF_MAX));
}

void Peer::heardAfterSilence()
{
	// The time-out was backed off while nothing came: the path was down,
	// not slow, and it is up again. Waiting on at the backed-off time-out
	// would leave what was sent before an outage of a few seconds too few
	// tries before the peer is given up.
	if (resend_timeout > measured_timeout && timeout_counter >= resend_timeout)
		resend_timeout = measured_timeout;
}

u32 Peer::inFlight() const
{
	u32 n = 0;
	for (const Channel &channel : channels)
		n += channel.outgoing_reliables.size();
	return n;
}

u32 Peer::outgoingSize() const
{
	u32 n = 0;
	for (const Channel &channel : channels)
		n += channel.outgoingSize();
	return n;
}

void Peer::onAcknowledged()
{
	if (cwnd < ssthresh)
		cwnd += 1.0f;
	else
		cwnd += 1.0f / cwnd;
	if (cwnd > CWND_MAX)
		cwnd = CWND_MAX;
}

void Peer::onLost(u32 sent_at)
{
	// Datagrams that were on the wire together are lost together (a full
	// receive buffer drops a run of them): one halving answers them all.
	if (sent_at <= recovery_mark)
		return;
	ssthresh = std::max(cwnd / 2.0f, CWND_MIN);
	cwnd = ssthresh;
	recovery_mark = send_count;
	// Once per loss, as the window: a run of datagrams lost together would
	// otherwise take the time-out to its cap at once.
	backOff();
}

} // namespace con
