#pragma once
// The head of an HTTP/1.x request (RFC 9112), read with hard bounds, for
// the metrics endpoint: the request line and the header fields, never a
// body. Bytes from anyone who can reach the port are taken; nothing in
// them can make the parser hold more than HTTP_HEAD_BYTES_MAX bytes or
// read out of bounds.

#include <cstddef>
#include <string>

// The longest request head taken, request line and header fields; the
// longest request line; the most header fields.
const size_t HTTP_HEAD_BYTES_MAX = 8192;
const size_t HTTP_REQUEST_LINE_MAX = 2048;
const size_t HTTP_HEADER_FIELDS_MAX = 64;

struct HttpRequest
{
	std::string method;
	std::string target; // origin form: starts with '/'
	int minor_version = 1; // HTTP/1.minor_version
	bool has_host = false;
};

class HttpRequestParser
{
public:
	enum Status
	{
		NEED_MORE, // the head is not complete yet
		COMPLETE,  // request() holds it
		BAD,       // not a request head we take: answer 400 and close
	};
	// Takes the next bytes of the connection. Once COMPLETE or BAD, later
	// bytes are ignored and the status stays.
	Status feed(const char *data, size_t size);
	Status status() const { return m_status; }
	const HttpRequest &request() const { return m_request; }

private:
	Status parse();
	bool parseRequestLine(const std::string &line);
	bool parseField(const std::string &line);

	std::string m_head;
	Status m_status = NEED_MORE;
	HttpRequest m_request;
};

// The answer to a request head of the metrics endpoint: 200 for GET of
// /metrics (a query is ignored), 405 for another method on it, 404 for
// another target, 400 for a head that was BAD.
int metrics_status(HttpRequestParser::Status status, const HttpRequest &request);

// A whole response that closes the connection: status line, Content-Type
// and Content-Length (and Allow for 405), then the body (for errors, the
// reason phrase).
std::string http_response(int status, const std::string &content_type, const std::string &body);
