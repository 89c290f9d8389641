#include "pake.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

// Why SPAKE2+ with this suite: it is an augmented PAKE, so the server's
// record does not let its holder log in, unlike a balanced PAKE or a
// password hash that the client sends; it is published with constants and
// test vectors for P-256 (RFC 9383, whose vectors the tests reproduce), and
// it costs the server a few point multiplications. OPAQUE needs an OPRF
// that no Debian 12 library ships; SRP-6a's group arithmetic in OpenSSL is
// deprecated there. Argon2id makes each guess at a stolen record cost the
// attacker memory as well as time.

namespace pake
{

namespace
{

// The suite's M and N (RFC 9383, P256), SEC1 compressed.
const char M_HEX[] = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
const char N_HEX[] = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";
// w0s and w1s: the scalar's 32 bytes and 64 more bits, so that the
// reduction mod the order leaves no measurable bias.
const size_t DERIVED_HALF_SIZE = 40;

struct BnFree
{
	void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct PointFree
{
	void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
typedef std::unique_ptr<BIGNUM, BnFree> Bn;
typedef std::unique_ptr<EC_POINT, PointFree> EcPoint;

// The group with its generator, order, M and N, and a scratch context: one
// per exchange, since none of it may be shared between threads.
struct Group
{
	EC_GROUP *group = nullptr;
	BN_CTX *ctx = nullptr;
	const BIGNUM *order = nullptr;
	EcPoint M, N;

	Group()
	{
		group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
		ctx = BN_CTX_secure_new();
		if (group == nullptr || ctx == nullptr)
			throw std::runtime_error("SPAKE2+: the group P-256 is not available");
		order = EC_GROUP_get0_order(group);
		M = fromHex(M_HEX);
		N = fromHex(N_HEX);
	}
	~Group()
	{
		BN_CTX_free(ctx);
		EC_GROUP_free(group);
	}
	Group(const Group &) = delete;
	Group &operator=(const Group &) = delete;

	EcPoint fromHex(const char *hex)
	{
		EcPoint p(EC_POINT_new(group));
		if (p == nullptr || EC_POINT_hex2point(group, hex, p.get(), ctx) == nullptr)
			throw std::runtime_error("SPAKE2+: bad constant point");
		return p;
	}
	EcPoint newPoint()
	{
		EcPoint p(EC_POINT_new(group));
		if (p == nullptr)
			throw std::bad_alloc();
		return p;
	}
	// The point the bytes hold; null unless it is on the curve and not
	// the identity (the uncompressed form only: the messages are fixed).
	EcPoint decode(const Point &bytes)
	{
		if (bytes[0] != POINT_CONVERSION_UNCOMPRESSED)
			return nullptr;
		EcPoint p = newPoint();
		if (EC_POINT_oct2point(group, p.get(), bytes.data(), bytes.size(), ctx) != 1 ||
				EC_POINT_is_on_curve(group, p.get(), ctx) != 1 ||
				EC_POINT_is_at_infinity(group, p.get()))
			return nullptr;
		return p;
	}
	// False for the identity, which has no such encoding.
	bool encode(const EC_POINT *p, u8 *out)
	{
		return EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out, POINT_SIZE, ctx) ==
				POINT_SIZE;
	}
	std::vector<u8> encoded(const EC_POINT *p)
	{
		std::vector<u8> out(POINT_SIZE);
		if (!encode(p, out.data()))
			throw std::runtime_error("SPAKE2+: constant point at infinity");
		return out;
	}
	// The scalar the bytes hold; null when it is not below the order.
	Bn scalar(const Scalar &bytes)
	{
		Bn s(BN_secure_new());
		if (s == nullptr || BN_bin2bn(bytes.data(), (int)bytes.size(), s.get()) == nullptr)
			throw std::bad_alloc();
		if (BN_cmp(s.get(), order) >= 0)
			return nullptr;
		return s;
	}
	Bn randomScalar()
	{
		Bn s(BN_secure_new());
		if (s == nullptr)
			throw std::bad_alloc();
		do {
			if (BN_priv_rand_range(s.get(), order) != 1)
				throw std::runtime_error("SPAKE2+: no random numbers");
		} while (BN_is_zero(s.get()));
		return s;
	}
	// base*a when p is null, else p*b: one scalar per call, which OpenSSL
	// multiplies in constant time (with both it takes a variable-time way).
	EcPoint mul(const BIGNUM *a, const EC_POINT *p, const BIGNUM *b)
	{
		EcPoint r = newPoint();
		int ok = p == nullptr ? EC_POINT_mul(group, r.get(), a, nullptr, nullptr, ctx)
							  : EC_POINT_mul(group, r.get(), nullptr, p, b, ctx);
		if (ok != 1)
			throw std::runtime_error("SPAKE2+: point multiplication failed");
		return r;
	}
	// a*base + b*blind: a share.
	EcPoint blinded(const BIGNUM *a, const EC_POINT *blind, const BIGNUM *b)
	{
		EcPoint r = mul(a, nullptr, nullptr);
		EcPoint t = mul(nullptr, blind, b);
		if (EC_POINT_add(group, r.get(), r.get(), t.get(), ctx) != 1)
			throw std::runtime_error("SPAKE2+: point addition failed");
		return r;
	}
	// share - w0*blind: what a share holds beyond the password's part.
	EcPoint unblind(const EC_POINT *share, const EC_POINT *blind, const BIGNUM *w0)
	{
		EcPoint t = mul(nullptr, blind, w0);
		EcPoint r = newPoint();
		if (EC_POINT_invert(group, t.get(), ctx) != 1 ||
				EC_POINT_add(group, r.get(), share, t.get(), ctx) != 1)
			throw std::runtime_error("SPAKE2+: point addition failed");
		return r;
	}
};

void put_with_length(std::vector<u8> &out, const u8 *data, size_t size)
{
	// len(x): eight bytes, little-endian.
	for (int i = 0; i < 8; i++)
		out.push_back((u8)((u64)size >> (8 * i)));
	out.insert(out.end(), data, data + size);
}
void put_with_length(std::vector<u8> &out, const std::string &s)
{
	put_with_length(out, (const u8 *)s.data(), s.size());
}

void hkdf_sha256(const Key &ikm, const char *info, u8 *out, size_t outlen)
{
	EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
	EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
	EVP_KDF_free(kdf);
	if (kctx == nullptr)
		throw std::runtime_error("SPAKE2+: HKDF is not available");
	// No salt: HKDF then uses a string of zeros, as the suite says.
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char *)"SHA256", 0),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void *)ikm.data(), ikm.size()),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, (void *)info, strlen(info)),
		OSSL_PARAM_construct_end(),
	};
	int ok = EVP_KDF_derive(kctx, out, outlen, params);
	EVP_KDF_CTX_free(kctx);
	if (ok != 1)
		throw std::runtime_error("SPAKE2+: HKDF failed");
}

