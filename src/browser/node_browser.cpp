#include "browser/node_browser.h"

#include "core/private_temp.h"
#include "core/user_folders.h"
#include "db/database.h"

namespace sivo::browser {

namespace fs = std::filesystem;

BrowserSession& node_browser_session(server::AppState& state) {
  return *state.browser_session.write([&state](std::shared_ptr<BrowserSession>& held) {
    if (!held) {
      const Env& env = ProcessEnv::instance();
      fs::path data_dir = app_local_data_dir(env);
      if (state.database && state.database->path() != ":memory:")
        data_dir = fs::path(state.database->path()).parent_path();
      const auto temp = ensure_private_temp_root(data_dir);
      held = std::make_shared<BrowserSession>(
          browser_session_settings(env, temp ? *temp : data_dir,
                                   fs::path(SIVO_BUILD_SOURCE_DIR) / "node_modules"),
          *state.auth.clock);
    }
    return held;
  });
}

void close_node_browser_session(server::AppState& state) {
  const auto held = state.browser_session.snapshot();
  if (held) held->close();
}

}  // namespace sivo::browser
