// The operator's console: the command table, the reader of its input, and
// its commands run against a real server on loopback.

#include "console.h"

#include "testlogin.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

// Each row is compared whole: a good line gives a command and its arguments with an empty error, a
// bad one gives the usage or unknown-command text and neither command nor arguments, and a blank
// line gives none of the three. Blanks are trimmed at the ends but kept inside free text, so "/say
// a  b " yields the one argument "a  b". Command names match by exact case.
TEST(ConsoleLine, ParsesCommandsAndRefusesBadUsage)
{
	using C = ConsoleCommandId;
	struct Case
	{
		const char *line;
		std::optional<C> command;
		std::vector<std::string> args;
		const char *error; // "" for none
	} cases[] = {
		{"", std::nullopt, {}, ""},
		{"  \t ", std::nullopt, {}, ""},
		{"hello", C::SAY, {"hello"}, ""},
		{"  hi  there ", C::SAY, {"hi  there"}, ""},
		{"/say  a  b ", C::SAY, {"a  b"}, ""},
		{"/say", std::nullopt, {}, "Usage: /say TEXT"},
		{"/say   ", std::nullopt, {}, "Usage: /say TEXT"},
		{"/list", C::LIST, {}, ""},
		{"/stop\t", C::STOP, {}, ""},
		{"/list all", std::nullopt, {}, "Usage: /list"},
		{"/kick", std::nullopt, {}, "Usage: /kick NAME [reason]"},
		{"/kick bob", C::KICK, {"bob"}, ""},
		{"/kick bob  being rude ", C::KICK, {"bob", "being rude"}, ""},
		{"/ban bob", C::BAN, {"bob"}, ""},
		{"/ban bob now", std::nullopt, {}, "Usage: /ban NAME"},
		{"/unban", std::nullopt, {}, "Usage: /unban NAME"},
		{"/unban bob", C::UNBAN, {"bob"}, ""},
		{"/bans", C::BANS, {}, ""},
		{"/accounts", C::ACCOUNTS, {}, ""},
		{"/unregister", std::nullopt, {}, "Usage: /unregister NAME"},
		{"/unregister bob", C::UNREGISTER, {"bob"}, ""},
		{"/save", C::SAVE, {}, ""},
		{"/status", C::STATUS, {}, ""},
		{"/help", C::HELP, {}, ""},
		{"/bogus x", std::nullopt, {}, "Unknown command /bogus; /help lists the commands"},
		{"/", std::nullopt, {}, "Unknown command /; /help lists the commands"},
		{"/LIST", std::nullopt, {}, "Unknown command /LIST; /help lists the commands"},
	};
	for (const Case &c : cases) {
		ConsoleLine parsed = parseConsoleLine(c.line);
		EXPECT_EQ(parsed.command, c.command) << c.line;
		EXPECT_EQ(parsed.args, c.args) << c.line;
		EXPECT_EQ(parsed.error, c.error) << c.line;
	}
}

TEST(ConsoleInput, ReadsLinesUntilTheInputEnds)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ConsoleInput input(fds[0]);
	// A pipe counts as interactive although it is no terminal; the next test shows that /dev/null
	// does not.
	EXPECT_TRUE(ConsoleInput::isInteractive(fds[0]));
	input.Start();
	const std::string long_line(ConsoleInput::CONSOLE_LINE_MAX + 500, 'x');
	const std::string text = "a\r\n\n/list\n" + long_line + "\nlast";
	ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size());
	// Closing the only writing end gives the reader its end of input; while it stays open the
	// thread would go on waiting for more.
	close(fds[1]);
	// Only once the thread has ended does an empty answer from takeLine mean that no further line
	// will come.
	ASSERT_TRUE(eventually([&] { return !input.IsRunning(); }));
	std::vector<std::string> lines;
	while (std::optional<std::string> line = input.takeLine())
		lines.push_back(*line);
	// The carriage return is dropped, the empty line is kept, the long line is cut at the limit
	// with its rest thrown away rather than read as another line, and the unfinished last line
	// still counts.
	std::vector<std::string> expected = {"a", "", "/list",
			long_line.substr(0, ConsoleInput::CONSOLE_LINE_MAX), "last"};
	EXPECT_EQ(lines, expected);
	close(fds[0]);
}