Confirmation hmac_sha256(const u8 *key, const Point &message)
{
	Confirmation mac;
	unsigned int len = 0;
	if (HMAC(EVP_sha256(), key, KEY_SIZE, message.data(), message.size(), mac.data(), &len) ==
					nullptr ||
			len != mac.size())
		throw std::runtime_error("SPAKE2+: HMAC failed");
	return mac;
}

// What both sides derive from the transcript.
struct Keys
{
	Confirmation confirmP; // the prover's: HMAC(K_confirmP, shareV)
	Confirmation confirmV; // the verifier's: HMAC(K_confirmV, shareP)
	Key shared;
};

// TT, K_main = Hash(TT), and the confirmation and shared keys from it.
Keys derive_keys(Group &g, const Identities &ids, const Point &shareP, const Point &shareV,
		const EC_POINT *Z, const EC_POINT *V, const BIGNUM *w0)
{
	std::vector<u8> tt;
	put_with_length(tt, ids.context);
	put_with_length(tt, ids.prover);
	put_with_length(tt, ids.verifier);
	std::vector<u8> m = g.encoded(g.M.get()), n = g.encoded(g.N.get());
	put_with_length(tt, m.data(), m.size());
	put_with_length(tt, n.data(), n.size());
	put_with_length(tt, shareP.data(), shareP.size());
	put_with_length(tt, shareV.data(), shareV.size());
	Point z, v;
	// Z or V at the identity: a share made to cancel the password's part.
	if (!g.encode(Z, z.data()) || !g.encode(V, v.data()))
		throw std::invalid_argument("SPAKE2+: degenerate share");
	put_with_length(tt, z.data(), z.size());
	put_with_length(tt, v.data(), v.size());
	Scalar w0_bytes;
	BN_bn2binpad(w0, w0_bytes.data(), (int)w0_bytes.size());
	put_with_length(tt, w0_bytes.data(), w0_bytes.size());

	Key k_main;
	unsigned int len = 0;
	if (EVP_Digest(tt.data(), tt.size(), k_main.data(), &len, EVP_sha256(), nullptr) != 1)
		throw std::runtime_error("SPAKE2+: SHA-256 failed");
	OPENSSL_cleanse(tt.data(), tt.size());

	u8 confirmation_keys[2 * KEY_SIZE];
	hkdf_sha256(k_main, "ConfirmationKeys", confirmation_keys, sizeof(confirmation_keys));
	Keys keys;
	keys.confirmP = hmac_sha256(confirmation_keys, shareV);
	keys.confirmV = hmac_sha256(confirmation_keys + KEY_SIZE, shareP);
	hkdf_sha256(k_main, "SharedKey", keys.shared.data(), keys.shared.size());
	OPENSSL_cleanse(confirmation_keys, sizeof(confirmation_keys));
	OPENSSL_cleanse(k_main.data(), k_main.size());
	return keys;
}

