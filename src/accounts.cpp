/*
 * Runs password logins for names over a short message exchange, and keeps the registered records
 * in SQLite. The client answers the gate's salt message with its share, preceded by a new record
 * when the name is free; the gate answers the share, and the client's confirmation decides the
 * login. The gate keeps one exchange per peer, whose state fixes which message may come next, and
 * two failure budgets, by address and by name. A new record reaches the store only after its
 * confirmation verifies. Call step regularly: it drives the timeouts, the budgets and the counted
 * log lines.
 */
#include "accounts.h"

#include "bans.h"
#include "chat.h"
#include "filesys.h"
#include "protocol.h"

#include <sqlite3.h>

#include <cstring>

namespace
{

// Lengths of whole messages, the two bytes of the command included. The salt message adds a flag
// byte, hence 3; the 8 is a password cost, two u32 values.
const u32 SALT_UNREGISTERED_SIZE = 3;
const u32 SALT_REGISTERED_SIZE = 3 + 8 + pake::SALT_SIZE;
const u32 REGISTER_SIZE = 2 + 8 + pake::SALT_SIZE + pake::SCALAR_SIZE + pake::POINT_SIZE;
const u32 SHARE_TO_SERVER_SIZE = 2 + pake::POINT_SIZE;
const u32 SHARE_TO_CLIENT_SIZE = 2 + pake::POINT_SIZE + pake::CONFIRM_SIZE;
const u32 CONFIRM_SIZE = 2 + pake::CONFIRM_SIZE;
const u32 GIVE_UP_SIZE = 2;

const int STORE_BUSY_TIMEOUT_MS = 5000;
const int STORE_SCHEMA_VERSION = 1;

// Copies the array to dest and moves dest past it, so consecutive calls lay fields out in wire
// order. There is no bounds check: the buffer must have been sized from the constants above.
template <size_t N>
void put(u8 *&dest, const std::array<u8, N> &a)
{
	memcpy(dest, a.data(), N);
	dest += N;
}
// The reverse of put, and as unchecked: each parser compares the message size with its constant
// before the first take.
template <size_t N>
void take(const u8 *&src, std::array<u8, N> &a)
{
	memcpy(a.data(), src, N);
	src += N;
}

void put_cost(u8 *&dest, const pake::PasswordCost &cost)
{
	writeU32(dest, cost.opslimit);
	writeU32(dest + 4, cost.memlimit_kib);
	dest += 8;
}
pake::PasswordCost take_cost(const u8 *&src)
{
	pake::PasswordCost cost = {readU32(src), readU32(src + 4)};
	src += 8;
	return cost;
}

// Only the command is written here; the caller fills in the bytes after it.
SharedBuffer<u8> command_buffer(u16 command, u32 size)
{
	SharedBuffer<u8> data(size);
	writeU16(*data, command);
	return data;
}

// SQLite keeps the message of the latest failed call on the connection, so this has to run before
// another call on db.
std::string sqlite_error(sqlite3 *db, const char *doing)
{
	return std::string(doing) + ": " + sqlite3_errmsg(db);
}

// A statement that finalizes itself.
struct Statement
{
	sqlite3_stmt *stmt = nullptr;
	Statement(sqlite3 *db, const char *sql, std::string &error)
	{
		// error is touched only on failure, and callers detect failure by error being non-empty,
		// so it must be empty when passed in. stmt then stays null, which sqlite3_finalize
		// accepts.
		if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
			error = sqlite_error(db, "cannot prepare a statement");
	}
	~Statement() { sqlite3_finalize(stmt); }
	void text(int i, const std::string &s)
	{
		// The length is passed explicitly, so a name holding a zero byte is bound whole.
		// SQLITE_TRANSIENT makes SQLite copy the bytes, so s need not outlive the call.
		sqlite3_bind_text(stmt, i, s.data(), (int)s.size(), SQLITE_TRANSIENT);
	}
	template <size_t N>
	void blob(int i, const std::array<u8, N> &a)
	{
		sqlite3_bind_blob(stmt, i, a.data(), (int)N, SQLITE_TRANSIENT);
	}
	template <size_t N>
	bool column(int i, std::array<u8, N> &a)
	{
		// A column may hold a value of any type or length whatever the table declares, so both are
		// checked before N bytes are copied. On false, a is left as it was.
		if (sqlite3_column_type(stmt, i) != SQLITE_BLOB || sqlite3_column_bytes(stmt, i) != (int)N)
			return false;
		memcpy(a.data(), sqlite3_column_blob(stmt, i), N);
		return true;
	}
	bool u32column(int i, u32 &v)
	{
		if (sqlite3_column_type(stmt, i) != SQLITE_INTEGER)
			return false;
		// SQLite integers are signed 64-bit. The range test keeps a value such as 4294967296 from
		// being cut down to 0 by the cast.
		sqlite3_int64 x = sqlite3_column_int64(stmt, i);
		if (x < 0 || x > 0xffffffffLL)
			return false;
		v = (u32)x;
		return true;
	}
};

// sql may hold several statements separated by semicolons; they run in order and stop at the first
// failure. The SQL text itself opens the error message.
bool exec(sqlite3 *db, const char *sql, std::string &error)
{
	if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
		return true;
	error = sqlite_error(db, sql);
	return false;
}

} // namespace

