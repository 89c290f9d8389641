#pragma once
// Tokens that prove a client receives at the address it sends from, made
// and checked without keeping anything per client: a keyed hash of the
// address and the time, which only this process can make. A sender that
// forges its address never sees the token sent to it, and cannot make one.

#include "transport.h"
#include "types.h"

#include <array>

namespace con
{

const u32 COOKIE_SIZE = 16;
// A token is good for the period it was made in and the next one, seconds:
// between 10 and 20 s, time enough for a round trip on the worst path.
const double COOKIE_PERIOD = 10.0;

typedef std::array<u8, COOKIE_SIZE> Cookie;

class CookieIssuer
{
public:
	// With a random key of its own: no two processes, or two starts of one,
	// take each other's tokens.
	CookieIssuer();

	// The token for `address` at `now` seconds of the owner's clock.
	Cookie issue(const Address &address, double now) const;
	// Whether `token` (COOKIE_SIZE bytes) was issued to `address` in this
	// period or the one before. Takes the same time whatever the bytes.
	bool valid(const Address &address, const u8 *token, double now) const;

private:
	Cookie make(const Address &address, u32 period) const;

	u8 m_key[32];
};

// A uniformly chosen number in [lowest, highest], from the system's
// secure source: nobody can tell the next one from those seen before.
u32 unpredictable(u32 lowest, u32 highest);

} // namespace con
