// Refusal of request heads that two readers could understand differently: a repeated Host header
// (which site is meant), and any Transfer-Encoding other than a single "chunked" on HTTP/1.1
// (where the body ends; a proxy in front and this server could split the bytes into different
// requests). Private to src/http.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string_view>

namespace sivo::http {

// Why the head must be refused with 400, or nothing when it is unambiguous.
std::optional<std::string_view> ambiguous_head_reason(const boost::beast::http::request_header<>& head);

}  // namespace sivo::http
