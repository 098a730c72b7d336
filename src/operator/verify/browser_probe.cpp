#include "operator/verify/browser_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/env_table.h"
#include "core/private_temp.h"
#include "core/unique_fd.h"
#include "core/usable_cores.h"
#include "sivo_operator_verify_embedded.h"
#include "operator/verify/three_cdn.h"

namespace sivo::operator_::verify {
namespace {

bool write_read_only(const std::filesystem::path& path, std::string_view body) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + done, body.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fchmod(fd.get(), 0400) == 0;
}

}  // namespace

std::filesystem::path built_modules_dir() {
  return std::filesystem::path(SIVO_BUILD_SOURCE_DIR) / "node_modules";
}

Result<BrowserProbeConfig> browser_probe_config(const Env& env, const std::filesystem::path& data_dir,
                                                const std::filesystem::path& modules_dir) {
  auto temp_root = ensure_private_temp_root(data_dir);
  if (!temp_root) return fail(temp_root.error().message);
  BrowserProbeConfig config;
  config.temp_root = *temp_root;
  config.modules_dir = modules_dir;
  config.node = find_program("node", env).value_or("node");
  config.chromium = env::non_blank(env, "SIVO_CHROMIUM_PATH").value_or("/usr/bin/chromium");
  config.three_dir = pinned_three_dir(modules_dir);
  for (const std::string& host : three_cdn(env).hosts)
    config.three_hosts += (config.three_hosts.empty() ? "" : " ") + host;
  // Two at once by default; never more than one per two cores, since a browser is a handful of
  // busy processes (one at a time on a 2-core machine).
  const auto cores = usable_cores();
  const int64_t per_cores = std::max<int64_t>(1, cores / 2);
  int64_t wanted = env::integer(env, "SIVO_CHROMIUM_PROBE_CONCURRENCY");
  if (wanted == 0) wanted = 2;
  config.concurrency = static_cast<size_t>(std::min(wanted, per_cores));
  config.render_settle = env::milliseconds(env, "SIVO_RENDER_PROBE_SETTLE_MS");
  config.inspect_settle = env::milliseconds(env, "SIVO_INSPECT_PROBE_SETTLE_MS");
  config.gameplay_settle = env::milliseconds(env, "SIVO_GAMEPLAY_PROBE_SETTLE_MS");
  config.behavior_settle = env::milliseconds(env, "SIVO_BEHAVIOR_PROBE_SETTLE_MS");
  config.behavior_fresh_settle = env::milliseconds(env, "SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS");
  config.behavior_click = env::milliseconds(env, "SIVO_BEHAVIOR_PROBE_CLICK_MS");
  config.gameplay_play_percent = static_cast<int>(env::integer(env, "SIVO_GAMEPLAY_PROBE_PLAY_PERCENT"));
  config.behavior_play_percent = static_cast<int>(env::integer(env, "SIVO_BEHAVIOR_PROBE_PLAY_PERCENT"));
  config.walkthrough_settle = env::milliseconds(env, "SIVO_WALKTHROUGH_SETTLE_MS");
  config.walkthrough_click = env::milliseconds(env, "SIVO_WALKTHROUGH_CLICK_MS");
  config.page_quality_wait_percent = static_cast<int>(env::integer(env, "SIVO_PAGE_QUALITY_WAIT_PERCENT"));
  config.no_sandbox = ::geteuid() == 0;
  return config;
}

BrowserProbes::BrowserProbes(BrowserProbeConfig config)
    : config_(std::move(config)), permits_(PermitPool::create(std::max<size_t>(1, config_.concurrency))) {}

std::optional<Permit> BrowserProbes::take_permit(const std::shared_ptr<CancelToken>& cancel) {
  return permits_->acquire([&cancel] { return cancel && cancel->is_cancelled(); });
}

Result<BrowserProbes::Staged> BrowserProbes::stage(std::string_view script_name,
                                                   std::string_view script_text) {
  auto work = make_private_temp_dir(config_.temp_root, "sivo_probe_");
  if (!work) return fail("could not stage the probe script: " + work.error().message);
  const auto script = *work / std::string(script_name);
  if (!write_read_only(*work / "probe_common.mjs", operator_verify_resources::probe_common_mjs()) ||
      !write_read_only(*work / "game_liveness.mjs", operator_verify_resources::game_liveness_mjs()) ||
      !write_read_only(script, script_text)) {
    std::error_code ec;
    std::filesystem::remove_all(*work, ec);
    return fail("could not stage the probe script (exclusive write failed)");
  }
  return Staged{*work, script};
}

