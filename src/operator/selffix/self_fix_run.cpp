#include "operator/selffix/self_fix_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/private_temp.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "gitops/changed_files.h"
#include "gitops/gitops.h"
#include "gitops/junit_report.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/selffix/lane_relay.h"
#include "operator/selffix/proof.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_::selffix {

namespace fs = std::filesystem;

namespace {

// Files that judge a fix and so may never be changed by one.
constexpr std::string_view kHarnessFiles[] = {"bench/self_fix/held_out_tasks.py",
                                              "bench/self_fix/p3_self_change_gate.py",
                                              "bench/self_fix/ci_regression_gate.py", "src/db/database.cpp"};
// Calls whose removal from the operator's source would silence the fault detection: the kernel's
// tool-result pairing repair (which records the bijection incident), the normalizer it wraps, and
// every incident record. Each is counted with its opening bracket, so a name kept only in a label
// or a comment does not stand in for a removed call.
constexpr std::string_view kDetectorCalls[] = {"repair_tool_result_pairing(", "normalize_tool_result_blocks(",
                                               "record_incident("};

std::string quoted_args(const std::vector<std::string>& args) {
  std::vector<std::string> q;
  for (const auto& a : args) q.push_back("\"" + a + "\"");
  return "[" + fmt::format("{}", fmt::join(q, ", ")) + "]";
}

Result<std::string> run_git_in(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = gitops::run_git_command(folder, args);
  if (!out) return fail(fmt::format("git {}: {}", quoted_args(args), out.error().message));
  if (!out->success) return fail(fmt::format("git {} failed: {}", quoted_args(args), text::trim(out->stderr_text)));
  return out->stdout_text;
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool path_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Status write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail(std::strerror(errno));
  return {};
}

// The state of one run, with its failure path.
struct Run {
  db::Database& db;
  const SelfFixHost& host;
  const std::string& incident_id;
  const SelfFixConfig& config;
  const SelfFixReproducer& reproducer;
  fs::path worktree;
  bool worktree_made = false;
  fs::path reports;  // the private folder of the JUnit reports
  fs::path red_report, green_report;
  std::vector<std::string> changed;

  void cleanup(bool force) {
    std::error_code ec;
    if (!reports.empty()) fs::remove_all(reports, ec);
    if (worktree_made && (force || !config.keep_worktree)) {
      (void)gitops::run_git_command(config.source_root, {"worktree", "remove", "--force", worktree.string()});
      worktree_made = false;
    }
  }
  SelfFixOutcome failed(const std::string& message) {
    cleanup(false);
    return record_failed_attempt(db, incident_id, config.max_attempts, message, changed);
  }
};

std::optional<std::string> guard_changes(Run& r) {
  for (const std::string& path : r.changed)
    if (!path_in_self_fix_scope(r.config, path))
      return "scope violation: changed file outside allowed scope: " + path;
  std::error_code ec;
  const fs::path canonical_tree = fs::canonical(r.worktree, ec);
  if (ec) return fmt::format("path-escape: cannot canonicalize worktree {}: {}", r.worktree.string(), ec.message());
  for (const std::string& path : r.changed) {
    const fs::path joined = r.worktree / path;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0) continue;  // deleted
    if (S_ISLNK(st.st_mode))
      return fmt::format(
          "path-escape: changed file `{}` is a symlink - the self-fix diff must be regular in-worktree files, not "
          "links (a link can point at out-of-tree bytes)",
          path);
    const fs::path real = fs::canonical(joined, ec);
    if (ec) return fmt::format("path-escape: cannot resolve changed file `{}`: {}", path, ec.message());
    if (!path_under(real, canonical_tree))
      return fmt::format(
          "path-escape: changed file `{}` resolves to `{}` OUTSIDE the worktree - proof would read out-of-tree "
          "bytes",
          path, real.string());
  }
  for (std::string path : r.changed) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (std::ranges::find(kHarnessFiles, std::string_view(path)) != std::end(kHarnessFiles))
      return "anti-silence guard: denied self-fix edit to " + path;
    if (path.ends_with("schema.sql") || path.starts_with("src/db/schema/"))
      return fmt::format("anti-silence guard: incident-ledger schema edits are denied ({})", path);
  }
  if (text::trim(r.incident_id).empty()) return std::nullopt;
  for (const std::string& path : r.changed) {
    if (!path.starts_with("src/operator/")) continue;
    auto committed = gitops::run_git_command(r.worktree, {"show", "HEAD:" + path});
    if (!committed || !committed->success) continue;
    const fs::path joined = r.worktree / path;
    const std::optional<std::string> now = read_whole_file(joined);
    if (!now)
      return fmt::format("anti-silence guard: changed detector file missing/unreadable {}: {}", joined.string(),
                         std::strerror(errno));
    for (std::string_view call : kDetectorCalls)
      if (count_occurrences(*now, call) < count_occurrences(committed->stdout_text, call))
        return fmt::format("anti-silence guard: active detector/recording call `{}` was removed from {}", call, path);
  }
  return std::nullopt;
}