// True for the fixed reason of the REQUIRED policy, or for a reason that ends in the suffix, as
// begin writes for a registered name. The suffix with nothing before it does not count.
bool refusalAsksForPassword(const std::string &why)
{
	size_t suffix = strlen(PASSWORD_NEEDED_SUFFIX);
	return why == ACCOUNTS_REQUIRED_REASON ||
			(why.size() > suffix && why.compare(why.size() - suffix, suffix, PASSWORD_NEEDED_SUFFIX) == 0);
}

// Both AccountLogin and the gate's verifier take their identities from here. They must come out
// equal on the two sides, or the right password would fail too.
pake::Identities accountIdentities(const std::string &name)
{
	return {ACCOUNTS_CONTEXT, name, ""};
}

// Null stands for a name without an account: the message is then three bytes with flag 0.
// Otherwise the flag is 1, the cost starts at byte 3 and the salt at byte 11.
SharedBuffer<u8> makeAccountSalt(const Account *account)
{
	SharedBuffer<u8> data = command_buffer(TOCLIENT_ACCOUNT_SALT,
			account != nullptr ? SALT_REGISTERED_SIZE : SALT_UNREGISTERED_SIZE);
	writeU8(&data[2], account != nullptr ? 1 : 0);
	if (account != nullptr) {
		u8 *p = &data[3];
		put_cost(p, account->cost);
		put(p, account->salt);
	}
	return data;
}

std::optional<AccountSalt> readAccountSalt(const u8 *data, u32 size)
{
	AccountSalt salt;
	// The size is compared first, so the flag is read only when it is there. Flag and length must
	// agree: a long message with flag 0 is rejected below.
	if (size == SALT_UNREGISTERED_SIZE && data[2] == 0)
		return salt;
	if (size != SALT_REGISTERED_SIZE || data[2] != 1)
		return std::nullopt;
	salt.registered = true;
	const u8 *p = &data[3];
	salt.cost = take_cost(p);
	take(p, salt.salt);
	return salt;
}

// The layout is command, cost from byte 2, salt from byte 10, then w0 and L. readAccountRegister
// takes the fields in the same order, so change the two together.
SharedBuffer<u8> makeAccountRegister(const Account &account)
{
	SharedBuffer<u8> data = command_buffer(TOSERVER_ACCOUNT_REGISTER, REGISTER_SIZE);
	u8 *p = &data[2];
	put_cost(p, account.cost);
	put(p, account.salt);
	put(p, account.record.w0);
	put(p, account.record.L);
	return data;
}