std::map<std::string, std::optional<std::string>> BrowserProbes::child_environment(
    const std::filesystem::path& folder) const {
  // The browser's profile and every temporary file of the probe land in the probe's own folder.
  return {{"TMPDIR", folder.string()},
          {"HOME", folder.string()},
          {"SIVO_PROBE_MODULES", config_.modules_dir.string()},
          {"SIVO_CHROMIUM_PATH", config_.chromium.string()},
          {"SIVO_PROBE_THREE_DIR", config_.three_dir.string()},
          {"SIVO_PROBE_THREE_HOSTS", config_.three_hosts},
          {"SIVO_PROBE_SANDBOX", config_.no_sandbox ? "off" : "on"},
          {"SIVO_PROBE_SETTLE_MS", std::to_string(config_.render_settle.count())},
          {"SIVO_PROBE_INSPECT_SETTLE_MS", std::to_string(config_.inspect_settle.count())},
          {"SIVO_PROBE_GAMEPLAY_SETTLE_MS", std::to_string(config_.gameplay_settle.count())},
          {"SIVO_PROBE_BEHAVIOR_SETTLE_MS", std::to_string(config_.behavior_settle.count())},
          {"SIVO_PROBE_BEHAVIOR_FRESH_SETTLE_MS", std::to_string(config_.behavior_fresh_settle.count())},
          {"SIVO_PROBE_BEHAVIOR_CLICK_MS", std::to_string(config_.behavior_click.count())},
          {"SIVO_PROBE_GAMEPLAY_PLAY_PERCENT", std::to_string(config_.gameplay_play_percent)},
          {"SIVO_PROBE_BEHAVIOR_PLAY_PERCENT", std::to_string(config_.behavior_play_percent)},
          {"SIVO_PROBE_WALKTHROUGH_SETTLE_MS", std::to_string(config_.walkthrough_settle.count())},
          {"SIVO_PROBE_WALKTHROUGH_CLICK_MS", std::to_string(config_.walkthrough_click.count())},
          {"SIVO_PROBE_PAGE_QUALITY_WAIT_PERCENT", std::to_string(config_.page_quality_wait_percent)}};
}

Result<ProcessOutcome> BrowserProbes::run(const ProbeRun& run) {
  auto permit = take_permit(run.cancel);
  if (!permit) return fail("cancelled before the probe started");
  auto staged = stage(run.script_name, run.script_text);
  if (!staged) return fail(staged.error().message);
  ProcessSpec spec;
  spec.program = config_.node;
  if (run.import_staged) spec.args.push_back("--import");
  spec.args.push_back(staged->script.string());
  spec.args.insert(spec.args.end(), run.args.begin(), run.args.end());
  spec.working_dir = staged->folder;
  spec.allow_listed_env = true;
  spec.env = child_environment(staged->folder);
  spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(run.time_limit);
  spec.cancel = run.cancel;
  spec.kill_grace = std::chrono::milliseconds(500);
  auto outcome = run_process(spec);
  // A browser process that left the probe's group still names the folder on its command line.
  kill_processes_mentioning(staged->folder.string());
  std::error_code ec;
  std::filesystem::remove_all(staged->folder, ec);
  return outcome;
}

namespace {

// A process's command line; empty when it cannot be read. The process may end while it is read,
// which makes the read fail (ESRCH): that is an empty line, never an error.
std::string command_line_of(const std::filesystem::path& proc_entry) {
  std::string text;
  const int fd = ::open((proc_entry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// Our processes whose command line holds the marker (a zombie's is empty).
std::vector<pid_t> processes_mentioning(std::string_view marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  const uid_t me = ::geteuid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    if (command_line_of(entry.path()).find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

}  // namespace

size_t kill_processes_mentioning(std::string_view marker) {
  if (marker.empty()) return 0;
  size_t killed = 0;
  for (const pid_t pid : processes_mentioning(marker)) {
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  // A killed process keeps its command line until the kernel has torn it down: wait for that (a
  // moment: at most 100 looks 10 ms apart, about 2 s with the scans), so that nothing of the probe
  // is left when the call returns.
  for (int looks = 0; killed > 0 && looks < 100 && !processes_mentioning(marker).empty(); ++looks)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return killed;
}

}  // namespace sivo::operator_::verify