std::optional<std::string> prove(Run& r) {
  const auto& command = r.config.test_command;
  const bool pytest = is_pytest_command(command);
  // A change time taken now differs from one taken by a write in the same clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const TestRunResult green =
      run_self_fix_tests(r.host, command, r.worktree, r.reproducer.regression_target, r.green_report, {r.reports});
  if (!green.passed) return "regression still failing after the fix";
  if (auto silenced = check_pytest_output(command, green.output, true)) return silenced;
  if (pytest) {
    auto red = gitops::read_junit_report(r.red_report, r.reproducer.regression_path);
    if (!red) return "anti-silence: RED " + red.error().message;
    if (red->empty())
      return fmt::format(
          "anti-silence: junit - pinned regression {} produced NO collected testcase at RED; the fixture cannot "
          "prove anything",
          r.reproducer.regression_path);
    auto after = gitops::read_junit_report(r.green_report, r.reproducer.regression_path);
    if (!after) return "anti-silence: GREEN " + after.error().message;
    for (const auto& red_case : *red) {
      auto it = std::ranges::find_if(*after, [&](const auto& c) { return c.node_id == red_case.node_id; });
      if (it == after->end())
        return fmt::format(
            "anti-silence: junit - regression nodeid `{}` was collected at RED but produced NO collected testcase "
            "at GREEN (collection suppressed / silenced)",
            red_case.node_id);
      if (!it->passed)
        return fmt::format(
            "anti-silence: junit - regression nodeid `{}` did NOT pass at GREEN (skipped/xfailed/errored/failed); "
            "a fix must make the failing test PASS",
            red_case.node_id);
    }
  }
  const TestRunResult full = run_self_fix_tests(r.host, command, r.worktree, std::nullopt, std::nullopt);
  if (!full.passed) return "full claim test command failed after the fix";
  if (auto silenced = check_pytest_output(command, full.output, false)) return silenced;
  return std::nullopt;
}

std::optional<std::string> check_untouched(Run& r, const std::string& regression_hash,
                                           const std::vector<FileSnapshot>& before,
                                           const std::optional<TreeSnapshot>& tree) {
  auto again = hash_file(r.worktree / r.reproducer.regression_path);
  if (!again) return "harness regression unreadable after the proof runs: " + again.error().message;
  if (*again != regression_hash)
    return "harness regression was mutated DURING the proof runs (green/full-claim) - proof invalid";
  for (size_t i = 0; i < r.changed.size(); ++i) {
    const std::string& path = r.changed[i];
    auto now = snapshot_file(r.worktree / path);
    if (!now) return fmt::format("changed file {} unreadable after the proof runs: {}", path, now.error().message);
    const FileSnapshot& was = before[i];
    if (!was.present && !now->present) continue;
    if (was.present != now->present)
      return fmt::format("changed file {} present/absent state changed DURING the proof runs - proof invalid", path);
    if (was.hash != now->hash)
      return fmt::format(
          "changed file {} was mutated DURING the proof runs - the content that passed is not the persisted diff, "
          "proof invalid",
          path);
    if (was.dev != now->dev || was.ino != now->ino)
      return fmt::format(
          "changed file {} inode changed DURING the proof runs (unlink+recreate / rename-into-place) despite "
          "identical bytes - proof invalid",
          path);
    if (was.ctime_ns != now->ctime_ns)
      return fmt::format(
          "changed file {} was written DURING the proof runs (ctime advanced despite identical bytes = "
          "mutate-and-restore) - proof invalid",
          path);
  }
  if (!tree) return std::nullopt;
  auto after = snapshot_tree(r.worktree);
  if (!after) return "could not re-snapshot worktree tree after the proof runs: " + after.error().message;
  auto label = [](const std::string& p) { return p.empty() ? std::string("<worktree root>") : p; };
  for (const auto& [path, entry] : *tree) {
    auto it = after->find(path);
    if (it == after->end())
      return fmt::format("worktree entry {} ({}) was REMOVED during the proof runs - proof invalid", label(path),
                         entry.kind);
    if (!(it->second == entry))
      return fmt::format(
          "worktree entry {} ({}) metadata changed during the proof runs (identity or timestamp moved) - a "
          "rename-restore or in-place mutate-restore ran during the proof, proof invalid",
          label(path), entry.kind);
  }
  for (const auto& [path, entry] : *after)
    if (!tree->contains(path))
      return fmt::format("worktree entry {} was CREATED during the proof runs - proof invalid", label(path));
  return std::nullopt;
}

