/*
 * Issues tokens that prove a peer receives at its address, without storing any of them. A token is
 * a keyed hash of the address, port and time period; valid computes it again and compares. The key
 * is random for each issuer, so only the issuer that made a token accepts it.
 */
#include "cookie.h"

#include "bytes.h"

#include <sodium.h>

#include <cassert>
#include <cmath>
#include <stdexcept>

namespace con
{

namespace
{

void initSodium()
{
	// Safe to call from any thread, any number of times.
	if (sodium_init() < 0)
		throw std::runtime_error("The system's random source is not available");
}

} // namespace

CookieIssuer::CookieIssuer()
{
	static_assert(sizeof(m_key) == crypto_generichash_KEYBYTES, "a key for keyed BLAKE2b");
	initSodium();
	randombytes_buf(m_key, sizeof(m_key));
}

Cookie CookieIssuer::make(const Address &address, u32 period) const
{
	// Period, address and port fill all 10 bytes at fixed places, so different inputs never hash
	// the same bytes.
	u8 input[10];
	writeU32(&input[0], period);
	writeU32(&input[4], address.getAddress());
	writeU16(&input[8], address.getPort());
	Cookie token;
	crypto_generichash(token.data(), token.size(), input, sizeof(input), m_key, sizeof(m_key));
	return token;
}

Cookie CookieIssuer::issue(const Address &address, double now) const
{
	return make(address, (u32)std::floor(now / COOKIE_PERIOD));
}

bool CookieIssuer::valid(const Address &address, const u8 *token, double now) const
{
	u32 period = (u32)std::floor(now / COOKIE_PERIOD);
	Cookie current = make(address, period);
	// In period 0 this wraps around to the highest number; the check of period below keeps that
	// token from being accepted.
	Cookie previous = make(address, period - 1);
	// Both compared, in constant time: how long a check takes tells a
	// guesser nothing.
	bool ok_current = sodium_memcmp(current.data(), token, COOKIE_SIZE) == 0;
	bool ok_previous = period != 0 && sodium_memcmp(previous.data(), token, COOKIE_SIZE) == 0;
	return ok_current || ok_previous;
}

u32 unpredictable(u32 lowest, u32 highest)
{
	assert(lowest <= highest);
	initSodium();
	// Both ends are included: 5 to 8 asks for a number below 4 and adds 0 to 3.
	return lowest + randombytes_uniform(highest - lowest + 1);
}

} // namespace con
