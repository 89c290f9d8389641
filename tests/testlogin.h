#pragma once
// A login over a test client with the game's own client half of the
// password exchange, for tests that need a registered name or a logged-in
// player. Cheap derivations: these tests are about what comes after.

#include "accounts.h"
#include "testclient.h"

#include <string>

namespace testutil
{

// Asks to play as name, offering extensions and accounts, and runs the
// exchange with password; whether the server let the client in. `tick`
// runs between receives.
inline bool log_in(TestClient &c, const std::string &name, const std::string &password,
		const std::function<void()> &tick = {}, u8 extensions = 0)
{
	AccountLogin login(name, password, {1, 64});
	c.init(SER_FMT_VER_HIGHEST, name.c_str(), tick, extensions | INIT_EXT_ACCOUNTS);
	Message m;
	if (!c.waitFor(TOCLIENT_ACCOUNT_SALT, &m, tick))
		return false;
	for (const SharedBuffer<u8> &reply : login.onSalt(m.bytes.data(), (u32)m.bytes.size()).send)
		c.send(reply, 0, true);
	if (!c.waitFor(TOCLIENT_ACCOUNT_SHARE, &m, tick))
		return false;
	for (const SharedBuffer<u8> &reply : login.onShare(m.bytes.data(), (u32)m.bytes.size()).send)
		c.send(reply, 0, true);
	return c.waitFor(TOCLIENT_INIT, nullptr, tick);
}

} // namespace testutil
