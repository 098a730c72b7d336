#include "media/blender/blender_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/env_table.h"
#include "core/text.h"
#include "sandbox/sandbox.h"

namespace sivo::media {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kTailLines = 12;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Group or others may change the program (or the folder it lies in): whoever can is not trusted
// with what Blender would run.
std::optional<std::string> writable_by_others(const fs::path& program) {
  for (const fs::path& p : {program, program.parent_path()}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder)
      return p.string() + " may be changed by other users, so it is not run";
  }
  return std::nullopt;
}

// The runs of digits in a folder name, in order ("blender-4.2.3-linux-x64" gives 4, 2, 3).
std::vector<uint64_t> version_numbers(std::string_view name) {
  std::vector<uint64_t> numbers;
  uint64_t value = 0;
  bool in_number = false;
  for (const char c : name) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
      in_number = true;
    } else if (in_number) {
      numbers.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  if (in_number) numbers.push_back(value);
  return numbers;
}

// What a program that ran left: its output, and its exit code when it ended by itself.
BlenderOutcome outcome_of(ProcessOutcome&& ran) {
  BlenderOutcome outcome;
  outcome.out = std::move(ran.out);
  outcome.err = std::move(ran.err);
  outcome.timed_out = ran.timed_out;
  outcome.cancelled = ran.cancelled;
  if (!ran.timed_out && !ran.cancelled && ran.signal == 0) outcome.exit_code = ran.exit_code;
  return outcome;
}

// A run outside the sandbox: the package manager, which the node itself chose.
BlenderOutcome run_host_program(const fs::path& program, std::vector<std::string> args,
                                std::chrono::milliseconds limit,
                                std::map<std::string, std::optional<std::string>> env = {}) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.allow_listed_env = true;
  spec.env = std::move(env);
  spec.time_limit = limit;
  spec.keep_tail = true;
  BlenderOutcome outcome;
  auto ran = run_process(spec);
  if (!ran) {
    outcome.err = program.string() + " could not be started: " + ran.error().message;
    return outcome;
  }
  return outcome_of(std::move(*ran));
}

std::string exit_text(const BlenderOutcome& outcome) {
  return outcome.exit_code ? std::to_string(*outcome.exit_code) : std::string("without a code");
}

}  // namespace

BlenderDiscovery discover_blender_context(const Env& env, const fs::path& data_dir) {
  BlenderDiscovery context;
  if (auto explicit_path = env::non_blank(env, "SIVO_BLENDER"))
    context.explicit_path = fs::path(*explicit_path);
  context.path_value = env.get("PATH").value_or("");
  size_t start = 0;
  const std::string& path = context.path_value;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    if (end > start) context.path_dirs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const fs::path& root :
       {fs::path("/opt/blender"), data_dir.empty() ? fs::path() : data_dir / "blender"}) {
    if (root.empty()) continue;
    if (!context.roots.empty() && context.roots.back() == root) continue;
    context.roots.push_back(root);
  }
  return context;
}

std::string last_output_lines(std::string_view text) {
  const auto lines = split_lines(text::trim(text));
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string blender_output_tail(const BlenderOutcome& outcome) {
  // Blender prints a script's traceback on standard output, while standard error may hold only a
  // warning of its own: the traceback is what says why the run failed.
  const bool traceback_on_out = outcome.out.find("Traceback (most recent call last):") != std::string::npos;
  return last_output_lines(text::trim(outcome.err).empty() || traceback_on_out ? outcome.out : outcome.err);
}

std::optional<std::string> blender_version_from_output(std::string_view out) {
  for (const auto raw : split_lines(out)) {
    const std::string_view line = text::trim(raw);
    if (!line.starts_with("Blender ")) continue;
    std::string_view rest = text::trim(line.substr(8));
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front())) != 0)
      return std::string(word);
  }
  return std::nullopt;
}

std::vector<fs::path> blender_candidates(const BlenderDiscovery& context) {
  std::vector<fs::path> candidates;
  auto add = [&candidates](fs::path p) {
    if (candidates.empty() || candidates.back() != p) candidates.push_back(std::move(p));
  };
  if (context.explicit_path) add(*context.explicit_path);
  for (const auto& dir : context.path_dirs)
    if (is_executable_file(dir / context.exe_name)) add(dir / context.exe_name);
  for (const auto& root : context.roots)
    if (is_executable_file(root / context.exe_name)) add(root / context.exe_name);
  struct Versioned {
    std::vector<uint64_t> version;
    fs::path program;
  };
  std::vector<Versioned> versioned;
  for (const auto& root : context.roots) {
    std::error_code ec;
    std::vector<fs::path> subs;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) subs.push_back(it->path());
    for (const auto& sub : subs)
      if (is_executable_file(sub / context.exe_name))
        versioned.push_back({version_numbers(sub.filename().string()), sub / context.exe_name});
  }
  // Newest first; a longer number list wins a tie of the common part; equal versions keep their
  // listing order.
  std::stable_sort(versioned.begin(), versioned.end(), [](const Versioned& a, const Versioned& b) {
    return std::lexicographical_compare(b.version.begin(), b.version.end(), a.version.begin(),
                                        a.version.end());
  });
  for (auto& v : versioned) add(std::move(v.program));
  return candidates;
}

