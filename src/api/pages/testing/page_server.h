// Test support of the page family: its routes served through the real layers on a loopback port,
// over a UI folder and an application source folder in a temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/pages/pages_deps.h"
#include "api/pages/routes.h"
#include "api/pages/ui_pages.h"
#include "server/route_table.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::pages::testing {

class PageServer {
 public:
  // By default the page cache looks at the folder on every request, as tests that change a file
  // between two requests need.
  explicit PageServer(
      std::shared_ptr<UiPageCache> cache = std::make_shared<UiPageCache>(std::chrono::milliseconds(0)));

  std::filesystem::path ui_folder() const { return dir_.path() / "server" / "ui"; }
  std::filesystem::path app_source_folder() const { return dir_.path() / "app" / "desktop"; }
  // A file of the source tree, relative to its root ("server/ui/index.html", "app/src/assets/a.png").
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    return dir_.write(relative, content);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  uint16_t port() const;

  http::LoopbackResponse get(const std::string& target, http::Headers headers = {});
  http::LoopbackResponse send(const std::string& method, const std::string& target,
                              http::Headers headers = {});

 private:
  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::testing::TestServer> server_;
};

}  // namespace sivo::api::pages::testing
