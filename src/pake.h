#pragma once
// A password-authenticated key exchange: SPAKE2+ as RFC 9383 defines it,
// in its cipher suite P256-SHA256-HKDF-SHA256-HMAC-SHA256, with Argon2id as
// the password's key derivation. The prover (a player's client) knows the
// password; the verifier (the server) keeps only the registration record
// (w0, L = w1*P), from which nobody can act as the prover. A fresh random
// share each run means a recorded exchange proves nothing a second time.
//
// The group, hash, HKDF and HMAC are OpenSSL's; Argon2id and the random
// salt are libsodium's. No state is shared between objects: any thread may
// use its own.

#include "types.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace pake
{

// Sizes in bytes: a point in SEC1 uncompressed form, a scalar (big-endian,
// below the group's order), a key confirmation (HMAC-SHA256) and the salt
// of the password's derivation.
const size_t POINT_SIZE = 65;
const size_t SCALAR_SIZE = 32;
const size_t CONFIRM_SIZE = 32;
const size_t KEY_SIZE = 32;
const size_t SALT_SIZE = 16;

typedef std::array<u8, POINT_SIZE> Point;
typedef std::array<u8, SCALAR_SIZE> Scalar;
typedef std::array<u8, CONFIRM_SIZE> Confirmation;
typedef std::array<u8, KEY_SIZE> Key;
typedef std::array<u8, SALT_SIZE> Salt;

// What Argon2id spends on one derivation: passes and memory in KiB.
struct PasswordCost
{
	u32 opslimit;
	u32 memlimit_kib;
	bool operator==(const PasswordCost &o) const
	{
		return opslimit == o.opslimit && memlimit_kib == o.memlimit_kib;
	}
};
// What a new registration costs: libsodium's interactive level, some
// 0.1 s of the client's time and 64 MiB.
const PasswordCost PASSWORD_COST_DEFAULT = {2, 64 * 1024};
// The range a client derives and a server accepts: a server cannot make a
// client spend more than this, nor a record hold less than libsodium's
// floor.
const PasswordCost PASSWORD_COST_MIN = {1, 8};
const PasswordCost PASSWORD_COST_MAX = {8, 256 * 1024};
bool passwordCostAcceptable(const PasswordCost &cost);

// The names both sides bind into the exchange.
struct Identities
{
	std::string context;  // the application's, fixed
	std::string prover;   // the player's name
	std::string verifier; // the server's; empty when it has none
};

// The prover's secrets, derived from the password; never leave the client.
struct ProverSecrets
{
	Scalar w0;
	Scalar w1;
	~ProverSecrets();
};

// The verifier's record: what the server stores for a name.
struct Record
{
	Scalar w0;
	Point L;
};

Salt randomSalt();
// w0s || w1s = Argon2id(len(pw) || pw || len(idProver) || idProver ||
// len(idVerifier) || idVerifier), 40 bytes each, reduced mod the order.
// Nothing when the cost is outside the acceptable range or the memory
// cannot be had.
std::optional<ProverSecrets> deriveSecrets(const std::string &password, const Identities &ids,
		const Salt &salt, const PasswordCost &cost);
// The record for secrets (L = w1*P).
Record makeRecord(const ProverSecrets &secrets);
// Whether the bytes are a point of the group other than the identity.
bool isValidPoint(const Point &p);

// The prover's side of one exchange.
class Prover
{
public:
	// x: the random scalar, given only to reproduce a published vector.
	Prover(const ProverSecrets &secrets, const Identities &ids,
			std::optional<Scalar> x = std::nullopt);
	~Prover();
	Prover(const Prover &) = delete;
	Prover &operator=(const Prover &) = delete;

	// shareP = x*P + w0*M, the first message.
	const Point &share() const { return m_share; }
	// Checks the verifier's share and confirmation; on success the
	// prover's confirmation to send back and the shared key. Nothing when
	// shareV is no valid point or confirmV is wrong: the verifier does not
	// hold the record of this password.
	struct Finish
	{
		Confirmation confirm;
		Key shared;
	};
	std::optional<Finish> finish(const Point &shareV, const Confirmation &confirmV);

private:
	struct Impl;
	std::unique_ptr<Impl> m;
	Point m_share;
};

// The verifier's side of one exchange.
class Verifier
{
public:
	// y: the random scalar, given only to reproduce a published vector.
	Verifier(const Record &record, const Identities &ids, std::optional<Scalar> y = std::nullopt);
	~Verifier();
	Verifier(const Verifier &) = delete;
	Verifier &operator=(const Verifier &) = delete;

	// Answers the prover's share with shareV = y*P + w0*N and the
	// verifier's confirmation. Nothing when shareP is no valid point or the
	// record is unusable (then the exchange has failed).
	struct Answer
	{
		Point share;
		Confirmation confirm;
	};
	std::optional<Answer> respond(const Point &shareP);
	// Whether the prover's confirmation is right: it holds w1. Only after
	// respond answered.
	bool verify(const Confirmation &confirmP) const;
	// The key both sides share once verify said yes.
	const Key &sharedKey() const { return m_shared; }

private:
	struct Impl;
	std::unique_ptr<Impl> m;
	Key m_shared{};
	Confirmation m_expected{};
	bool m_answered = false;
};

} // namespace pake
