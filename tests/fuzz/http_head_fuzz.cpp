// Fuzzes the reading of an HTTP request as the server does it: Beast's request parser with the
// server's header limit reads the head, the body follows under a body limit, and the result is
// turned into the framework-free Request whose headers the layers look up. The first input byte
// sets the size of the pieces the bytes arrive in, so a head split across reads is covered too.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"

namespace {

namespace bhttp = boost::beast::http;

// The server's limits (http_server.cpp).
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;

// Feeds `bytes` to `parser` in pieces of `piece` bytes, as reads would; what was not consumed
// stays in `bytes`. False on a parse error.
template <class Parser>
bool feed(Parser& parser, std::string_view& bytes, size_t piece, bool until_header) {
  std::string_view pending;
  while (!(until_header ? parser.is_header_done() : parser.is_done())) {
    const size_t take = std::min(piece, bytes.size());
    if (take == 0) return true;
    // The parser sees what it left unconsumed last time plus one more piece, as a read buffer.
    const std::string_view window(bytes.data() - pending.size(), pending.size() + take);
    bytes.remove_prefix(take);
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(window.data(), window.size()), ec);
    if (ec == bhttp::error::need_more) {
      pending = window.substr(used);
      continue;
    }
    if (ec) return false;
    pending = window.substr(used);
  }
  bytes = std::string_view(bytes.data() - pending.size(), pending.size() + bytes.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  bhttp::request_parser<bhttp::empty_body> head;
  head.header_limit(kHeaderLimit);
  head.body_limit(boost::none);
  if (!feed(head, bytes, piece, true) || !head.is_header_done()) return 0;

  bhttp::request_parser<bhttp::string_body> parser(std::move(head));
  parser.body_limit(kBodyLimit);
  // The server refuses a declared length over the route's limit before reading the body.
  if (const auto declared = parser.content_length(); declared && *declared > kBodyLimit) return 0;
  if (!parser.is_done() && (!feed(parser, bytes, piece, false) || !parser.is_done())) return 0;

  const bool keep_alive = parser.get().keep_alive();
  (void)keep_alive;
  auto wire = parser.release();
  sivo::http::Request request;
  request.method = std::string(wire.method_string());
  request.target = std::string(wire.target());
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : wire)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(wire.body());
  for (const char* name :
       {"host", "origin", "content-type", "authorization", "transfer-encoding", "connection"})
    (void)request.headers.get(name);
  request.headers.set("x-fuzz", "1");
  request.headers.remove("host");
  return 0;
}