TEST(ConsoleInput, StopsWhileNobodyWrites)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	{
		ConsoleInput input(fds[0]);
		input.Start();
		// The destructor stops it with the writing end still open.
	}
	close(fds[0]);
	close(fds[1]);
	int null_fd = open("/dev/null", O_RDONLY);
	EXPECT_FALSE(ConsoleInput::isInteractive(null_fd));
	close(null_fd);
}

namespace
{

// Runs console commands in the test's own thread against the fixture's server, with the answers
// collected in m_out.
class ConsoleTest : public ServerTest
{
protected:
	// Runs the line and returns what the console answered to it.
	std::string run(const std::string &line)
	{
		// The stream keeps all earlier output, so its length before the command marks where this
		// answer begins.
		size_t from = m_out.str().size();
		m_console->run(line);
		return m_out.str().substr(from);
	}
	std::vector<std::string> playerNames()
	{
		std::vector<std::string> names;
		for (const PlayerInfo &info : m_server->getPlayerInfo())
			names.push_back(info.name);
		// Sorted, so that a comparison does not depend on the order in which the server lists its
		// players.
		std::sort(names.begin(), names.end());
		return names;
	}
	// Waits, because players come and go in the server's own time. The names must be passed in
	// sorted order, as playerNames returns them.
	bool playersAre(std::vector<std::string> names)
	{
		return eventually([&] { return playerNames() == names; });
	}
	// A client that asks to play as `name` and is sent away without an
	// answer, or (refused false) is let in.
	bool refused(const char *name)
	{
		TestClient client(m_port);
		client.init(SER_FMT_VER_HIGHEST, name);
		// The wait ends at whichever comes first, the loss of the connection or the server's
		// TOCLIENT_INIT; lost() then tells below which of the two it was.
		bool lost = eventually([&] {
			client.pump();
			return client.lost() || client.takeQueued(TOCLIENT_INIT, nullptr);
		});
		// A client of the base protocol is never told why in a command it
		// does not know.
		return lost && client.lost() && !client.takeQueued(TOCLIENT_INIT, nullptr) &&
				!client.takeQueued(TOCLIENT_REFUSED, nullptr);
	}
	void restartServer()
	{
		// The console was built on a reference to the server, so it has to go first.
		m_console.reset();
		// The world is let go before it is opened again.
		m_server.reset();
		// With this line alone the new server would be constructed while the old one still held
		// the world, since the argument is evaluated before reset deletes the old object.
		m_server.reset(new Server(m_dir / "map"));
		m_server->start(0);
		// Port 0 lets the system choose, so the port may differ after each restart and clients
		// made later need the new one.
		m_port = m_server->getPort();
		m_console = std::make_unique<Console>(*m_server, m_out);
	}

	void SetUp() override
	{
		ServerTest::SetUp();
		m_console = std::make_unique<Console>(*m_server, m_out);
	}
	void TearDown() override
	{
		// The console refers to the server, so it goes before the base fixture cleans up.
		m_console.reset();
		ServerTest::TearDown();
	}

	// Declared before m_console, and therefore destroyed after the console that writes to it.
	std::ostringstream m_out;
	std::unique_ptr<Console> m_console;
};

} // namespace

TEST_F(ConsoleTest, KickEndsTheSessionOfThatPlayerOnly)
{
	auto bob = joinedClient("bob");
	auto ann = joinedClient("ann");
	ASSERT_TRUE(playersAre({"ann", "bob"}));
	std::string listed = run("/list");
	EXPECT_NE(listed.find("2 players online"), std::string::npos) << listed;
	EXPECT_NE(listed.find("\"bob\""), std::string::npos) << listed;

	EXPECT_NE(run("/kick bob spamming").find("Kicked \"bob\" (1 sessions): spamming"),
			std::string::npos);
	// The client learns of the lost connection only by pumping, so each try pumps first.
	EXPECT_TRUE(eventually([&] {
		bob->pump();
		return bob->lost();
	}));
	EXPECT_TRUE(playersAre({"ann"}));
	EXPECT_TRUE(m_log.contains("(sent away)"));
	// One pump lets ann notice a disconnect, if the kick had reached her session too.
	ann->pump();
	EXPECT_FALSE(ann->lost());

	EXPECT_NE(run("/kick bob").find("No player is called \"bob\""), std::string::npos);
}

