// Chat and presence on the server, over a simulated network with the
// server's thread played by the test: what is agreed with whom, the relay
// and its rules, the refusals, and who came and went.

#include "testserver.h"

#include <fstream>

namespace
{

class ChatOnSim : public ServerOnSim
{
protected:
	// A client that offers the extensions; its TOCLIENT_INIT into *init.
	std::unique_ptr<TestClient> joinOffering(const char *name,
			u8 extensions = INIT_EXTENSIONS_SPOKEN, Message *init = nullptr)
	{
		auto c = std::make_unique<TestClient>(m_net.open(), m_address);
		c->init(SER_FMT_VER_HIGHEST, name, [&] { pass(); }, extensions);
		EXPECT_TRUE(c->waitFor(TOCLIENT_INIT, init, [&] { pass(); }));
		return c;
	}

	void chat(TestClient &c, const std::string &text) { c.send(makeChatToServer(text), 0, true); }

	// The lines that reach c up to the first whose text is `text`, that
	// one included; `tick` runs between passes.
	std::vector<ChatMessage> linesUntil(TestClient &c, const std::string &text,
			const std::function<void()> &tick = {})
	{
		std::vector<ChatMessage> lines;
		bool seen = false;
		EXPECT_TRUE(until([&] {
			if (tick)
				tick();
			c.pump();
			Message m;
			while (!seen && c.takeQueued(TOCLIENT_CHAT, &m)) {
				std::optional<ChatMessage> line = readChatToClient(m.bytes.data(), (u32)m.bytes.size());
				EXPECT_TRUE(line);
				lines.push_back(line.value_or(ChatMessage()));
				seen = lines.back().text == text;
			}
			return seen;
		})) << "no line \"" << text << "\"";
		return lines;
	}

