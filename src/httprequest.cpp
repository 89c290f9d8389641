#include "httprequest.h"

#include <algorithm>
#include <cstring>

namespace
{

// RFC 9110's tchar: what a method and a field name are made of.
bool is_token_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			(c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const std::string &s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (!is_token_char(c))
			return false;
	return true;
}

// Visible ASCII: what a request target is made of.
bool is_visible(const std::string &s)
{
	for (char c : s)
		if (c <= 0x20 || c >= 0x7f)
			return false;
	return true;
}

bool equals_ignoring_case(const std::string &a, const char *b)
{
	size_t n = strlen(b);
	if (a.size() != n)
		return false;
	for (size_t i = 0; i < n; i++) {
		char c = a[i];
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
		if (c != b[i])
			return false;
	}
	return true;
}

const char *reason_phrase(int status)
{
	switch (status) {
	case 200:
		return "OK";
	case 400:
		return "Bad Request";
	case 404:
		return "Not Found";
	case 405:
		return "Method Not Allowed";
	case 503:
		return "Service Unavailable";
	}
	return "Error";
}

} // namespace

HttpRequestParser::Status HttpRequestParser::feed(const char *data, size_t size)
{
	if (m_status != NEED_MORE)
		return m_status;
	// Never more than the bound is kept: one byte past it is enough to know.
	size_t room = HTTP_HEAD_BYTES_MAX + 1 - m_head.size();
	m_head.append(data, size < room ? size : room);
	m_status = parse();
	return m_status;
}

HttpRequestParser::Status HttpRequestParser::parse()
{
	// The head ends with an empty line; a bare LF ends a line too (RFC
	// 9112 lets a server take it).
	size_t end = m_head.find("\n\r\n");
	size_t end_lf = m_head.find("\n\n");
	if (end == std::string::npos && end_lf == std::string::npos) {
		if (m_head.size() > HTTP_HEAD_BYTES_MAX)
			return BAD;
		size_t first = m_head.find('\n');
		if ((first == std::string::npos ? m_head.size() : first) > HTTP_REQUEST_LINE_MAX)
			return BAD;
		return NEED_MORE;
	}
	size_t head_end = end == std::string::npos ? end_lf + 1
			: end_lf == std::string::npos ? end + 1 : std::min(end, end_lf) + 1;
	if (head_end > HTTP_HEAD_BYTES_MAX)
		return BAD;
	size_t fields = 0;
	bool first = true;
	for (size_t at = 0; at < head_end;) {
		size_t nl = m_head.find('\n', at);
		std::string line = m_head.substr(at, nl - at);
		at = nl + 1;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		// A bare CR inside a line, or any NUL, is refused (request smuggling).
		if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos)
			return BAD;
		if (first) {
			if (line.size() > HTTP_REQUEST_LINE_MAX || !parseRequestLine(line))
				return BAD;
			first = false;
			continue;
		}
		if (line.empty())
			break;
		if (++fields > HTTP_HEADER_FIELDS_MAX || !parseField(line))
			return BAD;
	}
	// HTTP/1.1 asks for exactly one Host field.
	if (m_request.minor_version == 1 && !m_request.has_host)
		return BAD;
	return COMPLETE;
}

bool HttpRequestParser::parseRequestLine(const std::string &line)
{
	size_t sp1 = line.find(' ');
	if (sp1 == std::string::npos)
		return false;
	size_t sp2 = line.find(' ', sp1 + 1);
	if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
		return false;
	std::string method = line.substr(0, sp1);
	std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
	std::string version = line.substr(sp2 + 1);
	if (!is_token(method) || target.empty() || target[0] != '/' || !is_visible(target))
		return false;
	if (version == "HTTP/1.1")
		m_request.minor_version = 1;
	else if (version == "HTTP/1.0")
		m_request.minor_version = 0;
	else
		return false;
	m_request.method = method;
	m_request.target = target;
	return true;
}

bool HttpRequestParser::parseField(const std::string &line)
{
	// A line folded onto the last one is refused, as RFC 9112 allows.
	size_t colon = line.find(':');
	if (colon == std::string::npos)
		return false;
	std::string name = line.substr(0, colon);
	if (!is_token(name))
		return false;
	std::string value = line.substr(colon + 1);
	for (char c : value)
		if ((unsigned char)c < 0x20 && c != '\t')
			return false;
	if (equals_ignoring_case(name, "host")) {
		if (m_request.has_host)
			return false;
		m_request.has_host = true;
	}
	// No body is read: a request that announces one is not for us, and
	// reading past it could take its body for the next request.
	if (equals_ignoring_case(name, "content-length")) {
		size_t first = value.find_first_not_of(" \t");
		size_t last = value.find_last_not_of(" \t");
		if (first == std::string::npos || value.substr(first, last - first + 1) != "0")
			return false;
	}
	if (equals_ignoring_case(name, "transfer-encoding"))
		return false;
	return true;
}

int metrics_status(HttpRequestParser::Status status, const HttpRequest &request)
{
	if (status != HttpRequestParser::COMPLETE)
		return 400;
	std::string path = request.target.substr(0, request.target.find('?'));
	if (path != "/metrics")
		return 404;
	if (request.method != "GET")
		return 405;
	return 200;
}

std::string http_response(int status, const std::string &content_type, const std::string &body)
{
	std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
	std::string payload = status == 200 ? body : std::string(reason_phrase(status)) + "\n";
	text += "Content-Type: " + (status == 200 ? content_type : std::string("text/plain; charset=utf-8")) +
			"\r\n";
	text += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
	if (status == 405)
		text += "Allow: GET\r\n";
	text += "Connection: close\r\n\r\n";
	return text + payload;
}