// Only the length is checked here. Whether the cost is acceptable and L is a valid point is left
// to onRegister.
std::optional<Account> readAccountRegister(const u8 *data, u32 size)
{
	if (size != REGISTER_SIZE)
		return std::nullopt;
	Account account;
	const u8 *p = &data[2];
	account.cost = take_cost(p);
	take(p, account.salt);
	take(p, account.record.w0);
	take(p, account.record.L);
	return account;
}

SharedBuffer<u8> makeAccountShareToServer(const pake::Point &share)
{
	SharedBuffer<u8> data = command_buffer(TOSERVER_ACCOUNT_SHARE, SHARE_TO_SERVER_SIZE);
	u8 *p = &data[2];
	put(p, share);
	return data;
}

std::optional<pake::Point> readAccountShareToServer(const u8 *data, u32 size)
{
	if (size != SHARE_TO_SERVER_SIZE)
		return std::nullopt;
	pake::Point share;
	const u8 *p = &data[2];
	take(p, share);
	return share;
}

SharedBuffer<u8> makeAccountShareToClient(const AccountShare &answer)
{
	SharedBuffer<u8> data = command_buffer(TOCLIENT_ACCOUNT_SHARE, SHARE_TO_CLIENT_SIZE);
	u8 *p = &data[2];
	put(p, answer.share);
	put(p, answer.confirm);
	return data;
}

std::optional<AccountShare> readAccountShareToClient(const u8 *data, u32 size)
{
	if (size != SHARE_TO_CLIENT_SIZE)
		return std::nullopt;
	AccountShare answer;
	const u8 *p = &data[2];
	take(p, answer.share);
	take(p, answer.confirm);
	return answer;
}

SharedBuffer<u8> makeAccountConfirm(const std::optional<pake::Confirmation> &confirm)
{
	SharedBuffer<u8> data = command_buffer(TOSERVER_ACCOUNT_CONFIRM,
			confirm ? CONFIRM_SIZE : GIVE_UP_SIZE);
	// Giving up is sent as the bare command, so the length alone tells it from a confirmation.
	if (confirm) {
		u8 *p = &data[2];
		put(p, *confirm);
	}
	return data;
}

std::optional<std::optional<pake::Confirmation>> readAccountConfirm(const u8 *data, u32 size)
{
	// Two levels of optional keep the cases apart: an outer nullopt is a malformed message, an
	// empty inner value means the client gave up.
	if (size == GIVE_UP_SIZE)
		return std::optional<pake::Confirmation>();
	if (size != CONFIRM_SIZE)
		return std::nullopt;
	pake::Confirmation confirm;
	const u8 *p = &data[2];
	take(p, confirm);
	return std::optional<pake::Confirmation>(confirm);
}

std::unique_ptr<AccountStore> AccountStore::open(const std::string &path, std::string &error)
{
	sqlite3 *db = nullptr;
	int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	if (rc != SQLITE_OK) {
		// SQLite normally hands back a handle even when opening fails, and it holds the message
		// and must be closed. It is null only when no memory was left for it.
		error = db != nullptr ? sqlite_error(db, "cannot open") : "cannot open: out of memory";
		sqlite3_close(db);
		return nullptr;
	}
	// From here the store owns db, so each early return below closes it.
	std::unique_ptr<AccountStore> store(new AccountStore(db));
	// Set before the first statement, so that those below already wait up to five seconds for
	// another connection's lock instead of failing at once.
	sqlite3_busy_timeout(db, STORE_BUSY_TIMEOUT_MS);
	if (!exec(db, "PRAGMA journal_mode = WAL", error) ||
			!exec(db, "PRAGMA synchronous = FULL", error))
		return nullptr;
	int version = -1;
	{
		// The inner scope finalizes this statement before the schema is written.
		Statement s(db, "PRAGMA user_version", error);
		if (!error.empty())
			return nullptr;
		if (sqlite3_step(s.stmt) == SQLITE_ROW)
			version = sqlite3_column_int(s.stmt, 0);
	}
	// A newly created database has user_version 0. The version is set after the table, and IF NOT
	// EXISTS lets the next open finish the job if the process stopped between the two.
	if (version == 0) {
		if (!exec(db, "CREATE TABLE IF NOT EXISTS accounts (name TEXT PRIMARY KEY, "
				"opslimit INTEGER NOT NULL, memlimit_kib INTEGER NOT NULL, salt BLOB NOT NULL, "
				"w0 BLOB NOT NULL, l BLOB NOT NULL); PRAGMA user_version = 1", error))
			return nullptr;
	} else if (version != STORE_SCHEMA_VERSION) {
		error = "not an account store of a version this build reads (user_version " +
				std::to_string(version) + ")";
		return nullptr;
	}
	return store;
}

