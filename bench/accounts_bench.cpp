// What accounts cost the server: its CPU time per join, from the client's
// first datagram to TOCLIENT_INIT, for a client of the base protocol, a
// login and a registration, side by side over one simulated network; and
// the client's Argon2id derivation at the default cost, which the server
// never pays. The server's thread is the benchmark's own: only its passes
// are timed (thread CPU time), never the client's half.

#include "accounts.h"

#include "debug.h"
#include "protocol.h"
#include "server.h"
#include "simnetwork.h"
#include "testclient.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <sstream>

using testutil::Message;
using testutil::TestClient;

namespace
{

const pake::PasswordCost CHEAP = {1, 64};

double thread_cpu_s()
{
	timespec t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

struct Fixture
{
	Fixture()
	{
		// The server's log lines are not what is measured.
		saved = dout_server_ptr;
		dout_server_ptr = &quiet;
		server.reset(new Server(dir / "map", 0, net.open()));
		address = Address(0x7F000001, server->getPort());
		join("Ada", "pw");
		server_cpu_s = 0;
	}
	~Fixture()
	{
		server.reset();
		dout_server_ptr = saved;
	}

	void pass()
	{
		double before = thread_cpu_s();
		server->AsyncRunStep();
		server->SendQueuedBlocks();
		while (server->Receive()) {
		}
		server_cpu_s += thread_cpu_s() - before;
	}

	// One client joins as name (logging in with a password, if any) and is
	// kicked again; false when it was not let in.
	bool join(const std::string &name, const char *password)
	{
		TestClient c(net.open(next_ip++), address);
		std::unique_ptr<AccountLogin> login;
		if (password != nullptr)
			login.reset(new AccountLogin(name, password, CHEAP));
		c.init(SER_FMT_VER_HIGHEST, name.c_str(), [&] { pass(); },
				INIT_EXTENSIONS_SPOKEN | (login ? INIT_EXT_ACCOUNTS : 0));
		bool in = false;
		for (int i = 0; i < 10000 && !in && !c.lost(); i++) {
			c.pump();
			Message m;
			AccountLogin::Reply reply;
			if (login && c.takeQueued(TOCLIENT_ACCOUNT_SALT, &m))
				reply = login->onSalt(m.bytes.data(), (u32)m.bytes.size());
			if (login && c.takeQueued(TOCLIENT_ACCOUNT_SHARE, &m))
				reply = login->onShare(m.bytes.data(), (u32)m.bytes.size());
			for (const SharedBuffer<u8> &s : reply.send)
				c.send(s, 0, true);
			in = c.takeQueued(TOCLIENT_INIT, &m);
			if (!in)
				pass();
		}
		// Gone before the next one, outside what is measured.
		double cpu = server_cpu_s;
		server->kick(name);
		pass();
		server_cpu_s = cpu;
		return in;
	}

	testutil::TempDir dir;
	std::ostringstream quiet;
	std::ostream *saved = nullptr;
	SimNetwork net{7};
	std::unique_ptr<Server> server;
	Address address;
	u32 next_ip = 0x0A000001;
	double server_cpu_s = 0;
	u64 registrations = 0;
};

enum Kind
{
	BASE,
	LOGIN,
	REGISTRATION,
};

void BM_ServerCpuPerJoin(benchmark::State &state)
{
	Fixture f;
	Kind kind = (Kind)state.range(0);
	for (auto _ : state) {
		bool in = false;
		switch (kind) {
		case BASE:
			in = f.join("Guest", nullptr);
			break;
		case LOGIN:
			in = f.join("Ada", "pw");
			break;
		case REGISTRATION:
			in = f.join("N" + std::to_string(f.registrations++), "pw");
			break;
		}
		if (!in) {
			state.SkipWithError("the client was not let in");
			return;
		}
	}
	state.counters["server_cpu_ms_per_join"] =
			benchmark::Counter(f.server_cpu_s * 1000.0 / (double)state.iterations());
}
BENCHMARK(BM_ServerCpuPerJoin)
		->ArgName("base0_login1_registration2")
		->Arg(BASE)
		->Arg(LOGIN)
		->Arg(REGISTRATION)
		->Iterations(200)
		->Unit(benchmark::kMillisecond);

// The client's half at the cost a new registration gets.
void BM_ClientDerivation(benchmark::State &state)
{
	pake::Salt salt = pake::randomSalt();
	for (auto _ : state) {
		auto secrets = pake::deriveSecrets("pw", accountIdentities("Ada"), salt,
				pake::PASSWORD_COST_DEFAULT);
		benchmark::DoNotOptimize(secrets);
	}
}
BENCHMARK(BM_ClientDerivation)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
