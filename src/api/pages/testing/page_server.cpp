#include "api/pages/testing/page_server.h"

namespace sivo::api::pages::testing {

PageServer::PageServer(std::shared_ptr<UiPageCache> cache) : state_(server::testing::make_state(nullptr)) {
  std::filesystem::create_directories(ui_folder());
  std::filesystem::create_directories(app_source_folder());
  server::Router router;
  const PagesDeps deps{.folders = {.ui_folder = ui_folder(), .app_source_folder = app_source_folder()},
                       .blocking_pool = state_->blocking_pool,
                       .page_cache = std::move(cache)};
  server::add_routes(router, routes(deps));
  router.set_fallback(ui_fallback(deps));
  server_ = std::make_unique<server::testing::TestServer>(std::move(router), state_);
}

uint16_t PageServer::port() const { return server_->port(); }

http::LoopbackResponse PageServer::get(const std::string& target, http::Headers headers) {
  return server_->send("GET", target, std::move(headers));
}

http::LoopbackResponse PageServer::send(const std::string& method, const std::string& target,
                                        http::Headers headers) {
  return server_->send(method, target, std::move(headers));
}

}  // namespace sivo::api::pages::testing
