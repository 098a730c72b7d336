// The head of a response (status line and header fields) written straight into one string, as
// Beast's serializer frames it, without building Beast's field list first: the head of every
// answer with a known length. Private to src/http.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace sivo::http {

// Content-Length, Transfer-Encoding and Connection are the transport's own: a handler's copy of
// them is never sent.
bool is_transport_header(std::string_view name);
// Whether a header name is an HTTP token (anything else is dropped, with a log line).
bool is_header_token(std::string_view name);
// Header values can carry outside text (file names, for instance); a line break in one would let
// that text add headers or a body of its own, so breaks and NULs become spaces.
std::string safe_header_value(std::string_view value);

// Appends "name: value\r\n" by those rules; nothing for a transport header or an invalid name.
void append_header_line(std::string& out, std::string_view name, std::string_view value);

// "HTTP/1.x <status> <reason>", the response's own headers (transport headers and invalid names
// left out), "Connection: close" for HTTP/1.1 that does not keep the connection, "Connection:
// keep-alive" for HTTP/1.0 that does, then "Content-Length" when given, and the empty line.
std::string response_head(const Response& response, unsigned version, bool keep_alive,
                          std::optional<uint64_t> content_length);

}  // namespace sivo::http