TEST_F(ConsoleTest, BannedNameIsRefusedAtInitAlsoAfterARestart)
{
	auto bob = joinedClient("bob");
	ASSERT_TRUE(playersAre({"bob"}));
	EXPECT_NE(run("/ban bob").find("Banned \"bob\"; kicked 1 sessions"), std::string::npos);
	// Waits until bob's session is gone, so that the refusal below concerns the ban and not a
	// player who is still online.
	EXPECT_TRUE(playersAre({}));
	EXPECT_TRUE(refused("bob"));
	EXPECT_TRUE(m_log.contains("the name \"bob\" is banned"));
	// Bans compare names by exact case, so "Bob" may still join.
	EXPECT_FALSE(refused("Bob"));
	EXPECT_NE(run("/ban bob").find("\"bob\" is banned already"), std::string::npos);
	EXPECT_NE(run("/ban 01234567890123456789").find("cannot be a player's name"),
			std::string::npos);

	restartServer();
	// The new server knows the ban without being told, so it was kept with the world and not just
	// in memory.
	EXPECT_NE(run("/bans").find("1 names banned: \"bob\""), std::string::npos);
	EXPECT_TRUE(refused("bob"));
	EXPECT_NE(run("/unban bob").find("Lifted the ban of \"bob\""), std::string::npos);
	EXPECT_FALSE(refused("bob"));
	EXPECT_NE(run("/unban bob").find("\"bob\" is not banned"), std::string::npos);
}

// The texts of the chat lines that reach c until one holds `part`; `tick`
// runs between receives.
std::vector<std::string> linesUntil(TestClient &c, const std::string &part,
		const std::function<void()> &tick)
{
	// Gathers the lines of all tries, so the caller can also check what came before the awaited
	// one.
	std::vector<std::string> texts;
	EXPECT_TRUE(eventually([&] {
		tick();
		c.pump();
		Message m;
		while (c.takeQueued(TOCLIENT_CHAT, &m)) {
			// A line that cannot be parsed is recorded as a marker instead of dropped, so it shows
			// up in the failure message.
			std::optional<ChatMessage> line = readChatToClient(m.bytes.data(), (u32)m.bytes.size());
			texts.push_back(line ? line->text : "(unreadable)");
		}
		return std::any_of(texts.begin(), texts.end(),
				[&](const std::string &text) { return text.find(part) != std::string::npos; });
	})) << "no line with \"" << part << "\" in " << testing::PrintToString(texts);
	return texts;
}

TEST_F(ConsoleTest, OperatorsRunCommandsFromChatAndOthersAreToldNo)
{
	// Written before the restart, so that the file is in place when the new server starts; only
	// ann is named in it.
	std::ofstream(m_dir / "map" + "/" + OPERATOR_FILE_NAME) << "ann\n";
	restartServer();
	auto ann = joinedClient("ann", INIT_EXTENSIONS_SPOKEN);
	auto bob = joinedClient("bob", INIT_EXTENSIONS_SPOKEN);
	ASSERT_TRUE(playersAre({"ann", "bob"}));
	// Chat commands are carried out here in the test's thread, so every wait for an answer must
	// keep calling this.
	const auto run_commands = [&] { m_console->runOperatorCommands(); };

	bob->send(makeChatToServer("/stop"), 0, true);
	// Waiting for the refusal first proves that the command was handled; otherwise the check below
	// could pass merely because it came too early.
	linesUntil(*bob, "Commands are for the server's operators", run_commands);
	EXPECT_FALSE(m_console->stopRequested());

	ann->send(makeChatToServer("/kick bob"), 0, true);
	std::vector<std::string> answers = linesUntil(*ann, "Kicked \"bob\"", run_commands);
	EXPECT_TRUE(eventually([&] {
		bob->pump();
		return bob->lost();
	}));
	EXPECT_NE(m_out.str().find("Operator \"ann\" runs: /kick bob"), std::string::npos);
	// The answer went to the operator, not to the console.
	EXPECT_EQ(m_out.str().find("Kicked"), std::string::npos);
	// Nobody else heard the command.
	for (const std::string &text : answers)
		EXPECT_EQ(text.find("/kick"), std::string::npos) << text;

	ann->send(makeChatToServer("/stop"), 0, true);
	EXPECT_TRUE(eventually([&] {
		run_commands();
		return m_console->stopRequested();
	}));
}

