// The head written straight into a string against Beast's serializer, the framing it replaces:
// the same bytes for every status, version, connection choice and header list.
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/wire_write.h"

namespace sivo::http {
namespace {

namespace bhttp = boost::beast::http;

// Beast's framing of the same head, as the transport built it before.
std::string beast_head(const Response& response, unsigned version, bool keep_alive,
                       std::optional<uint64_t> content_length) {
  bhttp::response<bhttp::empty_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  const Headers flat = response.headers;  // a copy: items() would copy a frozen start into the answer's own
  for (const auto& [name, value] : flat.items()) {
    const auto field = bhttp::string_to_field(name);
    if (field == bhttp::field::content_length || field == bhttp::field::transfer_encoding ||
        field == bhttp::field::connection || !is_header_token(name))
      continue;
    out.insert(name, safe_header_value(value));
  }
  out.keep_alive(keep_alive);
  if (content_length) out.content_length(*content_length);
  return wire_bytes(out, true);
}

TEST(ResponseHead, FramesTheHeadAsBeastDoes) {
  Response plain = Response::json(200, "{}");
  plain.headers.set("x-request-id", "abc");
  plain.headers.set("Cache-Control", "no-store");

  Response own_transport = Response::text(404, "gone");
  own_transport.headers.add("Content-Length", "999");
  own_transport.headers.add("connection", "keep-alive");
  own_transport.headers.add("Transfer-Encoding", "chunked");
  own_transport.headers.add("Vary", "Origin");
  own_transport.headers.add("vary", "Accept-Encoding");

  Response odd = Response::text(599, "");
  odd.headers.add("bad name", "dropped");
  odd.headers.add("", "dropped too");
  odd.headers.add("x-file", std::string("a\r\nSet-Cookie: x=1\0b", 20));
  odd.headers.add("x-empty", "");

  // The same odd headers frozen (their lines made once), with more of them after.
  Response frozen = Response::text(200, "cached");
  frozen.headers = Headers(FrozenHeaders::make(odd.headers));
  frozen.headers.add("x-request-id", "abc");
  frozen.headers.add("Content-Length", "1");

  Response not_modified = Response::text(304, "");
  Response continue_answer = Response::text(101, "");
  continue_answer.headers.add("Upgrade", "websocket");

  struct Case {
    const char* name;
    const Response& response;
  };
  const Case cases[] = {{"json with headers", plain},
                        {"the handler's own transport headers", own_transport},
                        {"unknown status, bad names and a line break", odd},
                        {"a frozen start and more headers", frozen},
                        {"not modified", not_modified},
                        {"switching protocols", continue_answer}};
  for (const auto& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        for (std::optional<uint64_t> length :
             {std::optional<uint64_t>(), std::optional<uint64_t>(0), std::optional<uint64_t>(123456789)}) {
          EXPECT_EQ(response_head(c.response, version, keep_alive, length),
                    beast_head(c.response, version, keep_alive, length))
              << c.name << " version " << version << " keep-alive " << keep_alive << " length "
              << (length ? std::to_string(*length) : "none");
        }
      }
    }
  }
}

}  // namespace
}  // namespace sivo::http
