#include "socket.h"

#include "bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>

namespace
{

const Address LOOPBACK(127, 0, 0, 1, 0);

Address loopback(u16 port)
{
	return Address(LOOPBACK.getAddress(), port);
}

class SocketTest : public ::testing::Test
{
protected:
	void SetUp() override { sockets_init(); }
};

// Waits that end on an event are bounded only against a hang: a loaded
// machine decides when the event comes.
const int HANG_GUARD_MS = 60000;

// Loopback datagrams are received in the system's own network processing,
// which a loaded machine may hold back until after the send has returned.
// What one processor sends is received in the order it was sent: while this
// object lives the thread stays on the processor it is on, and
// waitDelivered returns once a datagram sent after all the others has
// arrived, and with it everything sent before.
class SendsInOrder
{
public:
	SendsInOrder()
	{
		sched_getaffinity(0, sizeof(m_saved), &m_saved);
		cpu_set_t here;
		CPU_ZERO(&here);
		CPU_SET(sched_getcpu(), &here);
		sched_setaffinity(0, sizeof(here), &here);
		m_marker.Bind(0);
		m_marker.setTimeoutMs(HANG_GUARD_MS);
	}
	~SendsInOrder() { sched_setaffinity(0, sizeof(m_saved), &m_saved); }
	SendsInOrder(const SendsInOrder &) = delete;
	SendsInOrder &operator=(const SendsInOrder &) = delete;

