#include "operator/tools/compute_tool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "operator/shell/code_task_guard.h"
#include "sandbox/bwrap_args.h"
#include "sandbox/sandbox.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

struct ComputeResult {
  std::string stdout_text, stderr_text;
  int exit_code = 0;
  uint64_t duration_ms = 0;
  bool truncated = false;
  std::string isolation_level = "not_run";
  bool timed_out = false;
  bool cleanup_ok = false;
  std::string workdir;

  std::string dump() const {
    ordered_json j;
    j["stdout"] = stdout_text;
    j["stderr"] = stderr_text;
    j["exit_code"] = exit_code;
    j["duration_ms"] = duration_ms;
    j["truncated"] = truncated;
    j["isolation_level"] = isolation_level;
    j["timed_out"] = timed_out;
    j["cleanup_ok"] = cleanup_ok;
    j["workdir"] = workdir;
    return j.dump(2, ' ', false, json::error_handler_t::replace);
  }
};

// Limits every level applies to the interpreter: memory, processes, file size and CPU time.
std::vector<std::string> resource_limits(std::chrono::seconds limit) {
  return {"/usr/bin/prlimit",
          "--as=" + std::to_string(uint64_t{2} << 30),
          "--nproc=4096",
          "--fsize=" + std::to_string(uint64_t{64} << 20),
          "--cpu=" + std::to_string(limit.count() + 2),
          "--",
          "/usr/bin/setpriv",
          "--no-new-privs",
          "--"};
}

// `network` keeps the node's network for a snippet the person allowed it; the rest of the
// sandbox (no home, no data folder, an unprivileged user) stays.
std::vector<std::string> bwrap_arguments(const fs::path& workdir, const std::vector<std::string>& argv,
                                         bool network = false) {
  sandbox::BwrapArgs a;
  if (!network) a.unshare_net();
  a.unshare_pid().die_with_parent().new_session();
  // An unprivileged user without capabilities, also when the node runs as root.
  a.append(sandbox::sandbox_identity_arguments());
  a.append(sandbox::sandbox_system_binds());
  a.dev("/dev").proc("/proc").tmpfs("/tmp").bind(workdir, "/work");
  return std::move(a).run("/work", argv);
}

ProcessSpec cleared_spec(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.working_dir = cwd;
  spec.allow_listed_env = true;
  for (const char* name : {"HOME", "USER", "LOGNAME", "LANG", "TERM", "TMPDIR", "TZ"})
    spec.env[name] = std::nullopt;
  spec.env["PATH"] = "/usr/bin:/bin:/usr/local/bin";
  spec.env["PYTHONNOUSERSITE"] = "1";
  spec.env["PYTHONUNBUFFERED"] = "1";
  spec.env["NO_PROXY"] = "*";
  spec.env["no_proxy"] = "*";
  return spec;
}

bool probe_ok(ProcessSpec spec) {
  spec.stdout_cap = 1024;
  spec.stderr_cap = 1024;
  spec.time_limit = std::chrono::seconds(10);
  const auto outcome = run_process(spec);
  return outcome && !outcome->timed_out && outcome->exit_code == 0;
}

// Whether bubblewrap runs the interpreter here. The probe uses the very binds of the run: /usr
// alone is not enough for the interpreter.
bool bwrap_runs(const fs::path& bwrap, const fs::path& temp_root, bool network, const Clock& clock) {
  const fs::path folder = compute_workdir_path(temp_root, clock);
  std::error_code ec;
  if (!fs::create_directories(folder, ec)) return false;
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", "print('probe')"};
  const bool ok = probe_ok(cleared_spec(bwrap, bwrap_arguments(folder, argv, network), folder));
  fs::remove_all(folder, ec);
  return ok;
}

int choose_level(const fs::path& temp_root, const fs::path& python, bool network, const Env& env,
                 const Clock& clock) {
  if (network) return 4;
  if (const auto bwrap = find_program("bwrap", env); bwrap && bwrap_runs(*bwrap, temp_root, false, clock))
    return 0;
  if (const auto firejail = find_program("firejail", env)) {
    if (probe_ok(cleared_spec(*firejail, {"--quiet", "--net=none", "python3", "-c", "print('probe')"},
                              temp_root))) {
      return 1;
    }
  }
  if (const auto unshare = find_program("unshare", env)) {
    if (probe_ok(cleared_spec(*unshare, {"-rn", python.string(), "-c", "print('probe')"}, temp_root)))
      return 2;
  }
  return 3;
}

uint64_t millis_since(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count());
}

}  // namespace

std::string compute_isolation_label(int level) {
  switch (level) {
    case 0:
      return "bubblewrap_unshare_net_ro_system_bind_private_workdir";
    case 1:
      return "firejail_net_none_private_workdir_process_rlimits";
    case 2:
      return "unshare_net_private_workdir_process_rlimits";
    case 3:
      return "process_rlimits_private_workdir_no_hard_network_block";
    default:
      return "network_opt_in_process_rlimits_private_workdir";
  }
}

fs::path compute_workdir_path(const fs::path& temp_root, const Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto nanos =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Random hex after the time, so two folders never share a name, whatever the clock reads.
  return temp_root / ("sivo-compute-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
                      server::auth::random_hex(4));
}

std::string capped_output_text(std::string_view bytes, bool truncated) {
  std::string out = text::lossy_utf8(bytes);
  if (truncated) out += "\n[truncated: compute output cap reached]";
  return out;
}

