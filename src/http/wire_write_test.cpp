#include "http/wire_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::http {
namespace {

namespace bhttp = boost::beast::http;

bhttp::response<bhttp::empty_body> empty_response(unsigned version, bool chunked, bool keep_alive) {
  bhttp::response<bhttp::empty_body> out(bhttp::status::ok, version);
  out.set("X-Kind", "stream");
  if (chunked) out.chunked(true);
  out.keep_alive(keep_alive);
  return out;
}

TEST(WireBytes, HeadersAloneOrWithTheBodyAsBeastFramesThem) {
  struct Case {
    const char* name;
    bhttp::response<bhttp::empty_body> message;
    bool header_only;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chunked header stops before the last chunk", empty_response(11, true, true), true,
       "HTTP/1.1 200 OK\r\nX-Kind: stream\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"whole chunked message ends with the last chunk", empty_response(11, true, true), false,
       "HTTP/1.1 200 OK\r\nX-Kind: stream\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 closing", empty_response(10, false, false), false,
       "HTTP/1.0 200 OK\r\nX-Kind: stream\r\n\r\n"},
      {"HTTP/1.1 closing", empty_response(11, false, false), false,
       "HTTP/1.1 200 OK\r\nX-Kind: stream\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_bytes(c.message, c.header_only), c.expected) << c.name;
}

TEST(WireBytes, AStringBodyFollowsItsHeaderWhole) {
  bhttp::response<bhttp::string_body> out(bhttp::status::not_found, 11);
  out.body() = std::string(70000, 'b');  // larger than one serializer buffer
  out.prepare_payload();
  const std::string bytes = wire_bytes(out);
  const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 70000\r\n\r\n";
  EXPECT_EQ(bytes, head + out.body());
}

}  // namespace
}  // namespace sivo::http
