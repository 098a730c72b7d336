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

struct FrozenHeaders;

// Header list with case-insensitive lookup; keeps order and repeats. It may start with a frozen
// list that many answers share (a cached file's headers, built once): a change that leaves the
// frozen headers as they are (a new name, or setting one to the value it already has) costs
// nothing for them; any other change first copies them into the list's own.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  Headers() = default;
  // The frozen headers first, then whatever is added.
  explicit Headers(std::shared_ptr<const FrozenHeaders> frozen) : frozen_(std::move(frozen)) {}

  void add(std::string name, std::string value) {
    make_room();
    items_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every header of that name with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Every header in order; the frozen ones are copied into the list's own first.
  const std::vector<Item>& items() const;
  // Every header in order, without copying the frozen ones.
  template <class Visit>
  void visit(Visit&& visit) const;
  // The frozen part (none when there is none or a change copied it) and the headers after it.
  const FrozenHeaders* frozen() const { return frozen_.get(); }
  const std::vector<Item>& own_items() const { return items_; }
  // Puts the frozen headers before those the list holds (a frozen part it had is copied into its
  // own first): the list then reads as `frozen`, followed by what it held, in order.
  void start_with(std::shared_ptr<const FrozenHeaders> frozen);

 private:
  // An answer's list grows to about eight headers one at a time: room for them at the first, so
  // the vector is not moved at the second, third and fifth.
  static constexpr size_t kFirstRoom = 8;
  void make_room() {
    if (items_.capacity() == 0) items_.reserve(kFirstRoom);
  }
  void thaw() const;

  // Mutable so that items() can hand out one vector; a Headers is never shared between threads
  // (a frozen list is, and never changes).
  mutable std::shared_ptr<const FrozenHeaders> frozen_;
  mutable std::vector<Item> items_;
};

// Headers made once and shared, with the header lines the transport writes for them ("name:
// value\r\n" each, by the rules of every answer's head: transport headers and invalid names
// left out, line breaks in values made spaces).
struct FrozenHeaders {
  std::vector<Headers::Item> items;
  std::string lines;

  static std::shared_ptr<const FrozenHeaders> make(const Headers& headers);
};

template <class Visit>
void Headers::visit(Visit&& visit) const {
  if (frozen_)
    for (const auto& [name, value] : frozen_->items) visit(name, value);
  for (const auto& [name, value] : items_) visit(name, value);
}

struct Peer {
  std::string address;  // textual IP address, e.g. "127.0.0.1" or "::1"
  uint16_t port = 0;
  // The connection came in on the quick tunnel's origin listener: whoever sent it is somewhere on
  // the internet, although the tunnel program connects from loopback.
  bool via_tunnel = false;
  // The connection's bytes came through the port's TLS layer (its first byte opened a handshake).
  bool tls = false;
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

// Bytes that outlive many answers (a cached file of the web UI), held in memory and, beside them,
// in a sealed in-memory file of the same content made once: the transport hands the kernel that
// file's pages (sendfile) instead of copying the bytes into the socket for every answer.
// The smallest body worth a sealed file: below it, one send of the head and the bytes together
// costs less than the head's send and the file's sendfile, whose splice through a pipe outweighs
// copying a few tens of kilobytes (the UI's scripts and style sheets of 18-20 KB took about a tenth
// less processor time an answer copied).
inline constexpr size_t kSealedBodyMinBytes = 64 * 1024;

class SealedBytes {
 public:
  // Nothing when the in-memory file cannot be made or filled; the bytes are then sent by copy.
  static std::shared_ptr<const SealedBytes> make(std::shared_ptr<const std::string> bytes);
  SealedBytes(std::shared_ptr<const std::string> bytes, int fd) : bytes_(std::move(bytes)), fd_(fd) {}
  ~SealedBytes();
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  const std::shared_ptr<const std::string>& bytes() const { return bytes_; }
  // Read-only, sealed against any change of size or content.
  int fd() const { return fd_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  int fd_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, replaces `body`: bytes that outlive the answer (a cache's copy of a file), sent as
  // they are without copying them into the answer.
  std::shared_ptr<const std::string> shared_body;
  // When set and holding the very bytes of `shared_body` (a layer that put other bytes there, a
  // compressed form, leaves it behind): the body is sent from its sealed file.
  std::shared_ptr<const SealedBytes> sealed_body;
  // A script or style sheet of the node's own web UI. The headers that only a document or a
  // worker reads (framing, opener and embedder policies, the content security policy) are left
  // off its answer; the UI's worker script has a route of its own and keeps them.
  bool ui_subresource = false;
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