	bool waitDelivered()
	{
		u8 byte = 0;
		m_marker.Send(loopback(m_marker.GetLocalPort()), &byte, 1);
		Address sender;
		return m_marker.Receive(sender, &byte, 1) == 1;
	}

private:
	cpu_set_t m_saved;
	UDPSocket m_marker;
};

TEST_F(SocketTest, AddressFromOctetsEqualityAndPrint)
{
	EXPECT_EQ(Address(127, 0, 0, 1, 5).getAddress(), 0x7F000001u);
	EXPECT_EQ(Address(127, 0, 0, 1, 5).getPort(), 5);

	struct
	{
		Address a, b;
		bool equal;
	} cases[] = {
		{Address(127, 0, 0, 1, 30000), Address(0x7F000001, 30000), true},
		{Address(127, 0, 0, 1, 30000), Address(127, 0, 0, 1, 30001), false},
		{Address(127, 0, 0, 1, 30000), Address(127, 0, 0, 2, 30000), false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.a == c.b, c.equal);
		EXPECT_EQ(c.a != c.b, !c.equal);
	}

	std::ostringstream os;
	Address(192, 168, 0, 5, 30000).print(&os);
	os << " ";
	Address(255, 0, 10, 1, 0).print(&os);
	EXPECT_EQ(os.str(), "192.168.0.5:30000 255.0.10.1:0");

	Address a;
	a.setAddress(0x0A000001);
	a.setPort(7);
	EXPECT_EQ(a, Address(10, 0, 0, 1, 7));
}

// Every row is answered without the network: numbers and the loopback
// names by the game itself, malformed names refused by the resolver before
// it asks anyone. So it holds in a minimal system without a hosts file.
TEST_F(SocketTest, ResolveKeepsThePortAndRefusesUnknownNames)
{
	const std::string long_label = std::string(64, 'a') + ".localhost";
	struct
	{
		const char *name;
		bool resolves;
		u32 address; // when it resolves
	} cases[] = {
		{"127.0.0.1", true, 0x7F000001},
		{"10.20.30.40", true, 0x0A141E28},
		{"localhost", true, 0x7F000001},
		{"LOCALHOST.", true, 0x7F000001},
		{"foo.localhost", true, 0x7F000001},
		{"Game.Server.LocalHost.", true, 0x7F000001},
		// Empty labels are no loopback names, and refused.
		{"a..b", false, 0},
		{"a..localhost", false, 0},
		{".localhost", false, 0},
		{"localhost..", false, 0},
		// A label longer than names allow.
		{long_label.c_str(), false, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		const Address before(1, 2, 3, 4, 1234);
		Address a = before;
		try {
			a.Resolve(c.name);
			EXPECT_TRUE(c.resolves) << "resolved a malformed name";
			EXPECT_EQ(a, Address(c.address, 1234));
		} catch (ResolveError &e) {
			EXPECT_FALSE(c.resolves) << "refused a good name";
			EXPECT_STREQ(e.what(), "");
			EXPECT_EQ(a, before);
		}
	}
}

TEST_F(SocketTest, DatagramToItselfArrivesWholeWithItsSender)
{
	UDPSocket socket;
	socket.Bind(0);
	u16 port = socket.GetLocalPort();
	ASSERT_NE(port, 0);

	const char text[] = "hello world!"; // twelve letters and the terminating zero
	socket.Send(loopback(port), text, sizeof(text));

	socket.setTimeoutMs(HANG_GUARD_MS);
	char buf[100];
	Address sender;
	int n = socket.Receive(sender, buf, sizeof(buf));
	ASSERT_EQ(n, 13);
	EXPECT_STREQ(buf, text);
	EXPECT_EQ(sender.getAddress(), 0x7F000001u);
	EXPECT_EQ(sender.getPort(), port);
}

TEST_F(SocketTest, LongDatagramIsCutToTheBuffer)
{
	UDPSocket socket;
	socket.Bind(0);
	u8 data[600];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;
	socket.Send(loopback(socket.GetLocalPort()), data, sizeof(data));
	socket.setTimeoutMs(HANG_GUARD_MS);
	u8 buf[100];
	Address sender;
	ASSERT_EQ(socket.Receive(sender, buf, sizeof(buf)), 100);
	EXPECT_EQ(memcmp(buf, data, sizeof(buf)), 0);
	// The rest of that datagram is gone.
	socket.setTimeoutMs(0);
	EXPECT_EQ(socket.Receive(sender, buf, sizeof(buf)), -1);
}

// Runs to one destination go to the system as one segmented message; each
// receiver must still see exactly the datagrams that were handed over.
TEST_F(SocketTest, ManyDatagramsArriveAsTheSameDatagramsInOrder)
{
	UDPSocket sender, a, b;
	sender.Bind(0);
	a.Bind(0);
	b.Bind(0);
	struct
	{
		UDPSocket *to;
		u32 size;
	} plan[] = {
		{&a, 512}, {&a, 512}, {&a, 512}, {&a, 100}, // a run with a short last one
		{&a, 512}, {&a, 600},                       // a longer one starts anew
		{&b, 11}, {&b, 11}, {&a, 11}, {&b, 11},     // destinations interleaved
		{&a, 1}, {&a, 0},                           // tiny and empty ones
	};
	std::vector<std::vector<u8>> bytes;
	std::vector<OutgoingDatagram> out;
	for (auto &p : plan) {
		std::vector<u8> d(p.size);
		for (u32 i = 0; i < p.size; i++)
			d[i] = (u8)(bytes.size() * 37 + i);
		bytes.push_back(d);
	}
	for (size_t i = 0; i < bytes.size(); i++)
		out.push_back(OutgoingDatagram{loopback(plan[i].to->GetLocalPort()), bytes[i].data(),
				(u32)bytes[i].size()});
	// Far more than one system call takes, so the batches are cut too.
	std::vector<OutgoingDatagram> many;
	for (int round = 0; round < 20; round++)
		many.insert(many.end(), out.begin(), out.end());
	{
		SendsInOrder in_order;
		EXPECT_EQ(sender.SendMany(many.data(), (u32)many.size()), 0u);
		ASSERT_TRUE(in_order.waitDelivered());
	}

	for (UDPSocket *s : {&a, &b}) {
		std::vector<std::vector<u8>> expected;
		for (int round = 0; round < 20; round++) {
			for (size_t i = 0; i < bytes.size(); i++) {
				if (plan[i].to == s)
					expected.push_back(bytes[i]);
			}
		}
		std::vector<std::vector<u8>> got;
		DatagramBatch batch(16, 2048);
		while (s->ReceiveWaiting(batch) != 0) {
			for (u32 i = 0; i < batch.count(); i++) {
				got.push_back(std::vector<u8>(batch.data(i), batch.data(i) + batch.size(i)));
				EXPECT_EQ(batch.sender(i), loopback(sender.GetLocalPort()));
			}
		}
		EXPECT_EQ(got, expected);
	}
}

TEST_F(SocketTest, ABroadcastOfThousandsTakesOneSystemCallPerThousand)
{
	// Alternating destinations: no two neighbours form a run, so each
	// datagram is a message of its own, as a broadcast to many peers is.
	UDPSocket sender, a, b;
	sender.Bind(0);
	a.Bind(0);
	b.Bind(0);
	a.SetBufferSizes(4 * 1024 * 1024);
	b.SetBufferSizes(4 * 1024 * 1024);
	const u32 count = 2100;
	std::vector<std::array<u8, 4>> payloads(count);
	std::vector<OutgoingDatagram> out;
	for (u32 i = 0; i < count; i++) {
		writeU32(payloads[i].data(), i);
		UDPSocket &to = i % 2 == 0 ? a : b;
		out.push_back(OutgoingDatagram{loopback(to.GetLocalPort()), payloads[i].data(), 4});
	}
	u64 before = sender.getSendCalls();
	EXPECT_EQ(sender.SendMany(out.data(), count), 0u);
	EXPECT_EQ(sender.getSendCalls() - before, 3u) << "1024 + 1024 + 52 messages";

	for (UDPSocket *s : {&a, &b}) {
		u32 expected = s == &a ? 0 : 1;
		DatagramBatch batch(64, 16);
		while (s->ReceiveWaiting(batch) != 0) {
			for (u32 i = 0; i < batch.count(); i++, expected += 2)
				ASSERT_EQ(readU32(batch.data(i)), expected);
		}
		EXPECT_EQ(expected, count + (s == &a ? 0 : 1)) << "every datagram, in order";
	}
}

TEST_F(SocketTest, BatchReadTakesWhatIsWaitingAndDiscardsWhatDoesNotFit)
{
	UDPSocket socket;
	socket.Bind(0);
	DatagramBatch batch(4, 64);
	// Nothing waiting: no wait, nothing read; or nothing after the wait
	// (only a lower bound: it must not end before its time).
	EXPECT_EQ(socket.ReceiveWaiting(batch), 0u);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(socket.ReceiveWaiting(batch, 50), 0u);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

	Address self = loopback(socket.GetLocalPort());
	u8 data[100];
	for (u32 i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;
	{
		SendsInOrder in_order;
		for (u32 size : {10u, 64u, 65u, 3u, 7u, 9u})
			socket.Send(self, data, (int)size);
		ASSERT_TRUE(in_order.waitDelivered());
	}
	// The batch holds four; the 65-byte one would have been cut and is gone.
	// A read that may wait takes all that fits of what is there.
	std::vector<u32> sizes;
	EXPECT_EQ(socket.ReceiveWaiting(batch, HANG_GUARD_MS), 3u);
	for (u32 i = 0; i < batch.count(); i++)
		sizes.push_back(batch.size(i));
	while (socket.ReceiveWaiting(batch) != 0) {
		for (u32 i = 0; i < batch.count(); i++) {
			sizes.push_back(batch.size(i));
			EXPECT_EQ(memcmp(batch.data(i), data, batch.size(i)), 0);
		}
	}
	EXPECT_EQ(sizes, (std::vector<u32>{10, 64, 3, 7, 9}));
}

TEST_F(SocketTest, ReceiveWithNothingPendingReturnsMinusOneAfterItsTimeout)
{
	UDPSocket socket;
	socket.Bind(0);
	u8 buf[16];
	Address sender;
	EXPECT_FALSE(socket.WaitData(0));
	EXPECT_EQ(socket.Receive(sender, buf, sizeof(buf)), -1);

	// Only a lower bound: the wait must not end before its time.
	socket.setTimeoutMs(50);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(socket.Receive(sender, buf, sizeof(buf)), -1);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST_F(SocketTest, Failures)
{
	g_sockets_initialized = false;
	try {
		UDPSocket socket;
		FAIL() << "created a socket before sockets_init";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Sockets not initialized");
	}
	sockets_init();

	UDPSocket first;
	first.Bind(0);
	UDPSocket second;
	try {
		second.Bind(first.GetLocalPort());
		FAIL() << "bound a port in use";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Failed to bind socket");
	}

	// Larger than any UDP datagram: the system refuses it.
	static u8 huge[70000];
	try {
		first.Send(loopback(first.GetLocalPort()), huge, sizeof(huge));
		FAIL() << "sent an impossible datagram";
	} catch (SendFailedException &e) {
		EXPECT_STREQ(e.what(), "Failed to send packet");
	}
}

} // namespace

namespace
{
void ignore_signal(int) {}
} // namespace

// A signal during the wait (a stop request, a profiler) is not a socket
// failure: the wait ends with nothing ready.
TEST_F(SocketTest, InterruptedWaitIsNotAFailure)
{
	sockets_init();
	UDPSocket socket;
	socket.Bind(0);
	struct sigaction action = {}, old = {};
	action.sa_handler = ignore_signal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGUSR1, &action, &old);
	pthread_t waiter = pthread_self();
	std::atomic<bool> waited{false};
	// Again until the wait has ended: a signal that comes before the wait
	// has begun interrupts nothing, and a loaded machine decides when that is.
	std::thread interrupter([waiter, &waited] {
		while (!waited) {
			pthread_kill(waiter, SIGUSR1);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	});
	bool ready = true;
	EXPECT_NO_THROW(ready = socket.WaitData(HANG_GUARD_MS));
	waited = true;
	EXPECT_FALSE(ready);
	interrupter.join();
	sigaction(SIGUSR1, &old, nullptr);
}
