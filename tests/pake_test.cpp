// The password exchange: the published vectors of its suite, both sides
// agreeing only on the right password, and what a holder of the record or
// of a recorded exchange can do with it (nothing).

#include "pake.h"

#include <gtest/gtest.h>

#include <string>

using namespace pake;

namespace
{

template <size_t N>
std::array<u8, N> hex(const char *s)
{
	std::array<u8, N> out{};
	EXPECT_EQ(strlen(s), 2 * N) << s;
	for (size_t i = 0; i < N; i++)
		out[i] = (u8)std::stoi(std::string(s + 2 * i, 2), nullptr, 16);
	return out;
}

const Identities RFC_IDS = {"SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256 Test Vectors", "client",
		"server"};

ProverSecrets rfc_secrets()
{
	ProverSecrets s;
	s.w0 = hex<32>("bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3");
	s.w1 = hex<32>("7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba");
	return s;
}

const PasswordCost CHEAP = {1, 64};

ProverSecrets secrets_of(const std::string &password, const Salt &salt,
		const Identities &ids = {"test", "Ada", ""})
{
	std::optional<ProverSecrets> s = deriveSecrets(password, ids, salt, CHEAP);
	EXPECT_TRUE(s.has_value());
	return s.value_or(ProverSecrets{});
}

// One run of the exchange, the verifier naming the prover as
// verifier_ids does; whether the verifier accepts the prover.
bool exchange(const ProverSecrets &prover_secrets, const Record &record,
		const Identities &verifier_ids = {"test", "Ada", ""})
{
	Prover prover(prover_secrets, {"test", "Ada", ""});
	Verifier verifier(record, verifier_ids);
	std::optional<Verifier::Answer> answer = verifier.respond(prover.share());
	if (!answer)
		return false;
	std::optional<Prover::Finish> done = prover.finish(answer->share, answer->confirm);
	if (!done)
		return false;
	EXPECT_EQ(done->shared, verifier.sharedKey());
	return verifier.verify(done->confirm);
}

// A password with its record: where most tests start.
struct Registered
{
	Salt salt = randomSalt();
	ProverSecrets secrets = secrets_of("pw", salt);
	Record record = makeRecord(secrets);
	Identities ids = {"test", "Ada", ""};
};

} // namespace

// RFC 9383, appendix C: every value from the given scalars.
TEST(Pake, ReproducesThePublishedVectors)
{
	ProverSecrets secrets = rfc_secrets();
	Record record = makeRecord(secrets);
	EXPECT_EQ(record.L, hex<65>("04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc0"
								"0f00bfedcbd09b2400142d40a14f2064ef31dfaa903b91d1faea7093d835966efd"));
	Prover prover(secrets, RFC_IDS,
			hex<32>("d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539"));
	EXPECT_EQ(prover.share(), hex<65>("04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c1"
									  "5c0c1de127727f418b5966afadfdd95a6e4591d171056b333dab97a79c71"
									  "93e341727"));
	Verifier verifier(record, RFC_IDS,
			hex<32>("717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3"));
	std::optional<Verifier::Answer> answer = verifier.respond(prover.share());
	ASSERT_TRUE(answer);
	EXPECT_EQ(answer->share, hex<65>("04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea758"
									 "10fb5cc1ca7494db39e82ff2f50665255d76173e09986ab46742c798a9a684"
									 "37b048"));
	EXPECT_EQ(answer->confirm,
			hex<32>("9747bcc4f8fe9f63defee53ac9b07876d907d55047e6ff2def2e7529089d3e68"));
	std::optional<Prover::Finish> done = prover.finish(answer->share, answer->confirm);
	ASSERT_TRUE(done);
	EXPECT_EQ(done->confirm, hex<32>("926cc713504b9b4d76c9162ded04b5493e89109f6d89462cd33adc46fda27527"));
	EXPECT_EQ(done->shared, hex<32>("0c5f8ccd1413423a54f6c1fb26ff01534a87f893779c6e68666d772bfd91f3e7"));
	EXPECT_EQ(verifier.sharedKey(), done->shared);
	EXPECT_TRUE(verifier.verify(done->confirm));
}