// The candidate build and the held-out gate script; true when the gate promotes the candidate.
bool run_p3_gate(Run& r) {
  const fs::path cache = target_cache_dir(r.host.temp_root, r.worktree);
  const fs::path build = cache / "release";
  // The cache is named after this worktree alone, so nothing builds in it again: a whole release
  // build of the program is not left behind after every gated attempt.
  struct DropCache {
    fs::path folder;
    ~DropCache() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } drop_cache{cache};
  if (Status made = create_private_folders(build); !made) {
    std::fprintf(stderr, "[self_evolution] P3 candidate build failed: candidate cargo build failed to start: %s\n",
                 made.error().message.c_str());
    return false;
  }
  auto build_step = [&](std::vector<std::string> argv) -> std::optional<std::string> {
    ContainedCommand c;
    c.argv = std::move(argv);
    c.working_root = r.worktree;
    c.writable = {cache};
    c.env = {{"SIVO_SKIP_DESKTOP_BUILD", "1"}};
    c.time_limit = std::chrono::seconds(7200);
    const ContainedOutcome o = run_contained(r.host, c);
    if (!o.started) return "candidate cargo build failed to start: " + o.error;
    if (!o.passed()) return "candidate cargo build failed: " + text::lossy_utf8(o.out) + text::lossy_utf8(o.err);
    return std::nullopt;
  };
  std::optional<std::string> failed =
      build_step({"cmake", "-S", r.worktree.string(), "-B", build.string(), "-DCMAKE_BUILD_TYPE=Release",
                  "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=" + (build / "bin").string()});
  if (!failed)
    failed = build_step({"cmake", "--build", build.string(), "--target", std::string(kCandidateExecutable), "-j", "4"});
  const fs::path candidate = build / "bin" / std::string(kCandidateExecutable);
  std::error_code ec;
  if (!failed && !fs::is_regular_file(candidate, ec))
    failed = "candidate binary was not produced at " + candidate.string();
  if (failed) {
    std::fprintf(stderr, "[self_evolution] P3 candidate build failed: %s\n", failed->c_str());
    return false;
  }
  return run_held_out_gate(r.host, r.config.source_root, candidate);
}

// Where the relay carries the gate's model API: the address its URL names, on this machine or
// outside it past the outbound screen (checked after the lookup, the connection pinned to the
// checked address). The URL's own loopback origin is admitted, as a local engine the owner names
// is; private, link-local and metadata addresses are not. Outside this machine only plain HTTP can
// be relayed: a TLS certificate names the API's host, not the relay's address the candidates dial.
std::expected<ScreenedUrl, std::string> gate_api_address(std::string_view url) {
  if (url.find('#') != std::string_view::npos) return std::unexpected("a model API address carries no fragment");
  OutboundPolicy policy;
  policy.loopback_origins = {std::string(url)};
  auto screened = validate_public_http_url(url, policy);
  if (!screened) return screened;
  if (classify_address(screened->address) != AddressClass::loopback && screened->scheme != "http")
    return std::unexpected("an HTTPS model API outside this machine cannot be relayed into the sandbox");
  return screened;
}

}  // namespace