std::string run_compute_tool(const json& args, const fs::path& temp_root, const RunContext& run,
                             const Clock& clock, const Env& env) {
  const auto python = find_python(env);
  if (!python || !python_available(env)) return std::string(kPythonUnavailableText);
  const auto text_arg = [&args](const char* key) -> std::string {
    const auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string code = text_arg("code");
  if (text::trim(code).empty()) return "Error: code is required";
  if (run.worktree) {
    const std::string home = home_dir(env).value_or(std::filesystem::path()).string();
    if (auto refused = code_task_root_guard(code, run.worktree->source_folder, run.worktree->folder, home)) {
      return *refused;
    }
  }

  const auto start = clock.steady_now();
  int64_t seconds = 20;
  if (const auto it = args.find("timeout_sec");
      it != args.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    seconds = std::clamp<int64_t>(it->get<int64_t>(), 1, 60);
  }
  const std::chrono::seconds limit(seconds);
  ComputeResult result;
  const auto language = args.find("language");
  if (language != args.end() &&
      !(language->is_string() && (*language == "python" || *language == "python3"))) {
    result.stderr_text = "unsupported compute language; only python is enabled";
    result.exit_code = 2;
    result.cleanup_ok = true;
    result.duration_ms = millis_since(clock, start);
    return result.dump();
  }
  const fs::path workdir = compute_workdir_path(temp_root, clock);
  result.workdir = workdir.string();
  std::error_code ec;
  fs::create_directories(workdir, ec);
  if (ec) {
    result.stderr_text = "failed to create compute workdir: " + ec.message();
    result.exit_code = 1;
    result.duration_ms = millis_since(clock, start);
    return result.dump();
  }
  const auto remove_workdir = [&workdir] {
    std::error_code rm;
    fs::remove_all(workdir, rm);
    return !rm || !fs::exists(workdir);
  };
  {
    std::ofstream snippet(workdir / "snippet.py", std::ios::binary);
    snippet << code;
    if (!snippet.flush()) {
      result.cleanup_ok = remove_workdir();
      result.stderr_text = "failed to write compute snippet: could not write snippet.py";
      result.exit_code = 1;
      result.duration_ms = millis_since(clock, start);
      return result.dump();
    }
  }
  const bool network =
      args.contains("network") && args["network"].is_boolean() && args["network"].get<bool>();
  const int level = choose_level(temp_root, *python, network, env, clock);
  result.isolation_level = compute_isolation_label(level);
  const std::string caveat = level == 3 ? std::string(kComputeIsolationCaveat) : std::string();

  std::vector<std::string> argv = resource_limits(limit);
  fs::path program = argv.front();
  argv.erase(argv.begin());
  switch (level) {
    case 0: {
      const auto bwrap = find_program("bwrap", env);
      std::vector<std::string> inner = resource_limits(limit);
      inner.insert(inner.end(), {"/usr/bin/python3", "snippet.py"});
      program = *bwrap;
      argv = bwrap_arguments(workdir, inner);
      break;
    }
    case 1:
      argv.insert(argv.end(),
                  {find_program("firejail", env)->string(), "--quiet", "--net=none", "--private",
                   "--private-dev", "--private-tmp", "python3", (workdir / "snippet.py").string()});
      break;
    case 2:
      argv.insert(argv.end(),
                  {find_program("unshare", env)->string(), "-rn", python->string(), "snippet.py"});
      break;
    case 4:
      // Network allowed is not the person's files allowed: where bubblewrap runs, the snippet
      // keeps the network but sees only its work folder and the system, as every other level.
      if (const auto bwrap = find_program("bwrap", env);
          bwrap && bwrap_runs(*bwrap, temp_root, true, clock)) {
        std::vector<std::string> inner = resource_limits(limit);
        inner.insert(inner.end(), {"/usr/bin/python3", "snippet.py"});
        program = *bwrap;
        argv = bwrap_arguments(workdir, inner, true);
        break;
      }
      argv.insert(argv.end(), {python->string(), "snippet.py"});
      break;
    default:
      argv.insert(argv.end(), {python->string(), "snippet.py"});
      break;
  }
  ProcessSpec spec = cleared_spec(program, argv, workdir);
  spec.stdin_text = text_arg("stdin");
  spec.stdout_cap = kComputeStreamCap;
  spec.stderr_cap = kComputeStreamCap;
  spec.time_limit = limit;
  spec.cancel = run.cancel_token();
  spec.kill_grace = std::chrono::milliseconds(200);
  const auto outcome = run_process(spec);
  if (!outcome) {
    result.cleanup_ok = remove_workdir();
    result.stderr_text = caveat + "failed to spawn compute process: " + outcome.error().message;
    result.exit_code = 1;
    result.duration_ms = millis_since(clock, start);
    return result.dump();
  }
  result.timed_out = outcome->timed_out;
  result.exit_code =
      (outcome->timed_out || outcome->cancelled || outcome->signal != 0) ? -1 : outcome->exit_code;
  result.stdout_text = capped_output_text(outcome->out, outcome->out_truncated);
  result.truncated = outcome->out_truncated || outcome->err_truncated;
  if (result.timed_out && !result.stdout_text.empty() && !result.stdout_text.ends_with('\n'))
    result.stdout_text += '\n';
  result.stderr_text = caveat + capped_output_text(outcome->err, outcome->err_truncated);
  result.cleanup_ok = remove_workdir();
  result.duration_ms = millis_since(clock, start);
  return result.dump();
}

}  // namespace sivo::operator_