AccountStore::~AccountStore()
{
	// sqlite3_close refuses while statements are still open. The methods keep theirs as locals, so
	// none is left by now.
	sqlite3_close(m_db);
}

// An empty result has two meanings: with error still empty the name has no account, otherwise the
// read failed. Callers must pass error in empty and test it before taking the name as free.
std::optional<Account> AccountStore::find(const std::string &name, std::string &error)
{
	Statement s(m_db, "SELECT opslimit, memlimit_kib, salt, w0, l FROM accounts WHERE name = ?1",
			error);
	if (!error.empty())
		return std::nullopt;
	s.text(1, name);
	int rc = sqlite3_step(s.stmt);
	if (rc == SQLITE_DONE)
		return std::nullopt;
	if (rc != SQLITE_ROW) {
		error = sqlite_error(m_db, "cannot read an account");
		return std::nullopt;
	}
	Account a;
	// Columns count from 0 in the order of the SELECT list, while bound parameters count from 1.
	if (!s.u32column(0, a.cost.opslimit) || !s.u32column(1, a.cost.memlimit_kib) ||
			!s.column(2, a.salt) || !s.column(3, a.record.w0) || !s.column(4, a.record.L)) {
		error = "the account of \"" + name + "\" is damaged";
		return std::nullopt;
	}
	return a;
}

// A plain INSERT lets the primary key decide who owns a name: an existing record is never
// overwritten.
bool AccountStore::add(const std::string &name, const Account &account, std::string &error)
{
	Statement s(m_db, "INSERT INTO accounts (name, opslimit, memlimit_kib, salt, w0, l) "
			"VALUES (?1, ?2, ?3, ?4, ?5, ?6)", error);
	if (!error.empty())
		return false;
	s.text(1, name);
	sqlite3_bind_int64(s.stmt, 2, account.cost.opslimit);
	sqlite3_bind_int64(s.stmt, 3, account.cost.memlimit_kib);
	s.blob(4, account.salt);
	s.blob(5, account.record.w0);
	s.blob(6, account.record.L);
	int rc = sqlite3_step(s.stmt);
	if (rc == SQLITE_DONE)
		return true;
	// The low byte is the primary result code, so an extended code is recognised as well: 1555, a
	// primary key conflict, has 19 in its low byte, which is SQLITE_CONSTRAINT.
	error = (rc & 0xff) == SQLITE_CONSTRAINT ? "the name has an account already"
											  : sqlite_error(m_db, "cannot store an account");
	return false;
}

bool AccountStore::remove(const std::string &name, std::string &error)
{
	Statement s(m_db, "DELETE FROM accounts WHERE name = ?1", error);
	if (!error.empty())
		return false;
	s.text(1, name);
	if (sqlite3_step(s.stmt) != SQLITE_DONE) {
		error = sqlite_error(m_db, "cannot remove an account");
		return false;
	}
	// A DELETE that matches no row also succeeds, so the count of changed rows tells whether the
	// account existed.
	return sqlite3_changes(m_db) > 0;
}

std::vector<std::string> AccountStore::names(std::string &error)
{
	std::vector<std::string> names;
	Statement s(m_db, "SELECT name FROM accounts ORDER BY name", error);
	if (!error.empty())
		return names;
	int rc;
	while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
		// The text is fetched before its byte count, since fetching it may convert the value and
		// change the length.
		const unsigned char *text = sqlite3_column_text(s.stmt, 0);
		if (text != nullptr)
			names.emplace_back((const char *)text, (size_t)sqlite3_column_bytes(s.stmt, 0));
	}
	// The loop ends on completion and on failure alike. After a failure the names read so far are
	// returned along with the error.
	if (rc != SQLITE_DONE)
		error = sqlite_error(m_db, "cannot list the accounts");
	return names;
}