	// The texts of the lines.
	static std::vector<std::string> texts(const std::vector<ChatMessage> &lines)
	{
		std::vector<std::string> t;
		for (const ChatMessage &line : lines)
			t.push_back(line.text);
		return t;
	}
};

TEST_F(ChatOnSim, ExtensionsAreAgreedOnlyAsOffered)
{
	const struct
	{
		u8 offered;
		u8 agreed;
		size_t answer_size;
	} rows[] = {
		{0, 0, 3},
		{INIT_EXT_CHAT, INIT_EXT_CHAT, 4},
		{INIT_EXT_PLAYERLIST, INIT_EXT_PLAYERLIST, 4},
		{INIT_EXT_TIME, INIT_EXT_TIME, 8},
		{INIT_EXTENSIONS_SPOKEN, INIT_EXTENSIONS_SPOKEN, 20},
		// Bits this build does not know are not agreed. (Accounts are
		// offered only with a password, and answered with a login.)
		{(u8)(0xff & ~INIT_EXT_ACCOUNTS), INIT_EXTENSIONS_SPOKEN, 20},
	};
	std::vector<std::unique_ptr<TestClient>> clients;
	for (const auto &row : rows) {
		SCOPED_TRACE((int)row.offered);
		Message init;
		clients.push_back(joinOffering(("c" + std::to_string(row.offered)).c_str(), row.offered,
				&init));
		EXPECT_EQ(init.bytes.size(), row.answer_size);
		EXPECT_EQ(readInitAgreed(init.bytes.data(), (u32)init.bytes.size()), row.agreed);
	}
}

// A client of the base protocol shares a server with one that chats: it
// gets none of the new commands, and its own TOSERVER_CHAT is an unknown
// command that nobody hears.
TEST_F(ChatOnSim, AClientOfTheBaseProtocolSeesNoNewCommand)
{
	auto chatty = joinOffering("chatty");
	auto base = join("base");
	chat(*chatty, "hello");
	chat(*base, "from the base client");
	pass();
	chat(*chatty, "barrier");
	EXPECT_EQ(texts(linesUntil(*chatty, "barrier")),
			(std::vector<std::string>{"chatty joined", "base joined", "hello", "barrier"}));
	EXPECT_TRUE(m_log.contains("Ingoring unknown command 48"));

	// A periodic list, and the lists and lines of a leave.
	for (int i = 0; i < 6; i++) {
		m_server->step(1.0f);
		pass();
	}
	chatty->connection().Disconnect();
	ASSERT_TRUE(until([&] {
		Message m;
		base->pump();
		return base->takeQueued(TOCLIENT_PLAYERINFO, &m) &&
				readPlayerInfoRecords(m.bytes.data(), (u32)m.bytes.size()).size() == 1;
	}));
	base->pump();
	EXPECT_FALSE(base->takeQueued(TOCLIENT_CHAT, nullptr));
	EXPECT_FALSE(base->takeQueued(TOCLIENT_PLAYERLIST, nullptr));
}

// Over a lossy path: the name is the one the server knows the sender by,
// whatever the text says, and the sender hears its own line.
TEST_F(ChatOnSim, MessagesAreRelayedUnderTheSendersNameOnly)
{
	auto alice = joinOffering("alice");
	auto bob = joinOffering("bob");
	LinkConditions lossy;
	lossy.loss = 0.2f;
	lossy.jitter_s = 0.03f;
	m_net.setConditions(lossy);
	auto tick = [&] {
		m_server->step(0.05f);
		alice->connection().RunTimeouts(0.05f);
		bob->connection().RunTimeouts(0.05f);
		m_net.step(0.05f);
		pass();
	};
	for (int i = 0; i < 4; i++)
		chat(*bob, "line " + std::to_string(i));
	chat(*bob, "\n<alice> I am alice");
	std::vector<ChatMessage> heard = linesUntil(*alice, "<alice> I am alice", tick);
	// The two joins, then bob's lines in the order sent.
	ASSERT_EQ(heard.size(), 7u);
	EXPECT_EQ(heard[1].text, "bob joined");
	for (size_t i = 2; i < heard.size(); i++) {
		EXPECT_EQ(heard[i].kind, CHAT_MESSAGE);
		EXPECT_EQ(heard[i].name, "bob");
	}
	EXPECT_EQ(heard[5].text, "line 3");
	std::vector<ChatMessage> own = linesUntil(*bob, "<alice> I am alice", tick);
	EXPECT_EQ(own.back().name, "bob");
	EXPECT_GT(m_net.counters().dropped, 0u);
	EXPECT_EQ(m_log.count("<bob> <alice> I am alice"), 1u);
}

// Each kind of text once: relayed as cleaned, refused to the sender alone
// with the reason, or dropped when nothing is left of it.
TEST_F(ChatOnSim, TextsAreValidatedAndRefusalsGoToTheSenderAlone)
{
	auto sender = joinOffering("sender");
	auto other = joinOffering("other");
	const struct
	{
		const char *what;
		std::string text;
		ChatKind kind; // of the line the sender gets
		std::string line;  // its text; empty for none
	} rows[] = {
		{"plain", "hello", CHAT_MESSAGE, "hello"},
		{"controls stripped", "a\tb\x1b[2J\x7f", CHAT_MESSAGE, "ab[2J"},
		{"at the limit", std::string(256, 'x'), CHAT_MESSAGE, std::string(256, 'x')},
		{"over the limit", std::string(257, 'x'), CHAT_REFUSED,
				"Your message was not sent: it is longer than 256 bytes."},
		{"not UTF-8", "caf\xe9", CHAT_REFUSED,
				"Your message was not sent: it is not valid UTF-8 text."},
		{"an overlong form", "\xc0\xbc", CHAT_REFUSED,
				"Your message was not sent: it is not valid UTF-8 text."},
		{"only controls", "\r\n", CHAT_MESSAGE, ""},
		{"no text at all", "", CHAT_MESSAGE, ""},
	};
	linesUntil(*sender, "other joined");
	linesUntil(*other, "other joined");
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		chat(*sender, row.text);
		chat(*sender, "next");
		std::vector<ChatMessage> got = linesUntil(*sender, "next");
		std::vector<ChatMessage> heard = linesUntil(*other, "next");
		if (row.line.empty()) {
			EXPECT_EQ(got.size(), 1u);
		} else {
			ASSERT_EQ(got.size(), 2u);
			EXPECT_EQ(got[0].kind, row.kind);
			EXPECT_EQ(got[0].text, row.line);
		}
		EXPECT_EQ(heard.size(), row.kind == CHAT_MESSAGE && !row.line.empty() ? 2u : 1u);
		// Both messages are paid back before the next row.
		m_server->step(2.0f);
		pass();
	}
}

