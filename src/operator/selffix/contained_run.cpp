#include "operator/selffix/contained_run.h"

#include <fmt/format.h>

#include "core/process.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::selffix {

namespace fs = std::filesystem;

ContainedOutcome run_contained(const SelfFixHost& host, const ContainedCommand& command) {
  ContainedOutcome outcome;
  if (command.argv.empty()) {
    outcome.error = "no command";
    return outcome;
  }
  if (!host.sandbox) {
    outcome.error = "IsolationUnavailable: this device offers no kernel sandbox, so nothing was run";
    return outcome;
  }
  auto layout = host.sandbox->layout_for(command.working_root, 1, /*share_network=*/false);
  if (!layout) {
    outcome.error = "IsolationUnavailable: " + host.sandbox->unavailable_reason();
    return outcome;
  }
  layout->writable_extras = command.writable;
  layout->read_only_extras = command.readable;
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-i",
                                   "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "HOME=" + layout->account_home.string(),
                                   "TMPDIR=/tmp",
                                   "LANG=C.UTF-8",
                                   "NO_PROXY=*",
                                   "no_proxy=*"};
  for (const auto& [name, value] : command.env) argv.push_back(name + "=" + value);
  if (auto prlimit = find_program("prlimit", env); prlimit && prlimit->string().starts_with("/usr/"))
    argv.insert(argv.end(), {prlimit->string(), "--core=0"});
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  ProcessSpec spec;
  spec.program = layout->bwrap;
  spec.args =
      sandbox::sandbox_arguments(*layout, command.chdir.empty() ? command.working_root : command.chdir, argv);
  spec.allow_listed_env = true;
  spec.time_limit = command.time_limit;
  spec.kill_grace = std::chrono::milliseconds(500);
  auto ran = run_process(spec);
  if (!ran) {
    outcome.error = ran.error().message;
    return outcome;
  }
  outcome.started = true;
  outcome.exit_code = ran->exit_code;
  outcome.timed_out = ran->timed_out;
  outcome.out = std::move(ran->out);
  outcome.err = std::move(ran->err);
  return outcome;
}

}  // namespace sivo::operator_::selffix
