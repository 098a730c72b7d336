#include "http/public_fetch_awaitable.h"

#include "http/async_fetch.h"

namespace sivo::http {

boost::asio::awaitable<PublicFetchOutcome> fetch_public_url_awaitable(HttpClient& client, BlockingPool* pool,
                                                                      PublicFetchRequest request,
                                                                      OutboundPolicy policy) {
  auto steps = std::make_shared<PublicFetchSteps>(std::move(request), std::move(policy), client.clock());
  for (;;) {
    auto screen = [steps] { return steps->screen_next(); };
    std::optional<std::expected<HttpRequest, HttpError>> pinned;
    if (pool) {
      auto screened = co_await run_blocking(*pool, screen);
      pinned.emplace(std::move(screened));
    } else {
      pinned.emplace(screen());
    }
    if (!*pinned) co_return std::unexpected(std::move(pinned->error()));
    auto answer = co_await fetch_awaitable(client, std::move(**pinned));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto done = steps->take_response(std::move(*answer));
    if (done) co_return std::move(*done);
  }
}

}  // namespace sivo::http
