#include "simnetwork.h"

#include "exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace
{

typedef std::vector<u8> Bytes;

struct Received
{
	Address sender;
	Bytes data;
	bool operator==(const Received &other) const
	{
		return sender == other.sender && data == other.data;
	}
};

// The datagram of a number, 4 bytes.
Bytes numbered(u32 n)
{
	return Bytes{(u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
}

u32 number(const Bytes &b)
{
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// Returns the errors of the sends, one per datagram.
std::vector<int> send(SimEndpoint &from, const Address &to, const std::vector<Bytes> &datagrams)
{
	std::vector<OutgoingDatagram> out;
	for (const Bytes &d : datagrams)
		out.push_back(OutgoingDatagram{to, d.data(), (u32)d.size()});
	std::vector<int> errors(out.size(), -1);
	u32 refused = from.SendMany(out.data(), (u32)out.size(), errors.data());
	u32 nonzero = 0;
	for (int e : errors)
		nonzero += e != 0 ? 1 : 0;
	EXPECT_EQ(refused, nonzero);
	return errors;
}

std::vector<Received> receiveAll(SimEndpoint &at)
{
	std::vector<Received> got;
	DatagramBatch batch(8, 64);
	while (at.ReceiveWaiting(batch, 1000) != 0) {
		for (u32 i = 0; i < batch.count(); i++)
			got.push_back(Received{batch.sender(i), Bytes(batch.data(i), batch.data(i) + batch.size(i))});
	}
	return got;
}

// Two bound endpoints on 127.0.0.1 and 127.0.0.2.
struct Pair
{
	explicit Pair(u32 seed) : net(seed), a(net.open(0x7F000001)), b(net.open(0x7F000002))
	{
		a->Bind(0);
		b->Bind(0);
	}
	SimNetwork net;
	std::unique_ptr<SimEndpoint> a, b;
};

// Sends `count` numbered datagrams from a to b, one per step of 10 ms,
// and steps on for `settle_s`; what b received, in order.
std::vector<Received> run(Pair &p, u32 count, f32 settle_s)
{
	std::vector<Received> got;
	for (u32 i = 0; i < count; i++) {
		send(*p.a, p.b->address(), {numbered(i)});
		p.net.step(0.01f);
		for (Received &r : receiveAll(*p.b))
			got.push_back(r);
	}
	p.net.step(settle_s);
	for (Received &r : receiveAll(*p.b))
		got.push_back(r);
	return got;
}

LinkConditions everything()
{
	LinkConditions c;
	c.loss = 0.2f;
	c.latency_s = 0.05f;
	c.jitter_s = 0.05f;
	c.duplicate = 0.1f;
	c.reorder = 0.1f;
	return c;
}

} // namespace

TEST(SimNetwork, OneSeedGivesOneHistory)
{
	Pair first(7), second(7), other(8);
	for (Pair *p : {&first, &second, &other})
		p->net.setConditions(everything());
	std::vector<Received> a = run(first, 2000, 1.0f);
	std::vector<Received> b = run(second, 2000, 1.0f);
	std::vector<Received> c = run(other, 2000, 1.0f);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	EXPECT_EQ(first.net.counters().delivered, second.net.counters().delivered);
	EXPECT_EQ(first.net.counters().dropped, second.net.counters().dropped);
	ASSERT_FALSE(a.empty());
	EXPECT_EQ(a[0].sender, first.a->address());
}

TEST(SimNetwork, LossRateIsNearItsSetting)
{
	const u32 count = 20000;
	for (f32 loss : {0.0f, 0.05f, 0.3f, 0.9f, 1.0f}) {
		SCOPED_TRACE(loss);
		Pair p(1234);
		LinkConditions c;
		c.loss = loss;
		p.net.setConditions(c);
		std::vector<Bytes> burst;
		for (u32 i = 0; i < count; i++)
			burst.push_back(numbered(i));
		send(*p.a, p.b->address(), burst);
		u32 got = (u32)receiveAll(*p.b).size();
		// Three standard deviations of a binomial count at most.
		f32 expected = count * (1.0f - loss);
		f32 spread = 3.0f * std::sqrt(count * loss * (1.0f - loss)) + 0.5f;
		EXPECT_NEAR((f32)got, expected, spread);
		const SimNetwork::Counters &n = p.net.counters();
		EXPECT_EQ(n.sent, count);
		EXPECT_EQ(n.delivered, got);
		EXPECT_EQ(n.dropped, count - got);
	}
}

TEST(SimNetwork, NothingArrivesBeforeItsTime)
{
	Pair p(5);
	LinkConditions c;
	c.latency_s = 0.1f;
	c.jitter_s = 0.05f;
	p.net.setConditions(c);
	std::vector<Bytes> burst;
	for (u32 i = 0; i < 500; i++)
		burst.push_back(numbered(i));
	send(*p.a, p.b->address(), burst);
	// Stepped a millisecond at a time: each arrives between the latency
	// and the latency plus the jitter, and the jitter spreads them.
	std::set<int> arrival_ms;
	u32 arrived = 0;
	for (int ms = 1; ms <= 200; ms++) {
		p.net.step(0.001f);
		EXPECT_FALSE(p.b->WaitData(1000) && ms < 100) << ms;
		u32 now = (u32)receiveAll(*p.b).size();
		if (now != 0)
			arrival_ms.insert(ms);
		arrived += now;
	}
	EXPECT_EQ(arrived, 500u);
	ASSERT_FALSE(arrival_ms.empty());
	EXPECT_GE(*arrival_ms.begin(), 100);
	EXPECT_LE(*arrival_ms.rbegin(), 150);
	EXPECT_GT(arrival_ms.size(), 25u);
	EXPECT_EQ(p.net.inFlight(), 0u);

	// Without a delay a datagram is there before its send returns.
	p.net.setConditions(LinkConditions());
	send(*p.a, p.b->address(), {numbered(9)});
	EXPECT_TRUE(p.b->WaitData(0));
}

TEST(SimNetwork, DuplicatesAndReordering)
{
	const u32 count = 2000;
	Pair p(99);
	LinkConditions c;
	c.duplicate = 0.2f;
	c.reorder = 0.1f;
	c.reorder_delay_s = 0.05f;
	p.net.setConditions(c);
	std::vector<Received> got = run(p, count, 1.0f);
	std::vector<u32> copies(count);
	u32 overtaken = 0, highest = 0;
	for (const Received &r : got) {
		u32 n = number(r.data);
		ASSERT_LT(n, count);
		copies[n]++;
		if (n < highest)
			overtaken++;
		highest = std::max(highest, n);
	}
	u32 twice = 0;
	for (u32 n = 0; n < count; n++) {
		EXPECT_GE(copies[n], 1u) << n; // nothing lost
		EXPECT_LE(copies[n], 2u) << n;
		twice += copies[n] == 2 ? 1 : 0;
	}
	EXPECT_EQ(twice, p.net.counters().duplicated);
	EXPECT_NEAR((f32)twice, count * 0.2f, count * 0.05f);
	// A held-back copy arrives after about five later ones.
	EXPECT_GT(overtaken, count / 20);
	EXPECT_LT(overtaken, count / 2);
}

TEST(SimNetwork, RefusedSendsReportTheirErrorAndTheRestGo)
{
	Pair p(1);
	std::unique_ptr<SimEndpoint> c = p.net.open(0x7F000003);
	c->Bind(0);
	p.net.refuseSendsTo(p.b->address(), EPERM);
	std::vector<OutgoingDatagram> out;
	Bytes d = numbered(1);
	for (const Address &to : {p.b->address(), c->address(), Address(0x7F000003, 0), p.b->address()})
		out.push_back(OutgoingDatagram{to, d.data(), (u32)d.size()});
	int errors[4];
	EXPECT_EQ(p.a->SendMany(out.data(), 4, errors), 3u);
	EXPECT_EQ(errors[0], EPERM);
	EXPECT_EQ(errors[1], 0);
	EXPECT_EQ(errors[2], EINVAL);
	EXPECT_EQ(errors[3], EPERM);
	EXPECT_EQ(p.b->waiting(), 0u);
	EXPECT_EQ(c->waiting(), 1u);
	EXPECT_EQ(p.net.counters().refused, 3u);
	EXPECT_EQ(p.net.counters().sent, 1u);

	p.net.refuseSendsTo(p.b->address(), 0);
	EXPECT_EQ(send(*p.a, p.b->address(), {d}), std::vector<int>{0});
	EXPECT_EQ(p.b->waiting(), 1u);
}

TEST(SimNetwork, EndpointsAddressesAndLinks)
{
	SimNetwork net(3);
	std::unique_ptr<SimEndpoint> a = net.open(), b = net.open(), fixed = net.open();
	a->Bind(0);
	b->Bind(0);
	fixed->Bind(30000);
	EXPECT_EQ(a->address().getAddress(), 0x7F000001u);
	EXPECT_NE(a->GetLocalPort(), 0);
	EXPECT_NE(a->GetLocalPort(), b->GetLocalPort());
	EXPECT_EQ(fixed->address(), Address(127, 0, 0, 1, 30000));
	EXPECT_EQ(a->GetHandle(), -1);
	{
		std::unique_ptr<SimEndpoint> taken = net.open();
		EXPECT_THROW(taken->Bind(30000), SocketException);
		EXPECT_THROW(a->Bind(0), SocketException); // bound already
	}

	// One direction of one link only.
	LinkConditions blackout;
	blackout.loss = 1.0f;
	net.setLinkConditions(a->address(), b->address(), blackout);
	send(*a, b->address(), {numbered(1)});
	send(*b, a->address(), {numbered(2)});
	send(*a, fixed->address(), {numbered(3)});
	EXPECT_EQ(b->waiting(), 0u);
	EXPECT_EQ(a->waiting(), 1u);
	EXPECT_EQ(fixed->waiting(), 1u);

	// An endpoint that sends unbound gets a port; what goes to a port no
	// one holds is dropped, and one on its way finds whoever holds it then.
	std::unique_ptr<SimEndpoint> unbound = net.open(0x7F000009);
	send(*unbound, a->address(), {numbered(4)});
	EXPECT_NE(unbound->GetLocalPort(), 0);
	EXPECT_EQ(receiveAll(*a).back().sender, unbound->address());
	LinkConditions slow;
	slow.latency_s = 0.5f;
	net.setConditions(slow);
	Address later(0x7F000001, 40000);
	u64 dropped = net.counters().dropped;
	send(*a, Address(0x7F000001, 40001), {numbered(5)});
	send(*a, later, {numbered(6)});
	std::unique_ptr<SimEndpoint> newcomer = net.open();
	newcomer->Bind(40000);
	net.step(0.5f);
	EXPECT_EQ(net.counters().dropped, dropped + 1);
	EXPECT_EQ(newcomer->waiting(), 1u);

	// A bounded queue drops what does not fit; a datagram longer than the
	// reader's slots is discarded whole.
	net.setConditions(LinkConditions());
	newcomer->SetBufferSizes(10);
	send(*a, later, {numbered(7), numbered(8), numbered(9)});
	std::vector<Received> got = receiveAll(*newcomer);
	ASSERT_EQ(got.size(), 2u); // with the 4 bytes of numbered(6), 8 fit
	EXPECT_EQ(number(got[1].data), 7u);
	newcomer->SetBufferSizes(0);
	send(*a, later, {Bytes(65), numbered(10)});
	got = receiveAll(*newcomer);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(number(got[0].data), 10u);
}
