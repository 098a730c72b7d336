#include "api/models/async_fetch.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

namespace sivo::api::models {

namespace asio = boost::asio;
using FetchResult = std::expected<HttpResponse, HttpError>;

asio::awaitable<FetchResult> fetch_async(HttpClient& client, HttpRequest request) {
  auto initiate = [&client, &request](auto handler) {
    using Handler = decltype(handler);
    struct Pending {
      std::optional<Handler> handler;
      HttpResponse response;
    };
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto pending = std::make_shared<Pending>();
    pending->handler.emplace(std::move(handler));
    HttpCallbacks callbacks;
    callbacks.on_head = [pending](const HttpHead& head) { pending->response.head = head; };
    callbacks.on_chunk = [pending](std::string_view bytes) { pending->response.body.append(bytes); };
    callbacks.on_done = [pending, work](std::optional<HttpError> error) mutable {
      FetchResult result =
          error ? FetchResult(std::unexpected(std::move(*error))) : FetchResult(std::move(pending->response));
      auto executor = work.get_executor();
      asio::post(executor, [pending, result = std::move(result)]() mutable {
        Handler h = std::move(*pending->handler);
        pending->handler.reset();
        std::move(h)(std::move(result));
      });
      work.reset();
    };
    client.start(std::move(request), std::move(callbacks));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(FetchResult)>(
      initiate, asio::use_awaitable);
}

}  // namespace sivo::api::models