AccountGate::AccountGate(const std::string &mapdir)
	: m_path(mapdir + "/" + ACCOUNTS_FILE_NAME),
	  m_address_failures(FAILURES_BURST, FAILURES_PER_S),
	  m_name_failures(FAILURES_BURST, FAILURES_PER_S)
{
	// A world without accounts gets no file until the first registration.
	if (!fs::PathExists(m_path))
		return;
	std::string error;
	m_store = AccountStore::open(m_path, error);
	if (m_store == nullptr)
		m_load_error = error;
}

AccountGate::~AccountGate() = default;

// Called by onConfirm when a registration has proved itself. It creates the file if the gate
// started without one; after a load error it opens nothing, and begin has then let no exchange
// start.
AccountStore *AccountGate::store(std::string &error)
{
	if (m_store == nullptr && !m_load_error) {
		m_store = AccountStore::open(m_path, error);
		// Not a load error: nothing was there to read, and the next
		// registration tries again.
	}
	return m_store.get();
}

// One exhausted budget is enough, so neither changing the name nor changing the address gets round
// the other.
bool AccountGate::limited(u32 address, const std::string &name) const
{
	return !m_address_failures.available(address) || !m_name_failures.available(name);
}

// Ends the peer's exchange, if it has one, and moves its init into the step. A caller's reference
// to the exchange is dangling afterwards, so the texts passed in must not be references into it.
GateStep AccountGate::refuse(u16 peer_id, const std::string &why, const std::string &log)
{
	GateStep step;
	step.outcome = GateStep::REFUSE;
	step.why = why;
	step.log = log;
	auto e = m_exchanges.find(peer_id);
	if (e != m_exchanges.end()) {
		step.init = std::move(e->second.init);
		m_exchanges.erase(e);
	}
	return step;
}

GateStep AccountGate::begin(u16 peer_id, u32 address, const std::string &address_text,
		const std::string &name, const u8 *init, u32 size)
{
	// A repeated request during an exchange yields the default outcome, IGNORE, and leaves the
	// exchange as it is.
	if (inExchange(peer_id))
		return {};
	bool offered = (readInitExtensions(init, size) & INIT_EXT_ACCOUNTS) != 0;
	// Names come as any bytes; the log gets them made displayable.
	std::string who = "\"" + displayableText(name) + "\" from " + address_text;
	GateStep step;
	step.init.assign(init, init + size);
	if (m_load_error) {
		step.outcome = GateStep::REFUSE;
		step.why = "the server cannot read its accounts";
		step.log = "ERROR: Server: refused " + who + ": the accounts cannot be read: " +
				*m_load_error;
		return step;
	}
	std::string error;
	std::optional<Account> account;
	// Without a store there are no accounts yet: account and error both stay empty and the name
	// counts as free.
	if (m_store != nullptr)
		account = m_store->find(name, error);
	if (!error.empty()) {
		step.outcome = GateStep::REFUSE;
		step.why = "the server cannot read its accounts";
		step.log = "ERROR: Server: refused " + who + ": " + error;
		return step;
	}
	// Without an offered password there is no exchange: a registered name is refused under either
	// policy, a free one only under REQUIRED. The failure budgets are not consulted for these
	// peers.
	if (!offered) {
		if (account) {
			step.outcome = GateStep::REFUSE;
			step.why = "the name \"" + name + "\" is registered on this server" + PASSWORD_NEEDED_SUFFIX;
			step.log = "Server: refused " + who + ": the name is registered and no password was offered";
		} else if (m_policy == AccountPolicy::REQUIRED) {
			step.outcome = GateStep::REFUSE;
			step.why = ACCOUNTS_REQUIRED_REASON;
			step.log = "Server: refused " + who + ": accounts required, and it offered no password";
		} else {
			step.outcome = GateStep::ADMIT;
		}
		return step;
	}
	if (limited(address, name)) {
		step.outcome = GateStep::REFUSE;
		step.why = "too many failed logins; try again later";
		// A guesser comes back at the rate it likes; the log does not.
		auto [log, first] = m_limit_log.try_emplace(address);
		// try_emplace reports true only for a new entry, and step drops an entry after a minute.
		// Of ten refusals of one address within that minute, the first is logged in full and nine
		// are counted.
		if (first) {
			log->second.address_text = address_text;
			step.log = "Server: refused " + who +
					": too many failed logins from the address or for the name";
		} else {
			log->second.unwritten++;
		}
		return step;
	}
	// Only a name that shows as it is: another that shows the same would
	// pass for it everywhere a player reads it.
	if (!account && (!isPlayerNameBannable(name) || displayableText(name) != name)) {
		step.outcome = GateStep::REFUSE;
		step.why = "the name cannot be registered: it needs 1 to 19 bytes of UTF-8 text without "
				"control characters";
		step.log = "Server: refused " + who + ": the name cannot be registered";
		return step;
	}
	// inExchange was false above, so this creates a fresh entry with its defaults: age 0 and not
	// registering.
	Exchange &e = m_exchanges[peer_id];
	e.state = account ? Exchange::AWAIT_SHARE : Exchange::AWAIT_REGISTER;
	e.name = name;
	e.address = address;
	e.address_text = address_text;
	e.init = step.init;
	e.account = account;
	step.outcome = GateStep::WAIT;
	// The reply also tells the client which way to go: with a salt it derives from the stored cost
	// and salt, without one it makes a record first.
	step.replies.push_back(makeAccountSalt(account ? &*account : nullptr));
	return step;
}