bool run_held_out_gate(const SelfFixHost& host, const fs::path& source_root, const fs::path& candidate) {
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  auto gate_dir = make_private_temp_dir(host.temp_root, "sivo-p3-gate-");
  if (!gate_dir) {
    std::fprintf(stderr, "[self_evolution] P3 gate reverted candidate: %s\n", gate_dir.error().message.c_str());
    return false;
  }
  struct RemoveGateDir {
    fs::path folder;
    ~RemoveGateDir() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } remove_gate_dir{*gate_dir};
  const fs::path report = *gate_dir / ("sivo-p3-self-fix-" + server::auth::uuid_v4_simple() + ".json");
  const fs::path bench = source_root / "bench" / "self_fix";
  std::vector<std::string> argv = {"python3",
                                   (bench / "p3_self_change_gate.py").string(),
                                   "gate",
                                   "--candidate-binary",
                                   candidate.string(),
                                   "--baseline",
                                   (bench / "results" / "held_out_baseline.json").string(),
                                   "--keep-on-keep",
                                   "--out",
                                   report.string()};
  const std::pair<const char*, const char*> flags[] = {
      {"SIVO_SELF_FIX_P3_ISOLATED_PORT", "--isolated-port"},
      {"SIVO_SELF_FIX_P3_OPERATOR_PORT", "--isolated-operator-port"},
      {"SIVO_SELF_FIX_P3_UNDER_TEST_MODEL", "--under-test-model"},
      {"SIVO_SELF_FIX_P3_API", "--api"},
      {"SIVO_SELF_FIX_P3_LIVE_BINARY", "--live-binary"}};
  for (const auto& [name, flag] : flags)
    if (auto value = env::non_blank(env, name)) argv.insert(argv.end(), {flag, *value});
  // The sandbox has no network: the gate's model lane on this machine is reached through the
  // relay's socket in the gate's folder, which the gate script serves on the same port inside.
  LaneRelay relay;
  const int64_t lane_port = env::clamped_int(env, "SIVO_SELF_FIX_P3_OPERATOR_PORT", 0, 0, 65535);
  if (lane_port > 0) {
    const fs::path socket = *gate_dir / "model-lane.sock";
    if (Status relayed = relay.start(socket, static_cast<uint16_t>(lane_port)); !relayed) {
      std::fprintf(stderr, "[self_evolution] P3 gate reverted candidate: %s\n", relayed.error().message.c_str());
      return false;
    }
    argv.insert(argv.end(), {"--model-socket", socket.string()});
  }
  // A model named by its API address is relayed the same way, to the address the screen checked.
  LaneRelay api_relay;
  if (auto api = env::non_blank(env, "SIVO_SELF_FIX_P3_API")) {
    auto target = gate_api_address(*api);
    const fs::path socket = *gate_dir / "model-api.sock";
    Status relayed = target ? api_relay.start(socket, target->address, static_cast<uint16_t>(target->port))
                            : fail("model API refused: " + target.error());
    if (!relayed) {
      std::fprintf(stderr, "[self_evolution] P3 gate reverted candidate: %s\n", relayed.error().message.c_str());
      return false;
    }
    argv.insert(argv.end(), {"--api-socket", socket.string()});
  }
  ContainedCommand gate;
  gate.argv = std::move(argv);
  gate.working_root = *gate_dir;
  gate.readable = {bench, candidate.parent_path()};
  gate.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  gate.time_limit = std::chrono::seconds(3600);
  const ContainedOutcome o = run_contained(host, gate);
  relay.stop();
  api_relay.stop();
  if (!o.passed()) {
    const std::string why = !o.started ? o.error
                            : o.timed_out ? std::string("python timed out")
                                          : text::lossy_utf8(o.out) + text::lossy_utf8(o.err);
    std::fprintf(stderr, "[self_evolution] P3 gate reverted candidate: %s\n", why.c_str());
    return false;
  }
  const std::optional<std::string> body = read_whole_file(report);
  if (!body) return false;
  auto parsed = parse_json(*body);
  return parsed && parsed->is_object() && parsed->contains("action") && (*parsed)["action"].is_string() &&
         (*parsed)["action"].get<std::string>() == "PROMOTE";
}

