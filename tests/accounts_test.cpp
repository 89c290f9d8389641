// Accounts: registration, login and refusals through a server on the
// simulated network, driven by clients that speak the exchange with the
// game's own client half (AccountLogin) or replay bytes by hand; the
// store's file; and the game's client on loopback.

#include "accounts.h"

#include "testclientfixture.h"
#include "testserver.h"

#include <fstream>
#include <iterator>

namespace
{

// Cheap derivations: the tests are about the protocol, not Argon2id.
const pake::PasswordCost CHEAP = {1, 64};

class AccountsOnSim : public ServerOnSim
{
protected:
	struct Outcome
	{
		bool admitted = false;
		u8 agreed = 0;
		std::string refusal; // what the server said as it ended the session
		// Every message the client sent in its login, in order.
		std::vector<SharedBuffer<u8>> sent;
	};

	// A client at ip asks to play as name, logging in when it has a
	// password, until the server lets it in or ends its session.
	Outcome play(const std::string &name, std::optional<std::string> password,
			u32 ip = 0x7F000001, u8 extensions = INIT_EXTENSIONS_SPOKEN)
	{
		auto c = std::make_unique<TestClient>(m_net.open(ip), m_address);
		std::unique_ptr<AccountLogin> login;
		if (password) {
			login.reset(new AccountLogin(name, *password, CHEAP));
			extensions |= INIT_EXT_ACCOUNTS;
		}
		c->init(SER_FMT_VER_HIGHEST, name.c_str(), [&] { pass(); }, extensions);
		Outcome o;
		auto answer = [&](const AccountLogin::Reply &reply) {
			for (const SharedBuffer<u8> &m : reply.send) {
				c->send(m, 0, true);
				o.sent.push_back(m);
			}
		};
		until([&] {
			c->pump();
			Message m;
			if (login && c->takeQueued(TOCLIENT_ACCOUNT_SALT, &m))
				answer(login->onSalt(m.bytes.data(), (u32)m.bytes.size()));
			if (login && c->takeQueued(TOCLIENT_ACCOUNT_SHARE, &m))
				answer(login->onShare(m.bytes.data(), (u32)m.bytes.size()));
			if (c->takeQueued(TOCLIENT_INIT, &m)) {
				o.admitted = true;
				o.agreed = readInitAgreed(m.bytes.data(), (u32)m.bytes.size());
				return true;
			}
			return c->lost();
		});
		Message m;
		if (c->takeQueued(TOCLIENT_REFUSED, &m))
			o.refusal = readRefused(m.bytes.data(), (u32)m.bytes.size());
		m_clients.push_back(std::move(c));
		return o;
	}

	bool logHas(const std::string &text) { return m_log.contains(text); }