BlenderOutcome run_in_blender_sandbox(const BlenderSandbox& where, const fs::path& program,
                                      const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                      const std::shared_ptr<CancelToken>& cancel, bool read_only) {
  BlenderOutcome outcome;
  if (where.sandbox == nullptr) {
    outcome.err = program.string() + " could not be started: this node has no sandbox to run it in.";
    return outcome;
  }
  sandbox::SandboxedProgram spec;
  spec.folder = where.workspace;
  spec.account_id = where.account_id;
  spec.program = program.string();
  spec.args = args;
  spec.limit = limit;
  spec.read_only = read_only;
  spec.cancel = cancel;
  auto ran = sandbox::run_sandboxed_program(*where.sandbox, spec);
  if (!ran) {
    const std::string reason = where.sandbox->unavailable_reason();
    std::error_code ec;
    outcome.err =
        program.string() + " could not be started: " +
        (!fs::exists(program, ec) && program.has_parent_path() ? std::string("there is no such file")
         : reason.empty() ? std::string("the sandbox could not run it in ") + where.workspace.string()
                          : reason);
    return outcome;
  }
  return outcome_of(std::move(*ran));
}

BlenderProbe probe_blender(const BlenderDiscovery& context, const BlenderSandbox& where) {
  BlenderProbe probe;
  for (const auto& candidate : blender_candidates(context)) {
    probe.probed.push_back(candidate);
    if (auto refused = writable_by_others(candidate)) {
      probe.problem = candidate.string() + " did not answer --version: " + *refused;
      continue;
    }
    const BlenderOutcome ran = run_in_blender_sandbox(where, candidate, {"--version"}, 60s, nullptr, true);
    const auto version = ran.exit_code == 0 ? blender_version_from_output(ran.out) : std::nullopt;
    if (version) {
      probe.path = candidate;
      // What an earlier candidate met stays on record: it says why that one was passed over.
      probe.version = version;
      return probe;
    }
    probe.problem = candidate.string() + " did not answer --version: " + blender_output_tail(ran);
  }
  if (probe.probed.empty())
    probe.problem = "No Blender program was found on PATH, in /opt/blender or in the node's Blender folder.";
  return probe;
}

json blender_setup_json(const BlenderSetupStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json probed = json::array();
  for (const auto& p : status.paths_probed) probed.push_back(p.string());
  return json{
      {"blender_present", status.blender_present},
      {"blender_path", status.blender_path ? json(status.blender_path->string()) : json(nullptr)},
      {"blender_version", text_or_null(status.blender_version)},
      {"version_source", status.blender_version ? json("blender --version") : json(nullptr)},
      {"package_manager", text_or_null(status.package_manager)},
      {"package_manager_present", status.package_manager_present},
      {"package_manager_holds_blender", status.package_manager_holds_blender},
      {"install_ran", status.install_ran},
      {"install_exit_code", status.install_exit_code ? json(*status.install_exit_code) : json(nullptr)},
      {"install_route", text_or_null(status.install_route)},
      {"fetched_from", nullptr},
      {"paths_probed", std::move(probed)},
      {"problem", text_or_null(status.problem)}};
}

BlenderSetupStatus ensure_blender(const BlenderSetupServices& services, bool install) {
  BlenderSetupStatus status;
  auto take_probe = [&status](BlenderProbe probe) {
    status.paths_probed.insert(status.paths_probed.end(), probe.probed.begin(), probe.probed.end());
    status.blender_present = probe.path.has_value();
    status.blender_path = probe.path;
    status.blender_version = probe.version;
    status.problem = probe.problem;
    return status.blender_present;
  };
  const BlenderDiscovery context = discover_blender_context(services.env, services.data_dir);
  if (take_probe(probe_blender(context, services.where))) return status;

  status.package_manager = "apt-get";
  const auto apt = find_program_in("apt-get", context.path_value);
  BlenderOutcome version_run;
  if (apt) {
    version_run = run_host_program(*apt, {"--version"}, 30s);
    status.package_manager_present = version_run.exit_code == 0;
  } else {
    version_run.err = "apt-get is not on PATH";
  }
  if (status.package_manager_present) {
    if (const auto dpkg = find_program_in("dpkg-query", context.path_value)) {
      const auto listed = run_host_program(*dpkg, {"--show", "--showformat=${Status}", "blender"}, 30s);
      status.package_manager_holds_blender = listed.out.find("install ok installed") != std::string::npos;
    }
  }
  if (!install) return status;
  if (!status.package_manager_present) {
    status.problem = "apt-get is not available on this device, so Sivo cannot install Blender itself: " +
                     blender_output_tail(version_run);
    return status;
  }
  status.install_ran = true;
  if (!services.as_root) {
    status.problem =
        "Blender can be installed here only by apt-get, which needs the node to run as root, and it does "
        "not; an archive from the internet is never unpacked and run instead. Install the Debian package "
        "blender (apt-get install blender) and ask again.";
    return status;
  }
  status.install_route = "package manager";
  const BlenderOutcome installed = run_host_program(
      *apt, {"install", "-y", "blender"}, services.install_limit, {{"DEBIAN_FRONTEND", "noninteractive"}});
  status.install_exit_code = installed.exit_code;
  if (installed.timed_out) {
    status.problem =
        "apt-get was still installing Blender after " +
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(services.install_limit).count()) +
        " minutes and was stopped.";
    return status;
  }
  if (installed.exit_code != 0) {
    status.problem = "apt-get exited " + exit_text(installed) + ": " + blender_output_tail(installed);
    return status;
  }
  const BlenderDiscovery again = discover_blender_context(services.env, services.data_dir);
  BlenderProbe proof = probe_blender(again, services.where);
  const std::string unproven = proof.problem.value_or("");
  if (!take_probe(std::move(proof)))
    status.problem =
        "The package manager route finished and Blender still does not answer --version. " + unproven;
  return status;
}

}  // namespace sivo::media
