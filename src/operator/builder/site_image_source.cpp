#include "operator/builder/site_image_source.h"

#include "core/text.h"
#include "http/public_fetch_awaitable.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"

namespace sivo::operator_::builder {

namespace asio = boost::asio;

std::string image_search_endpoint(const Env& env) {
  const std::string named(text::trim(env.get("SIVO_OPENVERSE_URL").value_or("")));
  return named.empty() ? std::string(kDefaultImageSearch) : named;
}

kernel::SiteImageSource node_site_image_source(server::AppState& state, const Env& env,
                                               std::shared_ptr<RunContext> run) {
  kernel::SiteImageSource source{.search_endpoint = image_search_endpoint(env)};
  // The screen reads a named origin as an address and compares its scheme, host and port: the
  // search's own address names its origin.
  const std::vector<std::string> origins{source.search_endpoint};
  server::AppState* app = &state;
  source.fetch = [app, origins, run](std::string url, std::chrono::milliseconds limit)
      -> asio::awaitable<std::optional<kernel::SiteFetchReply>> {
    PublicFetchRequest request;
    request.url = std::move(url);
    request.headers.push_back({"User-Agent", "Sivora/1.3 (site image sourcing)"});
    request.total_timeout = limit;
    request.cancel = run->cancel_token();
    auto fetching =
        http::fetch_public_url_awaitable(*app->http_client, server::blocking_pool_of(*app).load(),
                                         std::move(request), server::outbound_policy(*app, origins));
    const PublicFetchOutcome outcome = co_await std::move(fetching);
    if (!outcome) co_return std::nullopt;
    kernel::SiteFetchReply reply{.status = outcome->response.head.status, .body = outcome->response.body};
    if (auto type = outcome->response.head.header("Content-Type")) reply.content_type = *type;
    co_return reply;
  };
  return source;
}

}  // namespace sivo::operator_::builder