	// The clients stay, so that an admitted one stays a player.
	std::vector<std::unique_ptr<TestClient>> m_clients;
};

// A name's first login with a password registers it; the same password
// logs in again, another is refused, and so is a client without one.
TEST_F(AccountsOnSim, RegistrationLoginAndAWrongPassword)
{
	Outcome first = play("Ada", "correct horse");
	EXPECT_TRUE(first.admitted);
	EXPECT_TRUE(first.agreed & INIT_EXT_ACCOUNTS);
	EXPECT_TRUE(logHas("\"Ada\" from 127.0.0.1"));
	EXPECT_TRUE(logHas("registered the name"));
	ASSERT_EQ(first.sent.size(), 3u); // the record, the share, the confirmation
	EXPECT_EQ(readU16(*first.sent[0]), TOSERVER_ACCOUNT_REGISTER);

	Outcome again = play("Ada", "correct horse");
	EXPECT_TRUE(again.admitted);
	EXPECT_TRUE(logHas("\"Ada\" from 127.0.0.1:"));
	EXPECT_TRUE(logHas(" logged in"));
	ASSERT_EQ(again.sent.size(), 2u);

	Outcome wrong = play("Ada", "correct hors");
	EXPECT_FALSE(wrong.admitted);
	EXPECT_EQ(wrong.refusal, WRONG_PASSWORD_REASON);
	EXPECT_TRUE(logHas("refused: wrong password"));
	// The client gave up without a confirmation: our answer did not fit.
	ASSERT_EQ(wrong.sent.size(), 2u);
	EXPECT_EQ(wrong.sent[1].getSize(), 2u);

	Outcome none = play("Ada", std::nullopt);
	EXPECT_FALSE(none.admitted);
	EXPECT_NE(none.refusal.find("is registered on this server"), std::string::npos);

	// Names that do not show as they are cannot be registered; they still
	// play as guests.
	for (const char *odd : {"A\x01", "A\xff", ""}) {
		EXPECT_NE(play(odd, "pw").refusal.find("cannot be registered"), std::string::npos) << odd;
		EXPECT_TRUE(play(odd, std::nullopt).admitted) << odd;
	}

	std::map<u16, std::string> named = players();
	EXPECT_EQ(named.size(), 5u);
	std::string error;
	EXPECT_EQ(m_server->getAccounts(error), std::vector<std::string>{"Ada"});
	EXPECT_TRUE(error.empty());
}

// A guest who plays under a name that someone then registers is sent away:
// the name is the owner's from then on.
TEST_F(AccountsOnSim, RegisteringANameSendsItsGuestAway)
{
	Outcome guest = play("Ada", std::nullopt, 0x7F000001, INIT_EXT_REFUSAL);
	ASSERT_TRUE(guest.admitted);
	TestClient &guest_client = *m_clients.back();
	ASSERT_TRUE(play("Ada", "pw").admitted);
	ASSERT_TRUE(until([&] { return guest_client.pump(), guest_client.lost(); }));
	Message m;
	ASSERT_TRUE(guest_client.takeQueued(TOCLIENT_REFUSED, &m));
	EXPECT_EQ(readRefused(m.bytes.data(), (u32)m.bytes.size()),
			"the name \"Ada\" was registered by another player");
	ASSERT_TRUE(until([&] { return players().size() == 1; }));
	// The owner's second session stays.
	ASSERT_TRUE(play("Ada", "pw").admitted);
	pass();
	EXPECT_EQ(players().size(), 2u);
}

// A recorded login, replayed whole by a client without the password, meets
// a fresh share of the server: its old confirmation is refused.
TEST_F(AccountsOnSim, AReplayedLoginIsRefused)
{
	ASSERT_TRUE(play("Ada", "pw").admitted);
	Outcome recorded = play("Ada", "pw");
	ASSERT_TRUE(recorded.admitted);
	ASSERT_EQ(recorded.sent.size(), 2u);

	auto c = std::make_unique<TestClient>(m_net.open(0x7F000002), m_address);
	c->init(SER_FMT_VER_HIGHEST, "Ada", [&] { pass(); }, INIT_EXTENSIONS_SPOKEN | INIT_EXT_ACCOUNTS);
	ASSERT_TRUE(c->waitFor(TOCLIENT_ACCOUNT_SALT, nullptr, [&] { pass(); }));
	c->send(recorded.sent[0], 0, true);
	ASSERT_TRUE(c->waitFor(TOCLIENT_ACCOUNT_SHARE, nullptr, [&] { pass(); }));
	c->send(recorded.sent[1], 0, true);
	ASSERT_TRUE(until([&] { return c->pump(), c->lost(); }));
	Message m;
	ASSERT_TRUE(c->takeQueued(TOCLIENT_REFUSED, &m));
	EXPECT_EQ(readRefused(m.bytes.data(), (u32)m.bytes.size()), WRONG_PASSWORD_REASON);
	EXPECT_FALSE(c->takeQueued(TOCLIENT_INIT, &m));
}

// The store's file holds no password and nothing that logs in: neither the
// record's bytes as a password, nor the file as one.
TEST_F(AccountsOnSim, TheStoredRecordIsNoPassword)
{
	const std::string password = "a password of some length";
	ASSERT_TRUE(play("Ada", password).admitted);
	m_server.reset();
	std::string path = m_dir / (std::string("map/") + ACCOUNTS_FILE_NAME);
	std::ifstream f(path, std::ios::binary);
	std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_EQ(file.find(password), std::string::npos);

	std::string error;
	std::unique_ptr<AccountStore> store = AccountStore::open(path, error);
	ASSERT_NE(store, nullptr) << error;
	std::optional<Account> account = store->find("Ada", error);
	ASSERT_TRUE(account) << error;
	store.reset();
	m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
	m_address = Address(0x7F000001, m_server->getPort());
	const pake::Record &r = account->record;
	std::string w0((const char *)r.w0.data(), r.w0.size());
	std::string l((const char *)r.L.data(), r.L.size());
	for (const std::string &guess : {w0, l, w0 + l}) {
		Outcome o = play("Ada", guess);
		EXPECT_FALSE(o.admitted);
		EXPECT_EQ(o.refusal, WRONG_PASSWORD_REASON);
	}
	EXPECT_TRUE(play("Ada", password).admitted);
}

// A client of the base protocol under each policy, for a name with and
// without an account.
TEST_F(AccountsOnSim, ABaseClientUnderEachPolicy)
{
	ASSERT_TRUE(play("Ada", "pw").admitted);
	const struct
	{
		AccountPolicy policy;
		const char *name;
		bool admitted;
		const char *refusal; // a part of it
	} rows[] = {
		{AccountPolicy::OPEN, "Bob", true, ""},
		{AccountPolicy::OPEN, "Ada", false, "is registered on this server"},
		{AccountPolicy::REQUIRED, "Cid", false, ACCOUNTS_REQUIRED_REASON},
		{AccountPolicy::REQUIRED, "Ada", false, "is registered on this server"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.name) + (row.policy == AccountPolicy::OPEN ? " open" : " required"));
		m_server->setAccountPolicy(row.policy);
		// With refusals it hears why; a client that speaks nothing at all
		// just loses its session.
		Outcome told = play(row.name, std::nullopt, 0x7F000001, INIT_EXT_REFUSAL);
		EXPECT_EQ(told.admitted, row.admitted);
		EXPECT_NE(told.refusal.find(row.refusal), std::string::npos) << told.refusal;
		Outcome bare = play(row.name, std::nullopt, 0x7F000001, 0);
		EXPECT_EQ(bare.admitted, row.admitted);
		EXPECT_EQ(bare.refusal, "");
	}
	// Under REQUIRED a client with a password registers a new name.
	EXPECT_TRUE(play("Cid", "pw").admitted);
}