GateStep AccountGate::handle(u16 peer_id, const u8 *data, u32 size)
{
	auto found = m_exchanges.find(peer_id);
	if (found == m_exchanges.end())
		return {};
	Exchange &e = found->second;
	u16 command = readU16(data);
	// Command and state must match. A free name goes through register, share and confirm; a
	// registered one starts at share. Anything else falls through to refuse, which drops the
	// exchange.
	if (command == TOSERVER_ACCOUNT_REGISTER && e.state == Exchange::AWAIT_REGISTER)
		return onRegister(peer_id, e, data, size);
	if (command == TOSERVER_ACCOUNT_SHARE && e.state == Exchange::AWAIT_SHARE)
		return onShare(peer_id, e, data, size);
	if (command == TOSERVER_ACCOUNT_CONFIRM && e.state == Exchange::AWAIT_CONFIRM)
		return onConfirm(peer_id, e, data, size);
	return refuse(peer_id, "the login went wrong: a message out of its order",
			"Server: login of \"" + e.name + "\" from " + e.address_text +
					" refused: command " + std::to_string(command) + " of " + std::to_string(size) +
					" bytes out of its order");
}

GateStep AccountGate::onRegister(u16 peer_id, Exchange &e, const u8 *data, u32 size)
{
	std::optional<Account> account = readAccountRegister(data, size);
	// A record the client's own derivation cannot make would stay on the
	// disk and fail forever.
	if (!account || !pake::passwordCostAcceptable(account->cost) ||
			!pake::isValidPoint(account->record.L))
		return refuse(peer_id, "the login went wrong: a bad registration",
				"Server: registration of \"" + e.name + "\" from " + e.address_text +
						" refused: the record is malformed");
	// The record stays in the exchange for now; onShare verifies against it just as against a
	// stored one.
	e.account = account;
	e.registering = true;
	// No reply is needed: the client sends its share right behind the record.
	e.state = Exchange::AWAIT_SHARE;
	GateStep step;
	step.outcome = GateStep::WAIT;
	return step;
}