TEST(Pake, OnlyTheRightPasswordAndNamesAgree)
{
	Salt salt = randomSalt();
	ProverSecrets right = secrets_of("correct horse", salt);
	Record record = makeRecord(right);
	EXPECT_TRUE(exchange(right, record));
	EXPECT_FALSE(exchange(secrets_of("correct hors", salt), record));
	EXPECT_FALSE(exchange(secrets_of("correct horse", randomSalt()), record));
	// The name is bound into the derivation and into the transcript.
	EXPECT_FALSE(exchange(secrets_of("correct horse", salt, {"test", "Eve", ""}), record));
	EXPECT_FALSE(exchange(right, record, {"test", "Eve", ""}));
	EXPECT_FALSE(exchange(right, record, {"another game", "Ada", ""}));
}

TEST(Pake, DerivationIsDeterministicAndBounded)
{
	Salt salt = randomSalt();
	Identities ids = {"test", "Ada", ""};
	EXPECT_EQ(secrets_of("pw", salt).w1, secrets_of("pw", salt).w1);
	EXPECT_NE(secrets_of("pw", salt).w0, secrets_of("pw", salt).w1);
	// A server cannot make a client spend without limit.
	EXPECT_FALSE(deriveSecrets("pw", ids, salt, {PASSWORD_COST_MAX.opslimit + 1, 64}));
	EXPECT_FALSE(deriveSecrets("pw", ids, salt, {1, PASSWORD_COST_MAX.memlimit_kib + 1}));
	EXPECT_FALSE(deriveSecrets("pw", ids, salt, {0, 64}));
	EXPECT_FALSE(deriveSecrets("pw", ids, salt, {1, 1}));
}

// The stored record is no password: not as the password, nor as the
// prover's secrets.
TEST(Pake, TheRecordDoesNotLogIn)
{
	Salt salt = randomSalt();
	ProverSecrets right = secrets_of("hunter2", salt);
	Record record = makeRecord(right);
	std::string stored((const char *)record.w0.data(), record.w0.size());
	stored.append((const char *)record.L.data(), record.L.size());
	EXPECT_FALSE(exchange(secrets_of(stored, salt), record));
	// w0 is known to the holder; w1 is not in the record. The best guesses
	// at it from what is there fail.
	ProverSecrets forged;
	forged.w0 = record.w0;
	forged.w1 = record.w0;
	EXPECT_FALSE(exchange(forged, record));
	std::copy(record.L.begin() + 1, record.L.begin() + 33, forged.w1.begin());
	EXPECT_FALSE(exchange(forged, record));
}

// A recorded exchange replayed to a new verifier meets a fresh y: the old
// confirmation does not fit, and neither does the old share's answer.
TEST(Pake, AReplayedExchangeFails)
{
	Registered r;
	const Record &record = r.record;
	const Identities &ids = r.ids;
	Prover prover(r.secrets, ids);
	Verifier first(record, ids);
	std::optional<Verifier::Answer> answer = first.respond(prover.share());
	ASSERT_TRUE(answer);
	std::optional<Prover::Finish> done = prover.finish(answer->share, answer->confirm);
	ASSERT_TRUE(done && first.verify(done->confirm));

	Verifier second(record, ids);
	std::optional<Verifier::Answer> again = second.respond(prover.share());
	ASSERT_TRUE(again);
	EXPECT_NE(again->share, answer->share);
	EXPECT_FALSE(second.verify(done->confirm));
	// One answer per verifier; nothing verifies before it.
	EXPECT_FALSE(second.respond(prover.share()));
	Verifier unanswered(record, ids);
	EXPECT_FALSE(unanswered.verify(done->confirm));
}

// Shares that are no points, the identity, or off the curve are refused
// without an answer; so is an unusable record.
TEST(Pake, BadPointsAreRefused)
{
	Registered r;
	const Record &record = r.record;
	const Identities &ids = r.ids;
	Prover prover(r.secrets, ids);
	Point off_curve = prover.share();
	off_curve[64] ^= 1;
	Point compressed_tag = prover.share();
	compressed_tag[0] = 0x02;
	Point zeros{};
	for (const Point &bad : {off_curve, compressed_tag, zeros}) {
		EXPECT_FALSE(isValidPoint(bad));
		Verifier verifier(record, ids);
		EXPECT_FALSE(verifier.respond(bad));
		EXPECT_FALSE(prover.finish(bad, Confirmation{}));
	}
	EXPECT_TRUE(isValidPoint(record.L));
	Record broken = record;
	broken.L = off_curve;
	Verifier verifier(broken, ids);
	EXPECT_FALSE(verifier.respond(prover.share()));
	broken = record;
	broken.w0.fill(0xff); // above the order
	Verifier verifier2(broken, ids);
	EXPECT_FALSE(verifier2.respond(prover.share()));
}
