#include "self_extension/broker.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>

#include "core/private_temp.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "sandbox/sandbox.h"
#include "self_extension/tool_command.h"

namespace sivo::self_extension {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPackageDepth = 3;

const char* kind_name(BrokerFailureKind kind) {
  switch (kind) {
    case BrokerFailureKind::IsolationUnavailable:
      return "IsolationUnavailable";
    case BrokerFailureKind::Entrypoint:
      return "Entrypoint";
    case BrokerFailureKind::Setup:
      return "Setup";
  }
  return "Setup";
}

std::optional<fs::path> find_interpreter(const std::string& key, const Env& env) {
  if (key == "python" || key == "python3" || key == "py") return find_python(env);
  return find_program(key, env);
}

void list_package_files(const fs::path& root, const fs::path& folder, size_t depth, PackageSnapshot& out) {
  if (depth > kMaxPackageDepth) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    const auto st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_directory(st)) {
      list_package_files(root, it->path(), depth + 1, out);
      continue;
    }
    std::string rel = it->path().lexically_relative(root).generic_string();
    const auto bytes = read_whole_file(it->path());
    out.emplace_back(std::move(rel), bytes ? sha256_hex(*bytes) : std::string("unreadable"));
  }
}

std::string copy_package_at(const fs::path& from, const fs::path& to, size_t depth) {
  if (depth >= kMaxPackageDepth) return "the package is deeper than a tool may be";
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fmt::format("could not make {}: {}", to.string(), ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return fmt::format("could not read {}: {}", from.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fmt::format("could not read {}: {}", from.string(), ec.message());
    const auto st = it->symlink_status(ec);
    if (ec) return fmt::format("could not look at {}: {}", it->path().string(), ec.message());
    const fs::path target = to / it->path().filename();
    if (fs::is_symlink(st))
      return fmt::format("{} is a link, and a link is a way out of the copy", it->path().filename().string());
    if (fs::is_directory(st)) {
      if (std::string failed = copy_package_at(it->path(), target, depth + 1); !failed.empty()) return failed;
      continue;
    }
    if (!fs::is_regular_file(st))
      return fmt::format("could not copy {}: not a plain file", it->path().string());
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fmt::format("could not copy {}: {}", it->path().string(), ec.message());
  }
  return "";
}

std::string printed_output(const std::string& out, const std::string& err, bool truncated) {
  const std::string both = out + err;
  if (both.size() <= kBrokerOutputCap && !truncated) return text::lossy_utf8(both);
  return text::lossy_utf8(text::utf8_safe_cut_bytes(both, kBrokerOutputCap)) + "\n...(cut)";
}

std::vector<std::string> package_writes(const PackageSnapshot& before, const PackageSnapshot& after) {
  const std::map<std::string, std::string> old(before.begin(), before.end());
  const std::map<std::string, std::string> now(after.begin(), after.end());
  std::vector<std::string> writes;
  for (const auto& [path, digest] : after)
    if (auto it = old.find(path); it != old.end() && it->second != digest)
      writes.push_back("the run rewrote its own " + path);
  for (const auto& [path, digest] : before)
    if (!now.contains(path)) writes.push_back("the run deleted its own " + path);
  return writes;
}

// The cleared environment and limits the tool starts under, inside the sandbox.
std::vector<std::string> contained_argv(const fs::path& interpreter, const std::string& script,
                                        const std::vector<std::string>& words, const fs::path& home,
                                        uint64_t time_limit_secs, const Env& env) {
  std::string path_value = "/usr/bin:/bin";
  if (interpreter.has_parent_path() && interpreter.parent_path() != "/usr/bin")
    path_value = interpreter.parent_path().string() + ":" + path_value;
  std::vector<std::string> argv = {"/usr/bin/env",       "-i",
                                   "PATH=" + path_value, "HOME=" + home.string(),
                                   "TMPDIR=/tmp",        "TMP=/tmp",
                                   "TEMP=/tmp",          "LANG=C.UTF-8",
                                   "PYTHONNOUSERSITE=1", "PYTHONDONTWRITEBYTECODE=1",
                                   "PYTHONUNBUFFERED=1", "NODE_OPTIONS=",
                                   "NO_PROXY=*",         "no_proxy=*"};
  // Files the tool writes stop at the output budget; no core dumps; CPU time a little above the
  // wall-clock limit so a spinning child that escaped the group still ends.
  if (auto prlimit = find_program("prlimit", env); prlimit && prlimit->string().starts_with("/usr/")) {
    argv.insert(argv.end(), {prlimit->string(), fmt::format("--fsize={}", kBrokerOutputBudget), "--core=0",
                             fmt::format("--cpu={}", time_limit_secs + 5)});
  }
  argv.push_back(interpreter.string());
  argv.push_back(script);
  for (size_t i = 2; i < words.size(); ++i) argv.push_back(words[i]);
  return argv;
}

}  // namespace

