// Process entry: prepare the web view's switches, install the panic hook, then run as the
// headless node (the desktop shell is not part of this build).
#include <exception>

#include "app/browser_args.h"
#include "app/headless_node.h"
#include "app/panic_log.h"
#include "core/env.h"
#include "core/log.h"

int main() {
  using namespace sivo;
  app::prepare_browser_environment();
  app::install_panic_hook();
  const Env& env = ProcessEnv::instance();
  if (env::parse_bool(env.get("SIVO_HEADLESS").value_or("")).value_or(false)) return app::run_headless_node(env);
  log::err("[Sivo] This build has no desktop shell; start the headless node with SIVO_HEADLESS=1.");
  return 1;
}
