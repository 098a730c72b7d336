#include "desktop/node_desktop.h"

#include "core/private_temp.h"
#include "core/user_folders.h"
#include "db/database.h"

namespace sivo::desktop {

namespace fs = std::filesystem;

DesktopControl& node_desktop(server::AppState& state) {
  return *state.desktop.write([&state](std::shared_ptr<DesktopControl>& held) {
    if (!held) {
      const Env& env = ProcessEnv::instance();
      fs::path data_dir = app_local_data_dir(env);
      if (state.database && state.database->path() != ":memory:")
        data_dir = fs::path(state.database->path()).parent_path();
      auto temp = ensure_private_temp_root(data_dir);
      held = std::make_shared<DesktopControl>(desktop_settings(env, temp ? *temp : data_dir), env,
                                              *state.auth.clock);
    }
    return held;
  });
}

}  // namespace sivo::desktop