std::string BrokerFailure::text() const { return fmt::format("{}: {}", kind_name(kind), message); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "unreadable";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

uint64_t selftest_time_limit_secs(const Env& env) {
  const std::optional<std::string> raw = env.get("SIVO_SELF_EXTENSION_SELFTEST_SECS");
  uint64_t value = 60;
  if (raw) {
    const std::string t(text::trim(*raw));
    if (!t.empty() && t.size() <= 18 && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; }))
      value = std::stoull(t);
  }
  return std::clamp<uint64_t>(value, 5, 300);
}

PackageSnapshot snapshot_package(const fs::path& folder) {
  PackageSnapshot out;
  list_package_files(folder, folder, 0, out);
  std::ranges::sort(out);
  return out;
}

std::string copy_package(const fs::path& from, const fs::path& to) { return copy_package_at(from, to, 0); }

std::string containment_label(const ContainmentFacts& facts) {
  std::string label = "process_confined";
  label += facts.network_blocked ? "; network blocked by the kernel"
                                 : "; network not blocked by the kernel on this device";
  label += facts.outside_reads_blocked
               ? "; reads outside the package and the system folders blocked by the kernel"
               : "; reads outside the package not blocked by the kernel on this device";
  return label;
}

BrokerResult run_in_broker(const BrokerHost& host, const BrokerRequest& request) {
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  const CommandCheck checked = validate_tool_command(request.words, request.folder);
  if (const auto* refused = std::get_if<CommandRefused>(&checked))
    return BrokerFailure{BrokerFailureKind::Entrypoint, refused->reason};
  const std::string& script = std::get<std::string>(checked);
  const auto interpreter = find_interpreter(interpreter_key(request.words[0]), env);
  if (!interpreter)
    return BrokerFailure{
        BrokerFailureKind::IsolationUnavailable,
        fmt::format("\"{}\" is in the registry but is not installed on this device, so there is "
                    "no qualified runtime to contain",
                    request.words[0])};
  const auto no_sandbox = [] {
    return BrokerFailure{
        BrokerFailureKind::IsolationUnavailable,
        "this device offers no kernel sandbox, and nothing generated may run without one here, so "
        "nothing was run"};
  };
  if (!host.sandbox || host.temp_root.empty()) return no_sandbox();

  auto work = make_private_temp_dir(host.temp_root, "sivo-contained-");
  if (!work)
    return BrokerFailure{BrokerFailureKind::Setup,
                         fmt::format("could not make a contained place to work: {}", work.error().message)};
  const fs::path work_dir = *work;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work_dir};

  const fs::path package = work_dir / "package";
  if (std::string failed = copy_package(request.folder, package); !failed.empty())
    return BrokerFailure{BrokerFailureKind::Setup, "could not take a copy of the package: " + failed};
  const PackageSnapshot before = snapshot_package(package);
  const fs::path home = work_dir / "home";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec)
    return BrokerFailure{BrokerFailureKind::Setup,
                         fmt::format("could not make room for the output: {}", ec.message())};

  auto layout = host.sandbox->layout_for(work_dir, host.account_id, /*share_network=*/false);
  if (!layout) return no_sandbox();
  const fs::path user_home(env.get("HOME").value_or(""));
  if (auto folder = sandbox::sandbox_program_folder(*interpreter, user_home))
    layout->read_only_extras.push_back(*folder);

  ProcessSpec spec;
  spec.program = layout->bwrap;
  spec.args = sandbox::sandbox_arguments(
      *layout, package,
      contained_argv(*interpreter, script, request.words, home, request.time_limit_secs, env));
  spec.allow_listed_env = true;
  spec.stdout_cap = kBrokerOutputCap + 1;
  spec.stderr_cap = kBrokerOutputCap + 1;
  spec.time_limit = std::chrono::seconds(request.time_limit_secs);
  spec.output_budget = kBrokerOutputBudget;
  spec.kill_grace = std::chrono::milliseconds(500);
  const auto outcome = run_process(spec);
  if (!outcome)
    return BrokerFailure{
        BrokerFailureKind::Setup,
        fmt::format("could not start \"{}\": {}", fmt::join(request.words, " "), outcome.error().message)};
  BrokerRun run;
  run.output = printed_output(outcome->out, outcome->err, outcome->out_truncated || outcome->err_truncated);
  run.writes = package_writes(before, snapshot_package(package));
  run.containment =
      ContainmentFacts{.process_confined = true, .network_blocked = true, .outside_reads_blocked = true};
  if (outcome->timed_out) {
    run.stop = StopReason::Timeout;
  } else if (outcome->over_budget || outcome->signal == SIGXFSZ) {
    run.stop = StopReason::WriteBudget;
  } else if (outcome->signal == 0) {
    run.exit_code = outcome->exit_code;
  }
  return run;
}

