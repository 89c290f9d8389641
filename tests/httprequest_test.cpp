// The bounded reader of request heads and the endpoint's answers.

#include "httprequest.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Feeds the bytes to a fresh parser, whole when chunk is 0, else in pieces of chunk bytes. What
// feed returns is ignored because the parser keeps its status. An unfinished head gives 0, which
// no HTTP answer uses, so one int covers both outcomes.
int status_of(const std::string &bytes, size_t chunk = 0)
{
	HttpRequestParser p;
	if (chunk == 0) {
		p.feed(bytes.data(), bytes.size());
	} else {
		// The last piece may be shorter: 10 bytes in chunks of 4 go as 4, 4 and 2. Empty input
		// feeds nothing here, and the parser must still want more.
		for (size_t at = 0; at < bytes.size(); at += chunk)
			p.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
	}
	if (p.status() == HttpRequestParser::NEED_MORE)
		return 0;
	return metrics_status(p.status(), p.request());
}

} // namespace

TEST(HttpRequest, AnswersByRequest)
{
	// A plain char pointer would end the string at the inner NUL, so the case below passes sizeof
	// - 1 as the length: that keeps the inner NUL and drops only the terminator.
	static const char NUL_IN_FIELD[] = "GET /metrics HTTP/1.1\r\nHost: x\0\r\n\r\n";
	// The value alone fills the whole head allowance, so the name and the request line before it
	// push the head over the bound.
	const std::string big_field = "X-Big: " + std::string(HTTP_HEAD_BYTES_MAX, 'a') + "\r\n";
	std::string many_fields;
	// The <= makes one field more than the maximum, even before Host is counted.
	for (size_t i = 0; i <= HTTP_HEADER_FIELDS_MAX; i++)
		many_fields += "X-" + std::to_string(i) + ": 1\r\n";
	struct Case
	{
		std::string request;
		int status; // 0: still waiting for the rest
	};
	const Case cases[] = {
		{"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
		{"GET /metrics HTTP/1.0\r\n\r\n", 200},
		{"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", 200},
		{"GET /metrics HTTP/1.1\nHost: x\n\n", 200},
		{"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 200},
		{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
		{"GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", 404},
		{"POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
		{"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
		// Not a request head we take.
		{"GET /metrics HTTP/1.1\r\n\r\n", 400},          // HTTP/1.1 without Host
		{"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
		{"GET /metrics HTTP/2.0\r\n\r\n", 400},
		{"GET /metrics\r\n\r\n", 400},
		{"GET  /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
		{"GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
		{"G(T /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
		{"GET /met\x7frics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
		{"\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
		{"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400},
		{"GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400},
		{"GET /metrics HTTP/1.1\r\nHost: x\rY\r\n\r\n", 400},
		{std::string(NUL_IN_FIELD, sizeof(NUL_IN_FIELD) - 1), 400},
		{"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
		{"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
		{"GET /metrics HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 400},
		// Bounds: a head or a request line too long is refused before its end.
		{"GET /metrics HTTP/1.1\r\nHost: x\r\n" + big_field, 400},
		{"GET /" + std::string(HTTP_REQUEST_LINE_MAX, 'a'), 400},
		// Incomplete, within the bounds: more is awaited.
		{"GET /metrics HTTP/1.1\r\nHost: x\r\n", 0},
		{"GET /metr", 0},
		{"", 0},
	};
	for (const Case &c : cases) {
		// The trace is cut to 80 characters because some requests are as long as the bounds
		// themselves.
		SCOPED_TRACE(c.request.substr(0, 80));
		EXPECT_EQ(status_of(c.request), c.status);
		// Byte by byte, the same.
		EXPECT_EQ(status_of(c.request, 1), c.status);
	}
}

TEST(HttpRequest, LaterBytesChangeNothingAndNothingGrowsPastTheBound)
{
	HttpRequestParser p;
	std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
	EXPECT_EQ(p.feed(head.data(), head.size()), HttpRequestParser::COMPLETE);
	// Bytes after the blank line must neither reopen a finished head nor alter the request already
	// read.
	EXPECT_EQ(p.feed("garbage", 7), HttpRequestParser::COMPLETE);
	EXPECT_EQ(p.request().target, "/metrics");

	// No line end is ever sent. The loop stops at the first answer other than NEED_MORE, and its
	// 1000 rounds of 1005 bytes keep the test finite should the parser never refuse.
	HttpRequestParser flood;
	std::string chunk(1000, 'a');
	chunk = "GET /" + chunk;
	HttpRequestParser::Status s = HttpRequestParser::NEED_MORE;
	for (int i = 0; i < 1000 && s == HttpRequestParser::NEED_MORE; i++)
		s = flood.feed(chunk.data(), chunk.size());
	EXPECT_EQ(s, HttpRequestParser::BAD);
}

TEST(HttpRequest, Responses)
{
	std::string ok = http_response(200, "text/plain; version=0.0.4", "a 1\n");
	EXPECT_EQ(ok, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
			"Content-Length: 4\r\nConnection: close\r\n\r\na 1\n");
	// The body passed in must not appear in a 405, which names the allowed method instead.
	std::string not_allowed = http_response(405, "x", "secret");
	EXPECT_NE(not_allowed.find("\r\nAllow: GET\r\n"), std::string::npos);
	EXPECT_EQ(not_allowed.find("secret"), std::string::npos);
	// Searching backwards from position 0 can match only at the start, so this checks the prefix.
	EXPECT_EQ(http_response(400, "x", "").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}