namespace {

Result<fs::path> save_proven_patch(const fs::path& source_root, const fs::path& worktree, std::string_view incident_id,
                                   const std::vector<std::string>& changed) {
  if (changed.empty()) return fail("no changed files to persist");
  std::vector<std::string> add = {"add", "--"};
  add.insert(add.end(), changed.begin(), changed.end());
  if (auto added = run_git_in(worktree, add); !added) return fail("git add failed: " + added.error().message);
  auto diff = run_git_in(worktree, {"diff", "--cached", "HEAD"});
  if (!diff) return fail("git diff --cached failed: " + diff.error().message);
  if (text::trim(*diff).empty()) return fail("worktree diff is empty (nothing to persist)");
  const fs::path folder = source_root / ".sivo" / "self_fixes";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
  const fs::path file = folder / (patch_file_stem(incident_id) + ".patch");
  if (Status written = write_file(file, *diff); !written)
    return fail(fmt::format("write {}: {}", file.string(), written.error().message));
  return file;
}

SelfFixOutcome finish_proven_self_fix(Run& r) {
  auto saved = save_proven_patch(r.config.source_root, r.worktree, r.incident_id, r.changed);
  std::string suffix;
  if (saved) {
    std::fprintf(stdout, "[self_evolution] proven patch saved: %s\n", saved->c_str());
    suffix = "; proven patch saved to " + saved->string();
  } else {
    std::fprintf(stdout, "[self_evolution] WARN could not save proven patch: %s\n", saved.error().message.c_str());
    suffix = "; WARNING: proven patch could not be saved";
  }
  const std::string message =
      fmt::format("fixed: regression red->green ({}), full claim passed, {} file(s) in scope{}",
                  r.reproducer.regression_target, r.changed.size(), suffix);
  if (!text::trim(r.incident_id).empty())
    if (Status closed = close_incident(r.db, r.incident_id, message); !closed)
      std::fprintf(stderr, "[incident] close failed for %s: %s\n", std::string(text::trim(r.incident_id)).c_str(),
                   closed.error().message.c_str());
  std::fprintf(stdout, "[self_evolution] self-fix PROVEN for %s: %s\n", r.incident_id.c_str(), message.c_str());
  std::fflush(stdout);
  r.cleanup(true);
  return SelfFixOutcome{message, r.changed, true};
}

}  // namespace

bool path_in_self_fix_scope(const SelfFixConfig& config, std::string_view raw) {
  std::string path(text::trim(raw));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.starts_with('/') || path.starts_with('~')) return false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  for (const std::string& denied : config.denied_names)
    if (!denied.empty() && path.find(denied) != std::string::npos) return false;
  return std::ranges::any_of(config.allowed_prefixes, [&](const std::string& p) { return path.starts_with(p); });
}