TEST_F(ConsoleTest, AccountsAreListedAndRemoved)
{
	EXPECT_NE(run("/accounts").find("0 names registered"), std::string::npos);
	// bob registers with a password: his login's first run.
	TestClient bob(m_port);
	// The login must succeed before the listing, since it is what creates the account.
	ASSERT_TRUE(testutil::log_in(bob, "bob", "pw"));

	EXPECT_NE(run("/accounts").find("1 names registered: \"bob\""), std::string::npos);
	EXPECT_NE(run("/unregister bob").find("Removed the account of \"bob\""), std::string::npos);
	EXPECT_NE(run("/unregister bob").find("\"bob\" has no account"), std::string::npos);
	EXPECT_NE(run("/accounts").find("0 names registered"), std::string::npos);
	// Free again: a client without a password plays as bob.
	EXPECT_FALSE(refused("bob"));
}

TEST_F(ConsoleTest, SaveReportsTheBlocksWrittenAndStatusTheState)
{
	auto client = joinedClient("builder");
	client->send(makeAddNode(TOSERVER_ADDNODE, v3s16(5, 3, -7), MapNode(MATERIAL_LIGHT), 1), 0,
			true);
	// The server's answer shows that the edit has been applied, so the count of unsaved blocks can
	// be read without a race.
	ASSERT_TRUE(client->waitFor(TOCLIENT_ADDNODE));
	ASSERT_GT(m_server->getUnsavedBlockCount(), 0u);

	// The save's report comes once the server thread has saved.
	auto saved = [&] {
		return eventually([&] {
			m_console->step(0.1f);
			return m_out.str().find("Saved: ") != std::string::npos;
		});
	};
	EXPECT_NE(run("/save").find("Saving..."), std::string::npos);
	// No step runs between the two commands, so the first save has not been reported yet and the
	// second is turned down.
	EXPECT_NE(run("/save").find("A save is under way already"), std::string::npos);
	ASSERT_TRUE(saved()) << m_out.str();
	EXPECT_EQ(m_out.str().find("Saved: 0 blocks"), std::string::npos) << m_out.str();
	EXPECT_EQ(m_server->getUnsavedBlockCount(), 0u);

	// Empties the output, as saved() would otherwise find the first save's report and return at
	// once.
	m_out.str("");
	// Nothing has changed since the first save, so this one has no block to write.
	run("/save");
	ASSERT_TRUE(saved());
	EXPECT_NE(m_out.str().find("Saved: 0 blocks written"), std::string::npos) << m_out.str();

	std::string status = run("/status");
	EXPECT_NE(status.find("1 players"), std::string::npos) << status;
	EXPECT_NE(status.find("MB resident"), std::string::npos) << status;
	EXPECT_NE(status.find("0 blocks unsaved"), std::string::npos) << status;
}

TEST_F(ConsoleTest, BlocksPerSecondFollowTheBlocksSent)
{
	auto client = joinedClient("walker");
	// Four different blocks, x from 0 to 3, so each request asks for one not sent before.
	for (s16 x = 0; x < 4; x++)
		client->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(x, 0, 0)), 1, true);
	// All four must have arrived before the console's clock is stepped, or the rate would be
	// worked out from fewer.
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(client->waitFor(TOCLIENT_BLOCKDATA));
	EXPECT_EQ(m_server->getBlocksSent(), 4u);
	// Four blocks within two seconds of uptime.
	m_console->step(1.0f);
	// The steps add up to 1.0 + 1.0 = 2 seconds, and 4 blocks / 2 s gives the 2.0 expected below.
	m_console->step(1.0f);
	EXPECT_NE(run("/status").find("2.0 blocks/s sent"), std::string::npos) << m_out.str();
}
