// Our client with our server on loopback: chat both ways, the lines of
// who came and went, and the player list with round trips.

#include "testclientfixture.h"

namespace
{

class ClientChatTest : public ClientTest
{
protected:
	Client &joinedAs(const char *name)
	{
		Client &c = newClient();
		c.getLocalPlayer()->updateName(name);
		c.connect(Address(127, 0, 0, 1, m_server->getPort()));
		EXPECT_TRUE(eventually([&] {
			c.step(0.01f);
			return c.connectedAndInitialized();
		}));
		return c;
	}

	// Steps c until a line with the text has come; the lines until then
	// are added to *lines.
	bool waitForLine(Client &c, const std::string &text, std::vector<ChatMessage> *lines)
	{
		return eventually([&] {
			c.step(0.01f);
			for (ChatMessage &line : c.takeChatLines())
				lines->push_back(std::move(line));
			return std::any_of(lines->begin(), lines->end(),
					[&](const ChatMessage &line) { return line.text == text; });
		});
	}

	static std::vector<std::string> names(const std::vector<PlayerListRecord> &list)
	{
		std::vector<std::string> n;
		for (const PlayerListRecord &r : list)
			n.push_back(r.name);
		return n;
	}
};

TEST_F(ClientChatTest, PlayersTalkAndSeeWhoIsThere)
{
	Client &alice = joinedAs("alice");
	Client &bob = joinedAs("bob");
	EXPECT_TRUE(alice.canChat());
	// The newcomer's list goes out within half a second of server time.
	m_server->step(0.5f);
	ASSERT_TRUE(eventually([&] {
		bob.step(0.01f);
		return names(bob.getPlayerList()) == std::vector<std::string>{"alice", "bob"};
	}));
	for (const PlayerListRecord &r : bob.getPlayerList())
		EXPECT_LT(r.rtt_ms, 1000) << r.name;

	ASSERT_TRUE(alice.sendChat("hello bob"));
	std::vector<ChatMessage> heard;
	ASSERT_TRUE(waitForLine(bob, "hello bob", &heard));
	EXPECT_EQ(heard.back().kind, CHAT_MESSAGE);
	EXPECT_EQ(heard.back().name, "alice");
	EXPECT_EQ(heard.front().text, "bob joined");

	// Alice quits; bob hears of it and his list follows with no server
	// time passing.
	m_clients.erase(m_clients.begin());
	heard.clear();
	ASSERT_TRUE(waitForLine(bob, "alice left", &heard));
	EXPECT_EQ(heard.size(), 1u);
	EXPECT_EQ(heard[0].kind, CHAT_LEFT);
	ASSERT_TRUE(eventually([&] {
		bob.step(0.01f);
		return names(bob.getPlayerList()) == std::vector<std::string>{"bob"};
	}));
}

// A kicked, a banned and a stopped player each read why, not only that the
// session ended.
TEST_F(ClientChatTest, TheServerSaysWhyItEndsASession)
{
	Client &alice = joinedAs("alice");
	ASSERT_EQ(m_server->kick("alice", "kicked by the server's operator: griefing"), 1u);
	ASSERT_TRUE(eventually([&] {
		alice.step(0.01f);
		return alice.getServerLoss().has_value();
	}));
	EXPECT_EQ(alice.describeLoss(), "kicked by the server's operator: griefing");

	ASSERT_FALSE(m_server->ban("bob").error);
	Client &bob = newClient();
	bob.getLocalPlayer()->updateName("bob");
	bob.connect(Address(127, 0, 0, 1, m_server->getPort()));
	ASSERT_TRUE(eventually([&] {
		bob.step(0.01f);
		return bob.getServerLoss().has_value();
	}));
	EXPECT_FALSE(bob.connectedAndInitialized());
	EXPECT_EQ(bob.describeLoss(), "the name \"bob\" is banned on this server");

	Client &carol = joinedAs("carol");
	m_server->close();
	ASSERT_TRUE(eventually([&] {
		carol.step(0.01f);
		return carol.getServerLoss().has_value();
	}));
	EXPECT_EQ(carol.describeLoss(), SERVER_STOPPED_REASON);
}

} // namespace
