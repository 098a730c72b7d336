#include "http/async_fetch.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

namespace sivo::http {

namespace asio = boost::asio;
using FetchResult = std::expected<HttpResponse, HttpError>;

asio::awaitable<FetchResult> fetch_awaitable(HttpClient& client, HttpRequest request) {
  auto initiate = [&client, &request](auto handler) {
    using Handler = decltype(handler);
    using WorkGuard = decltype(asio::make_work_guard(asio::get_associated_executor(handler)));
    // The guard keeps the awaiting executor's context running while the fetch is in flight. It is
    // released on that context's own thread, with the completion: released on the client's thread
    // after the post, it could touch a context that had already resumed, finished and been destroyed.
    struct Pending {
      std::optional<Handler> handler;
      std::optional<WorkGuard> work;
      HttpResponse response;
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!request.cancel) request.cancel = std::make_shared<CancelToken>();
    if (slot.is_connected()) {
      // The client notices the token within one poll tick and finishes with a `cancelled` error,
      // which resumes the coroutine below; nothing is resumed twice.
      slot.assign([token = request.cancel](asio::cancellation_type) { token->cancel(); });
    }
    auto pending = std::make_shared<Pending>();
    pending->work.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
    pending->handler.emplace(std::move(handler));
    HttpCallbacks callbacks;
    callbacks.on_head = [pending](const HttpHead& head) { pending->response.head = head; };
    callbacks.on_chunk = [pending](std::string_view bytes) { pending->response.body.append(bytes); };
    callbacks.on_done = [pending](std::optional<HttpError> error) mutable {
      FetchResult result =
          error ? FetchResult(std::unexpected(std::move(*error))) : FetchResult(std::move(pending->response));
      auto executor = pending->work->get_executor();
      asio::post(executor, [pending, result = std::move(result)]() mutable {
        const WorkGuard work = std::move(*pending->work);
        pending->work.reset();
        Handler h = std::move(*pending->handler);
        pending->handler.reset();
        auto s = asio::get_associated_cancellation_slot(h);
        if (s.is_connected()) s.clear();
        std::move(h)(std::move(result));
      });
    };
    client.start(std::move(request), std::move(callbacks));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(FetchResult)>(
      initiate, asio::use_awaitable);
}

}  // namespace sivo::http