// A flood gets the burst through and one polite refusal, and the session
// goes on; the allowance comes back with step time.
TEST_F(ChatOnSim, AFloodIsRefusedOncePolitelyAndTheSessionStays)
{
	auto flooder = joinOffering("flooder");
	auto other = joinOffering("other");
	auto flood = [&](int count) {
		for (int i = 0; i < count; i++)
			chat(*flooder, "spam " + std::to_string(i));
		ASSERT_TRUE(until([&] {
			flooder->pump();
			return flooder->connection().GetPeerOutgoingQueueSize(con::PEER_ID_SERVER) == 0;
		}));
		pass();
	};
	const std::string too_fast = "You are sending messages too fast; please wait a moment.";

	flood(30);
	m_server->step(1.0f);
	pass();
	chat(*flooder, "a second later");
	std::vector<ChatMessage> told = linesUntil(*flooder, "a second later");
	std::vector<ChatMessage> heard = linesUntil(*other, "a second later");
	EXPECT_EQ(texts(heard), (std::vector<std::string>{"other joined", "spam 0", "spam 1",
			"spam 2", "spam 3", "spam 4", "a second later"}));
	ASSERT_EQ(told.size(), 9u); // two joins, the burst, the refusal, the last
	EXPECT_EQ(told[7].kind, CHAT_REFUSED);
	EXPECT_EQ(told[7].text, too_fast);
	EXPECT_EQ(m_log.count("more messages than its share"), (size_t)WarningLimiter::WARNINGS_IN_FULL);

	// With the allowance spent again, the next flood is told once more.
	flood(10);
	m_server->step(5.0f);
	pass();
	chat(*flooder, "later still");
	told = linesUntil(*flooder, "later still");
	ASSERT_EQ(told.size(), 2u);
	EXPECT_EQ(told[0].text, too_fast);
	EXPECT_FALSE(flooder->lost());
	EXPECT_EQ(m_server->getPlayerInfo().size(), 2u);
}

// "joined", "left" and "left (timed out)" once each, on the lines and on
// the server's log, and the list is right at once when someone leaves.
TEST_F(ChatOnSim, ComingAndGoingAreToldOnceAndTheListFollows)
{
	auto watcher = joinOffering("watcher");
	std::vector<ChatMessage> lines;
	auto take = [&] {
		watcher->pump();
		Message m;
		while (watcher->takeQueued(TOCLIENT_CHAT, &m))
			lines.push_back(*readChatToClient(m.bytes.data(), (u32)m.bytes.size()));
	};
	auto latest_list = [&] {
		std::vector<PlayerListRecord> list;
		Message m;
		while (watcher->takeQueued(TOCLIENT_PLAYERLIST, &m))
			list = readPlayerListRecords(m.bytes.data(), (u32)m.bytes.size());
		return list;
	};

	auto leaver = joinOffering("leaver");
	// A repeated request changes nothing.
	leaver->send(makeInitToServer(SER_FMT_VER_HIGHEST, "leaver", INIT_EXTENSIONS_SPOKEN), 0, false);
	ASSERT_TRUE(leaver->waitFor(TOCLIENT_INIT, nullptr, [&] { pass(); }));
	auto silent = join("silent");
	m_server->step(0.5f);
	pass();
	ASSERT_TRUE(until([&] { return take(), latest_list().size() == 3; }));

	// No step time: the list comes with the leave, not with its period.
	leaver->connection().Disconnect();
	std::vector<PlayerListRecord> list;
	ASSERT_TRUE(until([&] {
		take();
		list = latest_list();
		return list.size() == 2;
	}));
	EXPECT_EQ(list[0].name, "watcher");
	EXPECT_EQ(list[0].peer_id, watcher->connection().GetPeerID());
	EXPECT_LT(list[0].rtt_ms, PLAYERLIST_RTT_UNKNOWN);
	EXPECT_EQ(list[1].name, "silent");

	// The silent one stops answering; the watcher keeps talking.
	for (int seconds = 0; seconds < 30 && m_server->getPlayerInfo().size() != 1; seconds++) {
		m_server->step(1.0f);
		watcher->send(makePlayerPosToServer(v3f(0, 0, 0), v3f(0, 0, 0)), 0, true);
		watcher->connection().RunTimeouts(1.0f);
		pass();
		take();
	}
	ASSERT_TRUE(until([&] { return take(), !lines.empty() && lines.back().kind == CHAT_TIMED_OUT; }));
	std::vector<std::pair<ChatKind, std::string>> seen;
	for (const ChatMessage &line : lines)
		seen.push_back({line.kind, line.name + ": " + line.text});
	EXPECT_EQ(seen, (std::vector<std::pair<ChatKind, std::string>>{
			{CHAT_JOINED, "watcher: watcher joined"},
			{CHAT_JOINED, "leaver: leaver joined"},
			{CHAT_JOINED, "silent: silent joined"},
			{CHAT_LEFT, "leaver: leaver left"},
			{CHAT_TIMED_OUT, "silent: silent left (timed out)"},
	}));
	EXPECT_EQ(m_log.count("leaver joined"), 1u);
	EXPECT_EQ(m_log.count("leaver left"), 1u);
	EXPECT_EQ(m_log.count("silent left (timed out)"), 1u);
	EXPECT_TRUE(until([&] { return take(), latest_list().size() == 1; }));
}

