#pragma once
// Accounts: names that belong to whoever registered them with a password.
// The password never crosses the wire, nor anything that would let its
// holder log in: the client proves it knows the password with SPAKE2+
// (pake.h) against the record the server keeps. The messages are those of
// INIT_EXT_ACCOUNTS (protocol.h).
//
// Parts: the store of records (a SQLite file in the world's directory), the
// server's gate that runs the exchange for each peer that asks to play, and
// the client's half of the exchange. None has a lock: the server keeps its
// gate under its environment mutex, a client its login under its own.

#include "bytes.h"
#include "pake.h"
#include "ratelimit.h"
#include "types.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// The store's file inside the world's directory.
const char ACCOUNTS_FILE_NAME[] = "auth.sqlite";
// Bound into every exchange and derivation: a record of another protocol
// or application does not fit ours.
const char ACCOUNTS_CONTEXT[] = "Cubeholm accounts 1";

// What the server keeps for a name: how the client derives its secrets
// from the password (cost and salt), and the verifier's record.
struct Account
{
	pake::PasswordCost cost;
	pake::Salt salt;
	pake::Record record;
};

// The identities of an exchange for the name: the server has none of its
// own that a client could know the same way (it may be reached by any
// address).
pake::Identities accountIdentities(const std::string &name);

// The message builders and parsers of 0x38-0x3b. A parser gives nothing
// for a message of another length or with a bad field.
struct AccountSalt
{
	bool registered = false;
	pake::PasswordCost cost{0, 0};
	pake::Salt salt{};
};
SharedBuffer<u8> makeAccountSalt(const Account *account);
std::optional<AccountSalt> readAccountSalt(const u8 *data, u32 size);
SharedBuffer<u8> makeAccountRegister(const Account &account);
std::optional<Account> readAccountRegister(const u8 *data, u32 size);
SharedBuffer<u8> makeAccountShareToServer(const pake::Point &share);
std::optional<pake::Point> readAccountShareToServer(const u8 *data, u32 size);
struct AccountShare
{
	pake::Point share;
	pake::Confirmation confirm;
};
SharedBuffer<u8> makeAccountShareToClient(const AccountShare &answer);
std::optional<AccountShare> readAccountShareToClient(const u8 *data, u32 size);
// Without a confirmation: the client gives up.
SharedBuffer<u8> makeAccountConfirm(const std::optional<pake::Confirmation> &confirm);
// Nothing for a bad message; an empty optional inside for giving up.
std::optional<std::optional<pake::Confirmation>> readAccountConfirm(const u8 *data, u32 size);

// The records, one row per name in the table
//   accounts(name TEXT PRIMARY KEY, opslimit INTEGER, memlimit_kib INTEGER,
//            salt BLOB, w0 BLOB, l BLOB)
// with PRAGMA user_version 1. WAL mode with full synchronisation: a
// registration is on the disk once add returns. One thread at a time.
class AccountStore
{
public:
	// Opens or creates the file; null with error saying why.
	static std::unique_ptr<AccountStore> open(const std::string &path, std::string &error);
	~AccountStore();
	AccountStore(const AccountStore &) = delete;
	AccountStore &operator=(const AccountStore &) = delete;

	// The name's account; nothing when it has none. A row that is not what
	// add writes, or a failed read, is reported in error (set non-empty).
	std::optional<Account> find(const std::string &name, std::string &error);
	// False, with error, when the write failed or the name has one already.
	bool add(const std::string &name, const Account &account, std::string &error);
	// Whether there was one to remove; error says why it could not be.
	bool remove(const std::string &name, std::string &error);
	std::vector<std::string> names(std::string &error);

private:
	explicit AccountStore(sqlite3 *db) : m_db(db) {}
	sqlite3 *m_db;
};

// Whether new names are let in without an account.
enum class AccountPolicy
{
	OPEN,     // yes, as guests; a client with a password registers it
	REQUIRED, // no: every player logs in ("accounts required")
};

// What the server does next with a peer that asks to play.
struct GateStep
{
	enum Outcome
	{
		ADMIT,  // let it in (with init, its TOSERVER_INIT)
		WAIT,   // send replies, reliably on channel 0, and wait for it
		REFUSE, // end its session, telling it why
		IGNORE, // nothing: a message out of its place, not worth a session
	};
	Outcome outcome = IGNORE;
	std::vector<SharedBuffer<u8>> replies;
	std::string why;          // REFUSE: for the player
	std::string log;          // a line for the server's log; may be empty
	std::vector<u8> init;     // the peer's TOSERVER_INIT (ADMIT, REFUSE)
	bool logged_in = false;   // ADMIT: after the exchange, as the name's owner
	bool registered = false;  // ADMIT: and the exchange registered the name
};

// The server's side: the records, the exchange of each peer that asked to
// play, and the limits on failed logins. Time comes in through step.
class AccountGate
{
public:
	// Failed logins allowed per address and per name: a burst, then one
	// more every so many seconds. A failure is counted when the server
	// answers a share (that answer is what a guess is tested against) and
	// given back when the login succeeds.
	static constexpr f32 FAILURES_BURST = 5.0f;
	static constexpr f32 FAILURES_PER_S = 1.0f / 30.0f;
	// Seconds an exchange may take from the TOSERVER_INIT to its end.
	static constexpr f32 EXCHANGE_TIMEOUT_S = 20.0f;