SelftestOutcome run_selftest(const BrokerHost& host, const std::vector<std::string>& words,
                             const fs::path& folder) {
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  const BrokerResult result = run_in_broker(host, {words, folder, selftest_time_limit_secs(env)});
  SelftestOutcome o;
  if (const auto* failure = std::get_if<BrokerFailure>(&result)) {
    o.containment = "nothing ran";
    o.ended = failure->text();
    return o;
  }
  const BrokerRun& run = std::get<BrokerRun>(result);
  o.output = run.output;
  o.writes = run.writes;
  o.exit_code = run.exit_code;
  o.containment = containment_label(run.containment);
  o.ran = true;
  if (run.stop == StopReason::Timeout)
    o.ended = "stopped: Timeout";
  else if (run.stop == StopReason::WriteBudget)
    o.ended = "stopped: WriteBudget";
  else
    o.ended = run.exit_code ? fmt::format("exit Some({})", *run.exit_code) : std::string("exit None");
  return o;
}

std::variant<ToolRunResult, std::string> run_tool_command(const BrokerHost& host,
                                                          const std::vector<std::string>& words,
                                                          const fs::path& folder, uint64_t time_limit_secs) {
  const BrokerResult result = run_in_broker(host, {words, folder, time_limit_secs});
  if (const auto* failure = std::get_if<BrokerFailure>(&result)) return failure->text();
  const BrokerRun& run = std::get<BrokerRun>(result);
  if (!run.writes.empty())
    return fmt::format("it reached something it had no business reaching: {}", fmt::join(run.writes, "; "));
  if (run.stop == StopReason::Timeout)
    return fmt::format("the tool did not finish within {} seconds", time_limit_secs);
  if (run.stop == StopReason::WriteBudget) return std::string("the tool would not stop printing");
  return ToolRunResult{run.output, run.exit_code.value_or(-1), containment_label(run.containment)};
}

}  // namespace sivo::self_extension