GateStep AccountGate::onShare(u16 peer_id, Exchange &e, const u8 *data, u32 size)
{
	std::optional<pake::Point> share = readAccountShareToServer(data, size);
	// account is set in both ways of reaching AWAIT_SHARE, by begin or by onRegister. The verifier
	// is kept in the exchange because onConfirm checks the confirmation with it.
	e.verifier.reset(new pake::Verifier(e.account->record, accountIdentities(e.name)));
	std::optional<pake::Verifier::Answer> answer =
			share ? e.verifier->respond(*share) : std::nullopt;
	if (!answer)
		return refuse(peer_id, "the login went wrong: a bad share",
				"Server: login of \"" + e.name + "\" from " + e.address_text +
						" refused: its share is no point of the group");
	// The answer lets the client test one guess: it counts as a failure
	// until the confirmation shows the password was right.
	m_address_failures.spend(e.address, 1.0f);
	// onConfirm refunds these same amounts, so keep them equal. A malformed share was refused
	// before the charge and costs nothing; an exchange that times out or is broken off after it
	// stays charged.
	m_name_failures.spend(e.name, 1.0f);
	e.state = Exchange::AWAIT_CONFIRM;
	GateStep step;
	step.outcome = GateStep::WAIT;
	step.replies.push_back(makeAccountShareToClient({answer->share, answer->confirm}));
	return step;
}

GateStep AccountGate::onConfirm(u16 peer_id, Exchange &e, const u8 *data, u32 size)
{
	std::optional<std::optional<pake::Confirmation>> confirm = readAccountConfirm(data, size);
	std::string who = "\"" + e.name + "\" from " + e.address_text;
	if (!confirm)
		return refuse(peer_id, "the login went wrong: a bad confirmation",
				"Server: login of " + who + " refused: its confirmation is malformed");
	// The client gave up: our confirmation did not fit its password.
	if (!*confirm || !e.verifier->verify(**confirm))
		return refuse(peer_id, WRONG_PASSWORD_REASON,
				"Server: login of " + who + " refused: wrong password");
	// Two peers may be registering the same free name at once. The first to confirm gets the row;
	// add fails for the other, which is refused here and not refunded.
	if (e.registering) {
		std::string error;
		AccountStore *s = store(error);
		if (s == nullptr || !s->add(e.name, *e.account, error))
			return refuse(peer_id, "the server could not register the name",
					"Server: registration of " + who + " failed: " + error);
	}
	m_address_failures.refund(e.address, 1.0f);
	m_name_failures.refund(e.name, 1.0f);
	GateStep step;
	step.outcome = GateStep::ADMIT;
	step.logged_in = true;
	step.registered = e.registering;
	step.log = std::string("Server: ") + who + (e.registering ? " registered the name" : " logged in");
	// init is moved out before the erase below, which destroys e.
	step.init = std::move(e.init);
	m_exchanges.erase(peer_id);
	return step;
}

// Also frees the peer's entry, so that a later session under the same peer_id can begin anew.
std::string AccountGate::end(u16 peer_id)
{
	auto found = m_exchanges.find(peer_id);
	if (found == m_exchanges.end())
		return "";
	std::string line = "Server: login of \"" + found->second.name + "\" from " +
			found->second.address_text + " ended unfinished: the client went";
	m_exchanges.erase(found);
	return line;
}

AccountGate::Aged AccountGate::step(f32 dtime)
{
	Aged aged;
	m_address_failures.step(dtime);
	m_name_failures.step(dtime);
	for (auto i = m_limit_log.begin(); i != m_limit_log.end();) {
		i->second.age += dtime;
		// Dropping the entry after its period means that the next refusal of the address is
		// written in full again.
		if (i->second.age < LIMIT_LOG_PERIOD_S) {
			++i;
			continue;
		}
		if (i->second.unwritten > 0)
			aged.log.push_back("Server: " + std::to_string(i->second.unwritten) + " more logins from " +
					i->second.address_text + " refused for too many failed logins");
		i = m_limit_log.erase(i);
	}
	// refuse erases from m_exchanges, which would invalidate the loop's iterator, so the late
	// peers are collected first and refused afterwards.
	std::vector<u16> late;
	for (auto &[peer_id, e] : m_exchanges) {
		e.age += dtime;
		if (e.age >= EXCHANGE_TIMEOUT_S)
			late.push_back(peer_id);
	}
	for (u16 peer_id : late) {
		Exchange &e = m_exchanges[peer_id];
		std::string log = "Server: login of \"" + e.name + "\" from " + e.address_text +
				" refused: it took too long";
		aged.refused.emplace_back(peer_id, refuse(peer_id, "the login took too long", log));
	}
	return aged;
}