// Guesses at one name from many addresses, and at many names from one
// address, stop at the burst; time gives one more guess every so often,
// and a right password still gets in once the limit has passed.
TEST_F(AccountsOnSim, BruteForceStaysWithinTheLimit)
{
	ASSERT_TRUE(play("Ada", "pw").admitted);
	const int burst = (int)AccountGate::FAILURES_BURST;
	int wrong = 0, limited = 0;
	for (int i = 0; i < 3 * burst; i++) {
		Outcome o = play("Ada", "guess" + std::to_string(i), 0x0A000001 + i);
		EXPECT_FALSE(o.admitted);
		wrong += o.refusal == WRONG_PASSWORD_REASON;
		limited += o.refusal == "too many failed logins; try again later";
	}
	EXPECT_EQ(wrong, burst);
	EXPECT_EQ(limited, 2 * burst);
	EXPECT_TRUE(logHas("too many failed logins"));

	EXPECT_FALSE(play("Ada", "pw", 0x0B000001).admitted);

	m_server->step(1.0f / AccountGate::FAILURES_PER_S);
	EXPECT_EQ(play("Ada", "another guess", 0x0B000002).refusal, WRONG_PASSWORD_REASON);
	EXPECT_EQ(play("Ada", "one more", 0x0B000003).refusal, "too many failed logins; try again later");
	m_server->step(1.0f / AccountGate::FAILURES_PER_S);
	EXPECT_TRUE(play("Ada", "pw", 0x0B000004).admitted);

	// One address guessing at many names is stopped as soon: a name it
	// never tried is refused to it, registered or not.
	for (int i = 0; i <= burst; i++)
		ASSERT_TRUE(play("B" + std::to_string(i), "pw", 0x0D000001 + i).admitted);
	for (int i = 0; i < burst; i++)
		EXPECT_EQ(play("B" + std::to_string(i), "guess", 0x0C000001).refusal, WRONG_PASSWORD_REASON);
	EXPECT_EQ(play("B" + std::to_string(burst), "guess", 0x0C000001).refusal,
			"too many failed logins; try again later");
	EXPECT_EQ(play("Eve", "pw", 0x0C000001).refusal, "too many failed logins; try again later");
	// The refusals of one address are one line, then a count a minute.
	play("Eve", "pw", 0x0C000001);
	m_server->step(AccountGate::LIMIT_LOG_PERIOD_S);
	pass();
	EXPECT_TRUE(logHas("Server: 2 more logins from 12.0.0.1:"));
	EXPECT_TRUE(logHas(" refused for too many failed logins"));
}

