// Entry of sivora, the headless node: prepare the web view's switches, install the panic hook, then
// run as the headless node. The window is the separate program sivora-desktop, so this process
// never loads GTK.
#include <exception>

#include "app/browser_args.h"
#include "app/headless_node.h"
#include "app/panic_log.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/log.h"

int main() {
  using namespace sivo;
  app::prepare_browser_environment();
  app::install_panic_hook();
  const Env& env = ProcessEnv::instance();
  if (env::on(env, "SIVO_HEADLESS")) return app::run_headless_node(env);
  log::err(
      "[Sivo] This program is the headless node; start it with SIVO_HEADLESS=1, or run sivora-desktop for "
      "the window.");
  return 1;
}
