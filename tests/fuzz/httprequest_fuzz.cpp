// Feeds arbitrary bytes, in pieces of arbitrary sizes, into the reader of
// the metrics endpoint's request heads. Nothing may crash it, grow it past
// its bound, or make it take a head that is not a request line of our form.
//
// Input: [chunk u8][bytes...]; the bytes are fed chunk + 1 at a time.

#include "httprequest.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	size_t chunk = (size_t)data[0] + 1;
	HttpRequestParser parser;
	const char *bytes = (const char *)data + 1;
	size_t left = size - 1;
	while (left > 0) {
		size_t n = left < chunk ? left : chunk;
		parser.feed(bytes, n);
		bytes += n;
		left -= n;
	}
	int status = metrics_status(parser.status(), parser.request());
	if (parser.status() == HttpRequestParser::COMPLETE) {
		const HttpRequest &r = parser.request();
		if (r.method.empty() || r.target.empty() || r.target[0] != '/')
			abort();
		if (r.minor_version == 1 && !r.has_host)
			abort();
	}
	if (status != 200 && status != 400 && status != 404 && status != 405)
		abort();
	http_response(status, "text/plain", "x");
	return 0;
}