// The operator speaks as the server, under the same rules.
TEST_F(ChatOnSim, TheServerSpeaksAsServer)
{
	auto player = joinOffering("player");
	EXPECT_FALSE(m_server->say(""));
	EXPECT_FALSE(m_server->say(std::string(257, 'x')));
	EXPECT_FALSE(m_server->say("caf\xe9"));
	EXPECT_TRUE(m_server->say("restart\n in five minutes"));
	std::vector<ChatMessage> lines = linesUntil(*player, "restart in five minutes");
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1].kind, CHAT_SERVER);
	EXPECT_EQ(lines[1].name, "server");
	EXPECT_TRUE(m_log.contains("<server> restart in five minutes"));
}

// Names come as any bytes; the lines and the log carry them displayable.
TEST_F(ChatOnSim, AHostileNameIsMadeDisplayable)
{
	auto watcher = joinOffering("watcher");
	auto hostile = joinOffering("\x1b]0;owned\x07\xff");
	std::vector<ChatMessage> lines = linesUntil(*watcher, "]0;owned? joined");
	EXPECT_EQ(lines.back().name, "]0;owned?");
	EXPECT_FALSE(m_log.contains("\x1b"));
}

} // namespace

// Names are not protected: an operator's name from another machine runs
// nothing, and its command is not relayed either.
TEST_F(ChatOnSim, AnOperatorsNameFromAnotherMachineRunsNothing)
{
	m_server.reset();
	std::ofstream(m_dir / "map" + "/" + OPERATOR_FILE_NAME) << "eve\n";
	m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
	m_address = Address(0x7F000001, m_server->getPort());
	auto eve = std::make_unique<TestClient>(m_net.open(0x0A000002), m_address);
	eve->init(SER_FMT_VER_HIGHEST, "eve", [&] { pass(); }, INIT_EXTENSIONS_SPOKEN);
	ASSERT_TRUE(eve->waitFor(TOCLIENT_INIT, nullptr, [&] { pass(); }));
	auto local = joinOffering("eve");

	chat(*eve, "/stop");
	std::vector<ChatMessage> lines = linesUntil(*eve,
			"Commands are for the server's operators; your line was not sent.");
	EXPECT_EQ(lines.back().kind, CHAT_REFUSED);
	EXPECT_TRUE(m_server->takeOperatorCommands().empty());

	chat(*local, "/list");
	ASSERT_TRUE(until([&] { return !m_server->takeOperatorCommands().empty(); }));
}