Scalar to_scalar(const BIGNUM *b)
{
	Scalar s;
	BN_bn2binpad(b, s.data(), (int)s.size());
	return s;
}

} // namespace

bool passwordCostAcceptable(const PasswordCost &cost)
{
	return cost.opslimit >= PASSWORD_COST_MIN.opslimit &&
			cost.opslimit <= PASSWORD_COST_MAX.opslimit &&
			cost.memlimit_kib >= PASSWORD_COST_MIN.memlimit_kib &&
			cost.memlimit_kib <= PASSWORD_COST_MAX.memlimit_kib;
}

ProverSecrets::~ProverSecrets()
{
	sodium_memzero(w0.data(), w0.size());
	sodium_memzero(w1.data(), w1.size());
}

Salt randomSalt()
{
	if (sodium_init() < 0)
		throw std::runtime_error("libsodium cannot be initialised");
	Salt salt;
	randombytes_buf(salt.data(), salt.size());
	return salt;
}

std::optional<ProverSecrets> deriveSecrets(const std::string &password, const Identities &ids,
		const Salt &salt, const PasswordCost &cost)
{
	if (!passwordCostAcceptable(cost) || sodium_init() < 0)
		return std::nullopt;
	std::vector<u8> input;
	put_with_length(input, password);
	put_with_length(input, ids.prover);
	put_with_length(input, ids.verifier);
	u8 derived[2 * DERIVED_HALF_SIZE];
	int rc = crypto_pwhash(derived, sizeof(derived), (const char *)input.data(), input.size(),
			salt.data(), cost.opslimit, (size_t)cost.memlimit_kib * 1024,
			crypto_pwhash_ALG_ARGON2ID13);
	sodium_memzero(input.data(), input.size());
	if (rc != 0)
		return std::nullopt;
	Group g;
	Bn w0(BN_secure_new()), w1(BN_secure_new());
	bool ok = w0 != nullptr && w1 != nullptr &&
			BN_bin2bn(derived, DERIVED_HALF_SIZE, w0.get()) != nullptr &&
			BN_bin2bn(derived + DERIVED_HALF_SIZE, DERIVED_HALF_SIZE, w1.get()) != nullptr &&
			BN_nnmod(w0.get(), w0.get(), g.order, g.ctx) == 1 &&
			BN_nnmod(w1.get(), w1.get(), g.order, g.ctx) == 1;
	sodium_memzero(derived, sizeof(derived));
	// w1 = 0 would make L the identity, which no record may hold.
	if (!ok || BN_is_zero(w1.get()))
		return std::nullopt;
	ProverSecrets secrets;
	secrets.w0 = to_scalar(w0.get());
	secrets.w1 = to_scalar(w1.get());
	return secrets;
}

Record makeRecord(const ProverSecrets &secrets)
{
	Group g;
	Bn w1 = g.scalar(secrets.w1);
	if (w1 == nullptr)
		throw std::invalid_argument("SPAKE2+: w1 is not below the order");
	Record record;
	record.w0 = secrets.w0;
	if (!g.encode(g.mul(w1.get(), nullptr, nullptr).get(), record.L.data()))
		throw std::invalid_argument("SPAKE2+: w1 is zero");
	return record;
}

