// The loopback client: Beast on a private io_context driven for at most the timeout.
#include "http/loopback_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/beast_short_names.h"

namespace sivo::http {
using namespace beast_short_names;

struct LoopbackClient::State {
  uint16_t port;
  std::chrono::milliseconds timeout;
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  bool reusable = false;  // the previous response left the connection open
  bool stale = false;     // the last exchange failed before any answer came back

  asio::awaitable<Result<LoopbackResponse>> exchange(const LoopbackRequest& request, bool fresh) {
    beast::error_code ec;
    stale = false;
    if (fresh) {
      socket.close(ec);
      buffer.clear();
      socket = tcp::socket(io);
      auto [connect_ec] =
          co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
      if (connect_ec) co_return fail(connect_ec.message());
    }

    bhttp::request<bhttp::string_body> wire;
    wire.version(11);
    wire.method_string(request.method);
    wire.target(request.target);
    for (const auto& [name, value] : request.headers.items()) wire.insert(name, value);
    if (!request.headers.has("host")) wire.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
      wire.body() = request.body;
      wire.content_length(request.body.size());
    }
    auto [write_ec, written] = co_await bhttp::async_write(socket, wire, kTuple);
    if (write_ec) {
      stale = true;
      co_return fail(write_ec.message());
    }

    // Interim answers (100 Continue) come before the real one and are passed over.
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    for (bool first = true;; first = false) {
      parser.emplace();
      parser->body_limit(boost::none);
      parser->skip(request.method == "HEAD");
      auto [read_ec, read] = co_await bhttp::async_read(socket, buffer, *parser, kTuple);
      if (read_ec) {
        stale = first && read == 0;
        co_return fail(read_ec.message());
      }
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }

    auto message = parser->release();
    reusable = message.keep_alive();
    LoopbackResponse response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message)
      response.headers.add(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(message.body());
    co_return response;
  }

  Result<LoopbackResponse> run(const LoopbackRequest& request, bool fresh) {
    std::optional<Result<LoopbackResponse>> outcome;
    io.restart();
    asio::co_spawn(io, exchange(request, fresh),
                   [&](std::exception_ptr error, Result<LoopbackResponse> result) {
                     if (error)
                       outcome = fail("request failed");
                     else
                       outcome = std::move(result);
                   });
    io.run_for(timeout);
    if (!outcome) {
      // Closing the socket cancels what is pending; run once more so the task unwinds.
      beast::error_code ec;
      socket.close(ec);
      io.restart();
      io.run();
      reusable = false;
      stale = false;
      return fail("timed out");
    }
    if (!*outcome) reusable = false;
    return std::move(*outcome);
  }
};

LoopbackClient::LoopbackClient(uint16_t port, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
  state_->port = port;
  state_->timeout = timeout;
}

LoopbackClient::~LoopbackClient() = default;

Result<LoopbackResponse> LoopbackClient::send(const LoopbackRequest& request) {
  if (state_->reusable) {
    // The server may have closed the idle connection: when a reused connection fails before any
    // answer arrives, the request was not taken and is sent again on a fresh connection.
    auto result = state_->run(request, false);
    if (result || !state_->stale) return result;
  }
  return state_->run(request, true);
}

Result<LoopbackResponse> loopback_request(uint16_t port, const LoopbackRequest& request,
                                          std::chrono::milliseconds timeout) {
  LoopbackClient client(port, timeout);
  return client.send(request);
}

}  // namespace sivo::http