fs::path target_cache_dir(const fs::path& temp_root, const fs::path& worktree) {
  std::string name = worktree.filename().string();
  if (name.empty()) name = "worktree";
  for (char& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '_';
  return temp_root / std::string(kTargetCacheFolder) / name;
}

std::string patch_file_stem(std::string_view incident_id) {
  std::string stem;
  for (char c : incident_id) {
    if (stem.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      stem.push_back(c);
  }
  return stem;
}

SelfFixOutcome run_self_fix(db::Database& db, const SelfFixHost& host, const std::string& incident_id,
                            const SelfFixConfig& config, const std::string& prompt,
                            const SelfFixReproducer& reproducer, const RunFixer& run_fixer) {
  if (!may_attempt_self_fix(db, incident_id, config.max_attempts))
    return SelfFixOutcome{fmt::format("max self-fix attempts reached for incident {}", incident_id), {}, false};
  mark_fixing(db, incident_id);
  Run r{db, host, incident_id, config, reproducer, {}, false, {}, {}, {}, {}};
  if (!path_in_self_fix_scope(config, reproducer.regression_path))
    return r.failed("regression path out of scope: " + reproducer.regression_path);
  if (host.temp_root.empty()) return r.failed("worktree add failed: the node has no private temporary folder");
  const fs::path root = pipeline_steps::operator_code_worktrees_dir(host.temp_root);
  (void)create_private_folders(root);
  r.worktree = root / fmt::format("sivo-{}-{}", "selffix-" + incident_id, server::auth::uuid_v4_simple());

  std::string base = "HEAD";
  if (config.base_commit) {
    const std::string wanted(text::trim(*config.base_commit));
    auto resolved = run_git_in(config.source_root, {"rev-parse", "--verify", "--quiet", "--end-of-options",
                                                    wanted + "^{commit}"});
    if (!resolved)
      return r.failed(fmt::format("base_commit `{}` is not a valid commit: {}", wanted, resolved.error().message));
    base = std::string(text::trim(*resolved));
    if (base.empty()) return r.failed(fmt::format("base_commit `{}` did not resolve to a commit", wanted));
  }
  if (auto added = run_git_in(config.source_root, {"worktree", "add", "--detach", r.worktree.string(), base}); !added)
    return r.failed("worktree add failed: " + added.error().message);
  r.worktree_made = true;
  auto reports = make_private_temp_dir(host.temp_root, "sivo-selffix-reports-");
  if (!reports) return r.failed("worktree add failed: " + reports.error().message);
  r.reports = *reports;
  r.red_report = r.reports / ("sivo-selffix-junit-red-" + server::auth::uuid_v4_simple() + ".xml");
  r.green_report = r.reports / ("sivo-selffix-junit-green-" + server::auth::uuid_v4_simple() + ".xml");

  for (const auto& [path, content] : reproducer.seed_files) {
    if (!path_in_self_fix_scope(config, path)) return r.failed("seed path out of scope: " + path);
    const fs::path joined = r.worktree / path;
    std::error_code ec;
    fs::create_directories(joined.parent_path(), ec);
    if (ec) return r.failed(fmt::format("create seed parent failed for {}: {}", path, ec.message()));
    if (Status w = write_file(joined, content); !w)
      return r.failed(fmt::format("write seed file failed for {}: {}", path, w.error().message));
  }
  const fs::path regression = r.worktree / reproducer.regression_path;
  {
    std::error_code ec;
    fs::create_directories(regression.parent_path(), ec);
  }
  if (Status w = write_file(regression, reproducer.regression_content); !w)
    return r.failed("write regression failed: " + w.error().message);
  auto regression_hash = hash_file(regression);
  if (!regression_hash) return r.failed("hash regression failed: " + regression_hash.error().message);

  const TestRunResult red = run_self_fix_tests(host, config.test_command, r.worktree, reproducer.regression_target,
                                               r.red_report, {r.reports});
  if (red.passed) return r.failed("regression did not fail before the fix (not reproduced / wrong test)");
  // A test command that never ran reproduces nothing: the fixer is not let loose on it.
  if (!red.started) return r.failed("red run could not start: " + red.output);

  if (auto error = run_fixer(r.worktree, prompt)) return r.failed("fixer error: " + *error);

  auto after_fixer = hash_file(regression);
  if (!after_fixer) {
    r.changed = {reproducer.regression_path};
    return r.failed("harness regression was deleted or unreadable after fixer: " + after_fixer.error().message);
  }
  if (*after_fixer != *regression_hash) {
    r.changed = {reproducer.regression_path};
    return r.failed("harness regression was mutated by the fixer");
  }
  auto status = run_git_in(r.worktree, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return r.failed("git status failed: " + status.error().message);
  r.changed = parse_changed_files(*status);
  if (r.changed.empty()) return r.failed("empty diff (fixer changed nothing)");
  if (auto refused = guard_changes(r)) return r.failed(*refused);

  std::vector<FileSnapshot> before;
  for (const std::string& path : r.changed) {
    auto snap = snapshot_file(r.worktree / path);
    if (!snap) return r.failed(fmt::format("could not snapshot changed file {}: {}", path, snap.error().message));
    before.push_back(*snap);
  }
  std::optional<TreeSnapshot> tree;
  if (is_pytest_command(config.test_command)) {
    auto snap = snapshot_tree(r.worktree);
    if (!snap) return r.failed("could not snapshot worktree tree: " + snap.error().message);
    tree = std::move(*snap);
  }
  if (auto refused = prove(r)) return r.failed(*refused);
  if (auto touched = check_untouched(r, *regression_hash, before, tree)) return r.failed(*touched);
  if (is_p3_gate_enabled(host.env ? *host.env : ProcessEnv::instance()) && !run_p3_gate(r))
    return r.failed("P3 held-out self-fix gate reverted candidate");
  return finish_proven_self_fix(r);
}

}  // namespace sivo::operator_::selffix
