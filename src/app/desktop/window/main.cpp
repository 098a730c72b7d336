// Entry of sivora-desktop: the node in its own window. With SIVO_HEADLESS set it runs the headless
// node instead; without a display it says how to run headless and exits 1.
#include "app/browser_args.h"
#include "app/desktop/display.h"
#include "app/desktop/window/desktop_app.h"
#include "app/headless_node.h"
#include "app/panic_log.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/log.h"

int main(int argc, char** argv) {
  using namespace sivo;
  app::prepare_browser_environment();
  app::install_panic_hook();
  const Env& env = ProcessEnv::instance();
  if (env::on(env, "SIVO_HEADLESS")) return app::run_headless_node(env);
  if (!app::desktop::display_available(env)) {
    log::err(
        "[Sivo] No display for the desktop window (DISPLAY and WAYLAND_DISPLAY are unset); run the headless "
        "node with SIVO_HEADLESS=1.");
    return 1;
  }
  return app::desktop::run_desktop(env, argc, argv);
}
