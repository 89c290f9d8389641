// Feeds arbitrary messages to the server's side of the password exchange,
// for a name with an account and for one without. Nothing may crash or
// read out of bounds, and no message sequence lets the peer in: that
// would need the password, which the input cannot hold (it is random and
// never tried), or a record's secret w1, which the server never has.
//
// Input: one byte choosing the name (bit 0: the registered one) and
// whether time passes between messages (bit 1), then messages, each a u8
// length and that many bytes (a leading u16 command is added when bit 2 of
// the first byte is set, so that most messages reach the handlers).

#include "accounts.h"

#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// A world directory with one account, made once per process.
std::string world()
{
	static std::string dir;
	if (!dir.empty())
		return dir;
	char path[] = "/tmp/accounts-fuzz-XXXXXX";
	if (mkdtemp(path) == nullptr)
		abort();
	dir = path;
	std::string error;
	std::unique_ptr<AccountStore> store = AccountStore::open(dir + "/" + ACCOUNTS_FILE_NAME, error);
	Account a;
	a.cost = {1, 8};
	a.salt = pake::randomSalt();
	std::optional<pake::ProverSecrets> s =
			pake::deriveSecrets("an unguessable password 2f8a", accountIdentities("Ada"), a.salt, a.cost);
	if (store == nullptr || !s)
		abort();
	a.record = pake::makeRecord(*s);
	if (!store->add("Ada", a, error))
		abort();
	return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	u8 mode = data[0];
	AccountGate gate(world());
	std::string name = (mode & 1) ? "Ada" : "Bob";
	SharedBuffer<u8> init = makeInitToServer(1, name.c_str(), INIT_EXT_ACCOUNTS | INIT_EXT_REFUSAL);
	GateStep step = gate.begin(2, 0x7F000001, "127.0.0.1:1", name, *init, init.getSize());
	if (step.outcome != GateStep::WAIT)
		abort();
	size_t at = 1;
	while (at < size && gate.inExchange(2)) {
		size_t len = data[at++];
		len = std::min(len, size - at);
		std::vector<u8> message;
		if (mode & 4) {
			u16 command = TOSERVER_ACCOUNT_REGISTER + (len > 0 ? data[at] % 3 : 0);
			message = {(u8)(command >> 8), (u8)command};
		}
		message.insert(message.end(), data + at, data + at + len);
		at += len;
		if (message.size() < 2)
			continue;
		step = gate.handle(2, message.data(), (u32)message.size());
		if (step.outcome == GateStep::ADMIT)
			abort();
		if (mode & 2)
			for (auto &[peer, late] : gate.step(5.0f).refused)
				if (peer != 2 || late.outcome != GateStep::REFUSE)
					abort();
	}
	gate.end(2);
	return 0;
}
