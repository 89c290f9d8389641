#include "socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <pthread.h>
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

TEST_F(SocketTest, ResolveKeepsThePortAndRefusesUnknownNames)
{
	Address a(0, 0, 0, 0, 30000);
	a.Resolve("127.0.0.1");
	EXPECT_EQ(a, Address(127, 0, 0, 1, 30000));

	Address b(0, 0, 0, 0, 1234);
	b.Resolve("localhost");
	EXPECT_EQ(b, Address(127, 0, 0, 1, 1234));

	// An empty label: the resolver refuses the name without asking anyone.
	Address c(1, 2, 3, 4, 5);
	try {
		c.Resolve("a..b");
		FAIL() << "resolved a malformed name";
	} catch (ResolveError &e) {
		EXPECT_STREQ(e.what(), "");
	}
	EXPECT_EQ(c, Address(1, 2, 3, 4, 5));
}

TEST_F(SocketTest, DatagramToItselfArrivesWholeWithItsSender)
{
	UDPSocket socket;
	socket.Bind(0);
	u16 port = socket.GetLocalPort();
	ASSERT_NE(port, 0);

	const char text[] = "hello world!"; // twelve letters and the terminating zero
	socket.Send(loopback(port), text, sizeof(text));

	socket.setTimeoutMs(1000);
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
	socket.setTimeoutMs(1000);
	u8 buf[100];
	Address sender;
	ASSERT_EQ(socket.Receive(sender, buf, sizeof(buf)), 100);
	EXPECT_EQ(memcmp(buf, data, sizeof(buf)), 0);
	// The rest of that datagram is gone.
	socket.setTimeoutMs(0);
	EXPECT_EQ(socket.Receive(sender, buf, sizeof(buf)), -1);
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
	std::thread interrupter([waiter] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		pthread_kill(waiter, SIGUSR1);
	});
	bool ready = true;
	EXPECT_NO_THROW(ready = socket.WaitData(2000));
	EXPECT_FALSE(ready);
	interrupter.join();
	sigaction(SIGUSR1, &old, nullptr);
}