// A world without a store gives an empty list and no error.
std::vector<std::string> AccountGate::names(std::string &error)
{
	if (m_load_error) {
		error = *m_load_error;
		return {};
	}
	return m_store != nullptr ? m_store->names(error) : std::vector<std::string>();
}

bool AccountGate::remove(const std::string &name, std::string &error)
{
	if (m_load_error) {
		error = *m_load_error;
		return false;
	}
	return m_store != nullptr && m_store->remove(name, error);
}

AccountLogin::AccountLogin(const std::string &name, const std::string &password,
		pake::PasswordCost cost)
	: m_name(name), m_password(password), m_cost(cost)
{
}

AccountLogin::~AccountLogin()
{
	// The password lived here only for the exchange.
	std::fill(m_password.begin(), m_password.end(), '\0');
}

AccountLogin::Reply AccountLogin::onSalt(const u8 *data, u32 size)
{
	Reply reply;
	std::optional<AccountSalt> salt = readAccountSalt(data, size);
	// A second salt message fails the login, so one login derives from the password at most once.
	if (started() || !salt) {
		m_failed = true;
		reply.failure = "the server's login message was malformed";
		return reply;
	}
	m_started = true;
	m_registering = !salt->registered;
	Account account;
	// For a registered name the stored cost and salt must be used, or the secrets would not fit
	// the record. A new name takes this login's own cost and a fresh random salt.
	account.cost = salt->registered ? salt->cost : m_cost;
	account.salt = salt->registered ? salt->salt : pake::randomSalt();
	std::optional<pake::ProverSecrets> secrets = pake::deriveSecrets(m_password,
			accountIdentities(m_name), account.salt, account.cost);
	if (!secrets) {
		m_failed = true;
		reply.failure = "the password could not be derived (the server asks for " +
				std::to_string(account.cost.opslimit) + " passes over " +
				std::to_string(account.cost.memlimit_kib) + " KiB)";
		return reply;
	}
	if (m_registering) {
		// The record goes ahead of the share because the gate waits for it first; in the other
		// order it would refuse the share as out of turn.
		account.record = pake::makeRecord(*secrets);
		reply.send.push_back(makeAccountRegister(account));
	}
	m_prover.reset(new pake::Prover(*secrets, accountIdentities(m_name)));
	reply.send.push_back(makeAccountShareToServer(m_prover->share()));
	return reply;
}

AccountLogin::Reply AccountLogin::onShare(const u8 *data, u32 size)
{
	Reply reply;
	std::optional<AccountShare> answer = readAccountShareToClient(data, size);
	// m_prover is null before the salt and again after the first answer, so an early or a repeated
	// share message fails here.
	if (m_prover == nullptr || m_failed || !answer) {
		m_failed = true;
		reply.failure = "the server's login message was malformed";
		return reply;
	}
	std::optional<pake::Prover::Finish> done = m_prover->finish(answer->share, answer->confirm);
	m_prover.reset();
	if (!done) {
		// The prover gives no confirmation to a server that did not show
		// it holds the record: it says it gives up, and why.
		m_failed = true;
		reply.send.push_back(makeAccountConfirm(std::nullopt));
		reply.failure = WRONG_PASSWORD_REASON;
		return reply;
	}
	// No failure here does not yet mean success: the server still checks this confirmation and,
	// when registering, has to store the record.
	reply.send.push_back(makeAccountConfirm(done->confirm));
	return reply;
}
