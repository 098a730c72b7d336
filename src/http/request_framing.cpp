// Host and Transfer-Encoding checks of a request head.
#include "http/request_framing.h"

#include <boost/beast/core/string.hpp>

namespace sivo::http {

namespace bhttp = boost::beast::http;

std::optional<std::string_view> ambiguous_head_reason(const bhttp::request_header<>& head) {
  if (head.count(bhttp::field::host) > 1) return "repeated Host header";
  const size_t codings = head.count(bhttp::field::transfer_encoding);
  if (codings == 0) return std::nullopt;
  // Only chunked is decoded here, and only once; HTTP/1.0 has no transfer codings at all.
  if (codings > 1 || head.version() < 11) return "unsupported Transfer-Encoding";
  // The parser has already dropped the blanks around the value; anything else next to the word
  // (another coding, a second "chunked", other white space) is refused.
  if (!boost::beast::iequals(head[bhttp::field::transfer_encoding], "chunked"))
    return "unsupported Transfer-Encoding";
  return std::nullopt;
}

}  // namespace sivo::http
