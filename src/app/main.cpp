// Entry of sivora, the headless node: prepare the web view's switches, install the panic hook, then
// run as the headless node (or, given `--held-out-task TEXT`, answer that one task and exit). The
// window is the separate program sivora-desktop, so this process never loads GTK.
#include <exception>
#include <string>

#include "app/browser_args.h"
#include "app/headless_node.h"
#include "app/held_out_task.h"
#include "app/panic_log.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/log.h"

int main(int argc, char** argv) {
  using namespace sivo;
  app::prepare_browser_environment();
  app::install_panic_hook();
  const Env& env = ProcessEnv::instance();
  if (argc == 3 && std::string(argv[1]) == app::kHeldOutTaskFlag) return app::run_held_out_task(env, argv[2]);
  if (env::on(env, "SIVO_HEADLESS")) return app::run_headless_node(env);
  log::err(
      "[Sivo] This program is the headless node; start it with SIVO_HEADLESS=1, or run sivora-desktop for "
      "the window.");
  return 1;
}