// An exchange that stalls ends after its time; messages out of their place
// or of a wrong size end the session with one line on each side.
TEST_F(AccountsOnSim, StalledAndOddExchangesEnd)
{
	ASSERT_TRUE(play("Ada", "pw").admitted);
	auto stalled = std::make_unique<TestClient>(m_net.open(), m_address);
	stalled->init(SER_FMT_VER_HIGHEST, "Ada", [&] { pass(); }, INIT_EXT_REFUSAL | INIT_EXT_ACCOUNTS);
	ASSERT_TRUE(stalled->waitFor(TOCLIENT_ACCOUNT_SALT, nullptr, [&] { pass(); }));
	// Asking again changes nothing while the login goes on.
	stalled->send(makeInitToServer(SER_FMT_VER_HIGHEST, "Ada", INIT_EXT_REFUSAL | INIT_EXT_ACCOUNTS),
			0, false);
	m_server->step(AccountGate::EXCHANGE_TIMEOUT_S - 1);
	pass();
	EXPECT_FALSE(stalled->lost());
	m_server->step(1);
	ASSERT_TRUE(until([&] { return stalled->pump(), stalled->lost(); }));
	Message m;
	ASSERT_TRUE(stalled->takeQueued(TOCLIENT_REFUSED, &m));
	EXPECT_EQ(readRefused(m.bytes.data(), (u32)m.bytes.size()), "the login took too long");
	EXPECT_TRUE(logHas("refused: it took too long"));

	const struct
	{
		const char *name;
		std::vector<u8> message;
		const char *log;
	} rows[] = {
		{"a confirmation first", {0, TOSERVER_ACCOUNT_CONFIRM}, "out of its order"},
		{"a short share", {0, TOSERVER_ACCOUNT_SHARE, 4}, "its share is no point"},
		{"a share off the curve", [] {
			std::vector<u8> v(2 + pake::POINT_SIZE, 1);
			v[0] = 0;
			v[1] = TOSERVER_ACCOUNT_SHARE;
			v[2] = 4;
			return v;
		}(), "its share is no point"},
		{"a record for a registered name", {0, TOSERVER_ACCOUNT_REGISTER}, "out of its order"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		auto c = std::make_unique<TestClient>(m_net.open(), m_address);
		c->init(SER_FMT_VER_HIGHEST, "Ada", [&] { pass(); }, INIT_EXT_REFUSAL | INIT_EXT_ACCOUNTS);
		ASSERT_TRUE(c->waitFor(TOCLIENT_ACCOUNT_SALT, nullptr, [&] { pass(); }));
		SharedBuffer<u8> data((u32)row.message.size());
		memcpy(*data, row.message.data(), row.message.size());
		c->send(data, 0, true);
		ASSERT_TRUE(until([&] { return c->pump(), c->lost(); }));
		EXPECT_TRUE(c->takeQueued(TOCLIENT_REFUSED, &m));
		EXPECT_TRUE(logHas(row.log));
	}
	// Nor does a player that is in get anything from them.
	Outcome in = play("Bob", std::nullopt);
	ASSERT_TRUE(in.admitted);
	m_clients.back()->send(makeAccountConfirm(std::nullopt), 0, true);
	pass();
	EXPECT_FALSE(m_clients.back()->lost());
}

// The operator removes an account: whoever comes next registers the name
// with a password of its own.
TEST_F(AccountsOnSim, AnUnregisteredNameIsFreeAgain)
{
	ASSERT_TRUE(play("Ada", "old").admitted);
	std::string error;
	EXPECT_TRUE(m_server->unregister("Ada", error));
	EXPECT_FALSE(m_server->unregister("Ada", error));
	EXPECT_TRUE(error.empty());
	EXPECT_TRUE(play("Ada", "new").admitted);
	EXPECT_EQ(play("Ada", "old").refusal, WRONG_PASSWORD_REASON);
}

// A name that could not be written into the store, or a store that cannot
// be read, refuses rather than letting a name be taken.
TEST_F(AccountsOnSim, AnUnreadableStoreRefusesEveryone)
{
	m_server.reset();
	{
		std::ofstream f(m_dir / (std::string("map/") + ACCOUNTS_FILE_NAME), std::ios::binary);
		f << "this is no database, but it is long enough to look like a header of one....";
	}
	m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
	m_address = Address(0x7F000001, m_server->getPort());
	EXPECT_TRUE(logHas("could not be read"));
	EXPECT_EQ(play("Bob", std::nullopt, 0x7F000001, INIT_EXT_REFUSAL).refusal,
			"the server cannot read its accounts");
	EXPECT_FALSE(play("Bob", "pw").admitted);
}

// An operator's name proved by its password gives its rights from any
// address; the same name without a login only from this machine.
TEST_F(AccountsOnSim, AnOperatorLoggedInRunsCommandsFromAfar)
{
	m_server.reset();
	std::ofstream(m_dir / (std::string("map/") + OPERATOR_FILE_NAME)) << "ann\n";
	m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
	m_address = Address(0x7F000001, m_server->getPort());
	const u32 afar = 0x0A000001;
	ASSERT_TRUE(play("ann", std::nullopt, afar).admitted);
	m_clients.back()->send(makeChatToServer("/status"), 0, true);
	ASSERT_TRUE(until([&] {
		Message m;
		m_clients.back()->pump();
		while (m_clients.back()->takeQueued(TOCLIENT_CHAT, &m)) {
			std::optional<ChatMessage> line = readChatToClient(m.bytes.data(), (u32)m.bytes.size());
			if (line && line->text.find("Commands are for the server's operators") == 0)
				return true;
		}
		return false;
	}));
	EXPECT_TRUE(m_server->takeOperatorCommands().empty());
	m_server->kick("ann");
	pass();

	ASSERT_TRUE(play("ann", "pw", afar).admitted);
	m_clients.back()->send(makeChatToServer("/status"), 0, true);
	std::vector<Server::OperatorCommand> commands;
	ASSERT_TRUE(until([&] {
		for (Server::OperatorCommand &c : m_server->takeOperatorCommands())
			commands.push_back(c);
		return !commands.empty();
	}));
	EXPECT_EQ(commands[0].name, "ann");
	EXPECT_EQ(commands[0].line, "/status");
}

class AccountsClientTest : public ClientTest
{
protected:
	// Our client logs in with the password until it is in or refused.
	Client &logIn(const char *name, const std::string &password)
	{
		Client &c = newClient();
		c.getLocalPlayer()->updateName(name);
		c.setPassword(password, CHEAP);
		c.connect(Address(127, 0, 0, 1, m_server->getPort()));
		EXPECT_TRUE(eventually([&] {
			c.step(0.01f);
			return c.connectedAndInitialized() || c.getServerLoss();
		}));
		return c;
	}
};

TEST_F(AccountsClientTest, OurClientRegistersLogsInAndIsToldOfAWrongPassword)
{
	Client &first = logIn("Ada", "pw");
	EXPECT_TRUE(first.connectedAndInitialized());
	EXPECT_TRUE(first.loggedIn());
	Client &again = logIn("Ada", "pw");
	EXPECT_TRUE(again.loggedIn());
	Client &wrong = logIn("Ada", "s3cret-wr0ng");
	EXPECT_FALSE(wrong.connectedAndInitialized());
	EXPECT_EQ(wrong.describeLoss(), WRONG_PASSWORD_REASON);
	EXPECT_TRUE(m_client_log.contains("Client: login failed: wrong password"));
	EXPECT_TRUE(m_server_log.contains("refused: wrong password"));
	EXPECT_FALSE(m_client_log.contains("s3cret") || m_server_log.contains("s3cret"));
	// Without a password it is a base client, told that the name is taken.
	Client &bare = newClient();
	bare.getLocalPlayer()->updateName("Ada");
	bare.connect(Address(127, 0, 0, 1, m_server->getPort()));
	EXPECT_TRUE(eventually([&] { return bare.step(0.01f), bare.getServerLoss().has_value(); }));
	EXPECT_NE(bare.describeLoss().find("is registered on this server"), std::string::npos);
}

} // namespace