bool isValidPoint(const Point &p)
{
	Group g;
	return g.decode(p) != nullptr;
}

struct Prover::Impl
{
	Group g;
	Identities ids;
	Bn x, w0, w1;
};

Prover::Prover(const ProverSecrets &secrets, const Identities &ids, std::optional<Scalar> x)
	: m(new Impl)
{
	m->ids = ids;
	m->w0 = m->g.scalar(secrets.w0);
	m->w1 = m->g.scalar(secrets.w1);
	if (m->w0 == nullptr || m->w1 == nullptr)
		throw std::invalid_argument("SPAKE2+: secrets not below the order");
	m->x = x ? m->g.scalar(*x) : m->g.randomScalar();
	if (m->x == nullptr)
		throw std::invalid_argument("SPAKE2+: x not below the order");
	// X = x*P + w0*M
	if (!m->g.encode(m->g.blinded(m->x.get(), m->g.M.get(), m->w0.get()).get(), m_share.data()))
		throw std::runtime_error("SPAKE2+: share at infinity");
}

Prover::~Prover() = default;

std::optional<Prover::Finish> Prover::finish(const Point &shareV, const Confirmation &confirmV)
{
	Group &g = m->g;
	EcPoint Y = g.decode(shareV);
	if (Y == nullptr)
		return std::nullopt;
	// Z = h*x*(Y - w0*N), V = h*w1*(Y - w0*N); h is 1 for P-256.
	EcPoint t = g.unblind(Y.get(), g.N.get(), m->w0.get());
	EcPoint Z = g.mul(nullptr, t.get(), m->x.get());
	EcPoint V = g.mul(nullptr, t.get(), m->w1.get());
	Keys keys;
	try {
		keys = derive_keys(g, m->ids, m_share, shareV, Z.get(), V.get(), m->w0.get());
	} catch (std::invalid_argument &) {
		return std::nullopt;
	}
	if (CRYPTO_memcmp(keys.confirmV.data(), confirmV.data(), CONFIRM_SIZE) != 0)
		return std::nullopt;
	return Finish{keys.confirmP, keys.shared};
}

struct Verifier::Impl
{
	Group g;
	Identities ids;
	Bn y, w0;
	EcPoint L;
};

Verifier::Verifier(const Record &record, const Identities &ids, std::optional<Scalar> y)
	: m(new Impl)
{
	m->ids = ids;
	// A record that is not what a prover makes fails every exchange.
	m->w0 = m->g.scalar(record.w0);
	m->L = m->g.decode(record.L);
	m->y = y ? m->g.scalar(*y) : m->g.randomScalar();
	if (m->y == nullptr)
		throw std::invalid_argument("SPAKE2+: y not below the order");
}

Verifier::~Verifier() = default;

std::optional<Verifier::Answer> Verifier::respond(const Point &shareP)
{
	Group &g = m->g;
	if (m_answered || m->w0 == nullptr || m->L == nullptr)
		return std::nullopt;
	EcPoint X = g.decode(shareP);
	if (X == nullptr)
		return std::nullopt;
	Answer answer;
	// Y = y*P + w0*N; Z = h*y*(X - w0*M), V = h*y*L.
	if (!g.encode(g.blinded(m->y.get(), g.N.get(), m->w0.get()).get(), answer.share.data()))
		return std::nullopt;
	EcPoint t = g.unblind(X.get(), g.M.get(), m->w0.get());
	EcPoint Z = g.mul(nullptr, t.get(), m->y.get());
	EcPoint V = g.mul(nullptr, m->L.get(), m->y.get());
	Keys keys;
	try {
		keys = derive_keys(g, m->ids, shareP, answer.share, Z.get(), V.get(), m->w0.get());
	} catch (std::invalid_argument &) {
		return std::nullopt;
	}
	answer.confirm = keys.confirmV;
	m_expected = keys.confirmP;
	m_shared = keys.shared;
	m_answered = true;
	return answer;
}

bool Verifier::verify(const Confirmation &confirmP) const
{
	return m_answered && CRYPTO_memcmp(m_expected.data(), confirmP.data(), CONFIRM_SIZE) == 0;
}

} // namespace pake
