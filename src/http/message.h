// Framework-free HTTP request and response seen by every handler. Beast stays inside src/http:
// the transport converts to and from these types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request_context.h"

namespace sivo::http {

// Header list with case-insensitive lookup; keeps order and repeats.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every header of that name with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Peer {
  std::string address;  // textual IP address, e.g. "127.0.0.1" or "::1"
  uint16_t port = 0;
};

struct Request {
  std::string method;  // upper-case, e.g. "GET"
  std::string target;  // as received: path and query
  std::string path;    // the path part of target, percent-encoding kept
  std::string query;   // after '?', without it; empty when none
  Headers headers;
  std::string body;
  Peer peer;                  // the TCP peer of the connection
  std::string local_address;  // the address of the listener that accepted the connection
  uint16_t local_port = 0;
  RequestContext context;
  // Filled by the router: values of ":name" and "*name" segments of the matched route.
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string_view> param(std::string_view name) const;
};

// A file (or a byte range of it) sent as the body without reading it all into memory.
struct FileBody {
  std::filesystem::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class EventStream;        // event_stream.h
struct WebSocketUpgrade;  // websocket.h

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, replaces `body`: bytes that outlive the answer (a cache's copy of a file), sent as
  // they are without copying them into the answer.
  std::shared_ptr<const std::string> shared_body;
  std::optional<FileBody> file;  // when set, replaces `body` and `shared_body`
  // When set, replaces `body`: server-sent events written as the producer sends them.
  std::shared_ptr<EventStream> event_stream;
  // When set on a 101 answer, the transport completes the WebSocket handshake and runs the session.
  std::shared_ptr<WebSocketUpgrade> websocket;

  // The bytes of the body held in memory: `shared_body` when set, else `body`.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : body; }

  static Response json(int status, std::string json_text);
  static Response text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
  // {"error": message} with the given status.
  static Response error(int status, std::string_view message);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace sivo::http