	// Opens the records in mapdir (created on the first registration).
	explicit AccountGate(const std::string &mapdir);
	~AccountGate();
	// Why the records could not be opened; then every player is refused,
	// since nobody can tell which names are taken.
	const std::optional<std::string> &loadError() const { return m_load_error; }
	void setPolicy(AccountPolicy policy) { m_policy = policy; }
	AccountPolicy policy() const { return m_policy; }

	// A peer's TOSERVER_INIT (init, size bytes) asking to play as name
	// from address (for the log, and a key of the limits).
	GateStep begin(u16 peer_id, u32 address, const std::string &address_text,
			const std::string &name, const u8 *init, u32 size);
	// A message of 0x38-0x3b from the peer.
	GateStep handle(u16 peer_id, const u8 *data, u32 size);
	bool inExchange(u16 peer_id) const { return m_exchanges.count(peer_id) != 0; }
	// The peer's session ended; a line for the log when it left an
	// exchange unfinished, else empty.
	std::string end(u16 peer_id);
	// Ages the exchanges and the limits: the peers whose exchange took too
	// long, each with its step (REFUSE), forgotten here; and lines for the
	// log that are due (counts of refusals not written one by one).
	struct Aged
	{
		std::vector<std::pair<u16, GateStep>> refused;
		std::vector<std::string> log;
	};
	Aged step(f32 dtime);
	// An address refused for its failures gets one line a minute in full;
	// the rest are counted in the next.
	static constexpr f32 LIMIT_LOG_PERIOD_S = 60.0f;

	// The operator's tools. remove: whether there was an account, error set
	// when the store could not tell or write.
	std::vector<std::string> names(std::string &error);
	bool remove(const std::string &name, std::string &error);

private:
	struct Exchange
	{
		enum State
		{
			AWAIT_REGISTER, // the name has no account: its record comes first
			AWAIT_SHARE,
			AWAIT_CONFIRM,
		};
		State state;
		std::string name;
		std::string address_text;
		u32 address = 0;
		std::vector<u8> init;
		f32 age = 0;
		// The record it logs in against: stored, or registered in this
		// exchange and stored only once the login proves it.
		std::optional<Account> account;
		bool registering = false;
		std::unique_ptr<pake::Verifier> verifier;
	};

	GateStep refuse(u16 peer_id, const std::string &why, const std::string &log);
	GateStep onRegister(u16 peer_id, Exchange &e, const u8 *data, u32 size);
	GateStep onShare(u16 peer_id, Exchange &e, const u8 *data, u32 size);
	GateStep onConfirm(u16 peer_id, Exchange &e, const u8 *data, u32 size);
	bool limited(u32 address, const std::string &name) const;
	// Opens the store when the first registration needs it.
	AccountStore *store(std::string &error);

	std::string m_path;
	std::unique_ptr<AccountStore> m_store;
	std::optional<std::string> m_load_error;
	AccountPolicy m_policy = AccountPolicy::OPEN;
	std::map<u16, Exchange> m_exchanges;
	Budget<u32> m_address_failures;
	Budget<std::string> m_name_failures;
	// Per address refused for the limit: seconds since its line, refusals
	// not written since, and how it is written.
	struct LimitLog
	{
		f32 age = 0;
		u32 unwritten = 0;
		std::string address_text;
	};
	std::map<u32, LimitLog> m_limit_log;
};

// The client's half: one login as name with password. Its replies go to
// the server reliably on channel 0.
class AccountLogin
{
public:
	// cost: what a registration made by this login costs.
	AccountLogin(const std::string &name, const std::string &password,
			pake::PasswordCost cost = pake::PASSWORD_COST_DEFAULT);
	~AccountLogin();

	struct Reply
	{
		std::vector<SharedBuffer<u8>> send;
		// The login failed: why, for the player; the session is over.
		std::optional<std::string> failure;
	};
	// TOCLIENT_ACCOUNT_SALT and TOCLIENT_ACCOUNT_SHARE.
	Reply onSalt(const u8 *data, u32 size);
	Reply onShare(const u8 *data, u32 size);
	// Whether this login registers the name.
	bool registering() const { return m_registering; }
	// Whether it has begun (the server answered with a salt).
	bool started() const { return m_started; }

private:
	std::string m_name;
	std::string m_password;
	pake::PasswordCost m_cost;
	std::unique_ptr<pake::Prover> m_prover;
	bool m_registering = false;
	bool m_started = false;
	bool m_failed = false;
};

// Text the players and the log read.
const char WRONG_PASSWORD_REASON[] = "wrong password";
const char PASSWORD_NEEDED_SUFFIX[] = ": its password is needed";
const char ACCOUNTS_REQUIRED_REASON[] =
		"accounts required: this server lets in only names registered with a password";
// Whether a server's refusal says that a password would let us in.
bool refusalAsksForPassword(const std::string &why);
