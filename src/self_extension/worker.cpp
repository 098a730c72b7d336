#include "self_extension/worker.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/time.h"
#include "self_extension/proof.h"
#include "self_extension/tool_package.h"

namespace sivo::self_extension {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSwitchKey = "self_extension_enabled";

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Re-reads the switch: empty when the run may go on, else the stop sentence.
std::string switch_stop(const WorkerServices& s, const db::FeatureSwitchDecision& snapshot) {
  const db::FeatureSwitchDecision now = resolve_self_extension_switch(*s.db, *s.env);
  if (now.enabled && now.epoch == snapshot.epoch) return "";
  if (now.enabled)
    return fmt::format("{} was moved while this was running ({} decides it now); nothing more was started",
                       kSwitchKey, now.decided_by);
  return fmt::format("{} is off ({} says so); nothing was started", kSwitchKey, now.decided_by);
}

// A file of a tool's folder, read without following a link planted at it.
Result<std::string> read_tool_file(const fs::path& folder, std::string_view relative) {
  constexpr uint64_t kReadLimit = 16u << 20;
  return read_confined_file(folder, relative, kReadLimit);
}

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// The proof a draft must earn before it is put anywhere a user would meet it.
bool proof_allows_install(const ProofRecord& proof) { return proof.verdict == "HealthPassed"; }

struct Run {
  const WorkerServices& s;
  const SelfExtensionTask& job;
  SelfExtensionAttempt attempt;
  db::FeatureSwitchDecision snapshot;
  fs::path work;

  SelfExtensionAttempt finish(std::string reason, std::string_view label) {
    attempt.reason = std::move(reason);
    if (!work.empty() && !attempt.built_at.empty() && attempt.built) work.clear();
    return finish_attempt(*s.db, attempt, label);
  }
  bool make_work(const std::string& prefix, std::string& failure) {
    auto made = make_private_temp_dir(s.host.temp_root, prefix);
    if (!made) {
      failure = made.error().message;
      return false;
    }
    work = *made;
    return true;
  }
  bool fresh_folder(const fs::path& folder, std::string& failure) {
    remove_quietly(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) failure = ec.message();
    return !ec;
  }
  // The tool placed in `folder` proved where it now lives (the proof saved) and recorded on the
  // attempt as built.
  ProofRecord record_placed_tool(const fs::path& folder, const std::string& name,
                                 const ToolManifest& manifest, const ToolCheck& check) {
    ProofRecord proof = run_tool_proof(s.host, folder, name, manifest, *s.clock);
    save_proof_record(*s.db, proof);
    attempt.built = true;
    attempt.files = check.files;
    attempt.built_at = folder.string();
    attempt.selftest_output = check.output;
    attempt.proof = proof;
    return proof;
  }
  // Ends the run with its work folder removed.
  SelfExtensionAttempt abandon(std::string reason, std::string_view label) {
    remove_quietly(work);
    return finish(std::move(reason), label);
  }
  // Before each draft: a clean staging folder and the switch read again. The reason to stop, or
  // nothing when the draft may be asked for.
  std::optional<std::string> draft_blocker(const fs::path& staging) {
    std::string failure;
    if (!fresh_folder(staging, failure)) return "could not make a place to work: " + failure;
    if (std::string stop = switch_stop(s, snapshot); !stop.empty()) return stop;
    return std::nullopt;
  }
};

// Drafts a package into `staging` until one passes its own check and its proof, at most twice.
struct Draft {
  ToolManifest manifest;
  ToolCheck check;
  ProofRecord proof;
};

SelfExtensionAttempt build_new_tool(const WorkerServices& s, const SelfExtensionTask& job) {
  BuilderRequest request = build_tool_request(job);
  const std::string name = request.name;
  const fs::path tool_folder = s.tools_folder / name;
  Run run{s, job, {}, resolve_self_extension_switch(*s.db, *s.env), {}};
  run.attempt.fingerprint = job.fingerprint;
  run.attempt.slug = name;
  run.attempt.at = utc_now_rfc3339(s.clock->system_now());
  const auto label = std::string_view("BUILT");
  report_self_extension_step(
      *s.db,
      fmt::format(
          "I could not {}, and it has come up more than once, so I am going to write myself a tool for "
          "it called {}. Asking the local model for the program now.",
          job.missing_capability, name));
  const auto existing = check_tool_package(s.host, tool_folder, name);
  if (const auto* ok = std::get_if<ToolCheck>(&existing)) {
    run.attempt.built = true;
    run.attempt.files = ok->files;
    run.attempt.built_at = tool_folder.string();
    run.attempt.selftest_output = ok->output;
    return run.finish(
        fmt::format("{} is already here and already works, so there was nothing to build", name), label);
  }
  if (exists_at(tool_folder))
    return run.finish(
        fmt::format("there is already something at {} that is not a working tool; a person needs to "
                    "look at it before Sivo writes over it",
                    tool_folder.string()),
        label);
  std::string failure;
  if (!run.make_work("sivo-self-extension-" + name + "-", failure))
    return run.finish("could not make a place to work: " + failure, label);
  const fs::path staging = run.work / name;
  std::optional<Draft> draft;
  std::string last;
  for (int attempt = 0; attempt < 2 && !draft; ++attempt) {
    if (auto blocker = run.draft_blocker(staging)) return run.abandon(std::move(*blocker), label);
    auto answer = ask_tool_builder(s.builder, request, last);
    if (auto* failed = std::get_if<std::string>(&answer)) {
      last = "nothing to build: " + *failed;
      continue;
    }
    auto written = write_tool_package(staging, name, job, std::get<BuilderAnswer>(answer));
    if (auto* failed = std::get_if<std::string>(&written)) {
      last = "what came back was not a tool: " + *failed;
      continue;
    }
    if (std::string stop = switch_stop(s, run.snapshot); !stop.empty()) return run.abandon(stop, label);
    auto checked = check_tool_package(s.host, staging, name);
    std::string own_failure;
    if (auto* failed = std::get_if<std::string>(&checked)) {
      own_failure = *failed;
      last = "it did not work when Sivo ran it: " + own_failure;
    } else {
      const ToolManifest& manifest = std::get<ToolManifest>(written);
      ProofRecord proof = run_tool_proof(s.host, staging, name, manifest, *s.clock);
      if (proof_allows_install(proof)) {
        draft = Draft{manifest, std::get<ToolCheck>(checked), std::move(proof)};
        break;
      }
      save_proof_record(*s.db, proof);
      own_failure = describe_proof_verdict(proof);
      last = "it was not kept: " + own_failure;
    }
    if (attempt == 0) {
      log::out(fmt::format("[self_extension] {}: {}; asking again with the failure", name, last));
      report_self_extension_step(
          *s.db,
          fmt::format("I ran that draft of {} and it failed, so I threw it away: {}. Asking again, this time "
                      "showing the model what went wrong.",
                      name, text::utf8_prefix_chars(join_first_lines(own_failure, 3), 220)));
    }
  }
  if (!draft) return run.abandon(last, label);
  if (exists_at(tool_folder)) {
    return run.abandon(
        fmt::format("something appeared at {} while Sivo was building; nothing was written over",
                    tool_folder.string()),
        label);
  }
  std::error_code ec;
  fs::create_directories(s.tools_folder, ec);
  if (ec) return run.abandon("could not reach the tools folder: " + ec.message(), label);
  if (std::string stop = switch_stop(s, run.snapshot); !stop.empty()) return run.abandon(stop, label);
  if (std::string failed = copy_tool_folder(staging, tool_folder); !failed.empty()) {
    remove_quietly(tool_folder);
    remove_quietly(run.work);
    return run.finish("could not put the tool in place: " + failed, label);
  }
  remove_quietly(run.work);
  if (std::string stop = switch_stop(s, run.snapshot); !stop.empty()) {
    remove_quietly(tool_folder);
    return run.finish(stop, label);
  }
  auto placed = check_tool_package(s.host, tool_folder, name);
  if (auto* failed = std::get_if<std::string>(&placed)) {
    remove_quietly(tool_folder);
    return run.finish(
        "it worked in the sandbox but not where it would live, so it was taken back out: " + *failed, label);
  }
  const ToolCheck& check = std::get<ToolCheck>(placed);
  const ProofRecord proof = run.record_placed_tool(tool_folder, name, draft->manifest, check);
  return run.finish(
      fmt::format("Sivo could not {}, so it made itself {}: {}. It ran where it now lives, held by {}. {}.",
                  job.missing_capability, name, draft->manifest.summary, check.containment,
                  describe_proof_verdict(proof)),
      label);
}

// Puts a draft that passed in staging where the tool lives, the old version copied aside first
// and put back on any failure there.
SelfExtensionAttempt swap_in_improved(Run& run, const std::string& n,
                                      const std::vector<std::string>& old_command, const Draft& draft,
                                      const std::string& old_output, std::string_view label) {
  const WorkerServices& s = run.s;
  const fs::path tool_folder = s.tools_folder / n;
  const fs::path staging = run.work / n;
  const fs::path backup = run.work / "previous";
  const auto restore = [&]() -> std::string {
    remove_quietly(tool_folder);
    return copy_tool_folder(backup, tool_folder);
  };
  if (std::string stop = switch_stop(s, run.snapshot); !stop.empty()) return run.abandon(stop, label);
  if (std::string failed = copy_tool_folder(tool_folder, backup); !failed.empty()) {
    remove_quietly(run.work);
    return run.finish(
        fmt::format("could not take a copy of {} first, so it was left alone rather than risked: {}", n,
                    failed),
        label);
  }
  // Every way out after the old copy is taken puts it back; the work folder, which holds that
  // copy, stays whenever putting it back failed.
  const auto put_back = [&]() -> std::string {
    const std::string restored = restore();
    if (restored.empty()) remove_quietly(run.work);
    return restored.empty() ? std::string("put back") : "NOT put back: " + restored;
  };
  std::error_code ec;
  fs::remove_all(tool_folder, ec);
  if (ec) {
    const std::string cleared = ec.message();
    (void)put_back();
    return run.finish(fmt::format("could not clear the way for the improved {}: {}", n, cleared), label);
  }
  if (std::string placed_error = copy_tool_folder(staging, tool_folder); !placed_error.empty()) {
    const std::string p = put_back();
    return run.finish(
        fmt::format("could not put the improved {} in place ({}), so the old one was {}", n, placed_error, p),
        label);
  }
  if (std::string stop = switch_stop(s, run.snapshot); !stop.empty()) {
    const std::string p = put_back();
    return run.finish(fmt::format("{}, so the old {} was {}", stop, n, p), label);
  }
  std::string in_place;
  auto placed = check_tool_package(s.host, tool_folder, n);
  if (auto* failed = std::get_if<std::string>(&placed)) {
    in_place = "its own check: " + *failed;
  } else if (auto old = run_previous_check(s.host, tool_folder, old_command);
             std::holds_alternative<std::string>(old)) {
    in_place = "the check it already passed: " + std::get<std::string>(old);
  }
  if (!in_place.empty()) {
    const std::string restored = restore();
    if (restored.empty()) {
      remove_quietly(run.work);
      return run.finish(
          fmt::format("the improved {} passed in a sandbox but not where it lives ({}), so I put the old "
                      "one back exactly as it was",
                      n, in_place),
          label);
    }
    return run.finish(
        fmt::format("the improved {} failed where it lives ({}) AND the old one could not be put back "
                    "({}). The last good copy of it is at {}",
                    n, in_place, restored, backup.string()),
        label);
  }
  remove_quietly(run.work);
  const ToolCheck& check = std::get<ToolCheck>(placed);
  const ProofRecord proof = run.record_placed_tool(tool_folder, n, draft.manifest, check);
  return run.finish(
      fmt::format("I improved {} so it also covers {}: {}. Everything it already did still works - its "
                  "old check said: {}. {}.",
                  n, run.job.missing_capability, draft.manifest.summary,
                  join_first_lines(text::trim(old_output), 2), describe_proof_verdict(proof)),
      label);
}

SelfExtensionAttempt improve_tool(const WorkerServices& s, const SelfExtensionTask& job,
                                  const std::string& n) {
  const fs::path tool_folder = s.tools_folder / n;
  Run run{s, job, {}, resolve_self_extension_switch(*s.db, *s.env), {}};
  run.attempt.fingerprint = job.fingerprint;
  run.attempt.slug = n;
  run.attempt.at = utc_now_rfc3339(s.clock->system_now());
  const auto label = std::string_view("IMPROVED");
  const auto unreadable = [&](const std::string& why) {
    return run.finish(fmt::format("could not read {} to improve it: {}", n, why), label);
  };
  const auto manifest_text = read_tool_file(tool_folder, "tool.json");
  if (!manifest_text)
    return unreadable(
        fmt::format("no readable tool.json in {}: {}", tool_folder.string(), manifest_text.error().message));
  const auto manifest = parse_tool_manifest(*manifest_text);
  if (!manifest) return unreadable("tool.json is not a manifest: " + manifest.error());
  const auto check_file = find_check_file(manifest->run, manifest->selftest);
  if (auto* failed = std::get_if<std::string>(&check_file)) return unreadable(*failed);
  const std::string check_name = std::get<Text>(check_file).value;
  const auto check_text = read_tool_file(tool_folder, check_name);
  if (!check_text)
    return unreadable(fmt::format("cannot read the check {}: {}", check_name, check_text.error().message));
  auto files = count_tool_files(tool_folder);
  if (auto* failed = std::get_if<std::string>(&files)) return unreadable(*failed);
  PreviousTool previous{n, manifest->summary, {}, manifest->run, manifest->selftest};
  for (const std::string& rel : std::get<std::vector<std::string>>(files)) {
    const std::string base = fs::path(rel).filename().string();
    if (text::ascii_iequals(rel, "tool.json") || text::ascii_iequals(rel, "SKILL.md") ||
        text::ascii_iequals(rel, check_name) || text::ascii_lower(base).starts_with("previous_selftest"))
      continue;
    const auto bytes = read_tool_file(tool_folder, rel);
    if (!bytes) return unreadable(fmt::format("cannot read {}: {}", rel, bytes.error().message));
    previous.files.emplace_back(rel, *bytes);
  }
  if (previous.files.empty()) return unreadable(fmt::format("{} has no program in it to improve", n));
  const auto as_it_stands = check_tool_package(s.host, tool_folder, n);
  if (const auto* failed = std::get_if<std::string>(&as_it_stands))
    return run.finish(
        fmt::format("{} does not pass its own check as it stands, so there is nothing safe to build on: "
                    "{}. A person needs to look at it.",
                    n, *failed),
        label);
  const std::string ext = file_extension(check_name).empty() ? "py" : file_extension(check_name);
  const std::string kept_name = "previous_selftest." + ext;
  std::vector<std::string> old_command = manifest->selftest;
  for (auto& w : old_command)
    if (text::ascii_iequals(w, check_name)) w = kept_name;
  report_self_extension_step(
      *s.db,
      fmt::format(
          "I already have {} and it was not enough for {}, so I am going to improve it rather than make "
          "a second tool. The check it passes today, {}, is kept aside and has to pass against the new "
          "one as well, or I put the old tool back exactly as it was.",
          n, job.missing_capability, check_name));
  BuilderRequest request = build_tool_request(job);
  request.name = n;
  request.previous = previous;
  std::string failure;
  if (!run.make_work("sivo-self-extension-upgrade-" + n + "-", failure))
    return run.finish("could not make a place to work: " + failure, label);
  const fs::path staging = run.work / n;
  std::optional<Draft> draft;
  std::string old_output;
  std::string last;
  for (int attempt = 0; attempt < 2 && !draft; ++attempt) {
    if (attempt == 1)
      report_self_extension_step(
          *s.db, fmt::format("That change to {} did not hold up, so I threw it away: {}. Asking "
                             "again with the failure.",
                             n, text::utf8_prefix_chars(last, 220)));
    if (auto blocker = run.draft_blocker(staging)) return run.abandon(std::move(*blocker), label);
    auto answer = ask_tool_builder(s.builder, request, last);
    if (auto* failed = std::get_if<std::string>(&answer)) {
      last = "nothing to build: " + *failed;
      continue;
    }
    const BuilderAnswer& a = std::get<BuilderAnswer>(answer);
    if (a.run != manifest->run) {
      last = fmt::format(
          "it changed how the tool is started, from \"{}\" to \"{}\", which would break everything "
          "that already calls it",
          joined(manifest->run), joined(a.run));
      continue;
    }
    auto written = write_tool_package(staging, n, job, a);
    if (auto* failed = std::get_if<std::string>(&written)) {
      last = "what came back was not a tool: " + *failed;
      continue;
    }
    if (std::string stop = switch_stop(s, run.snapshot); !stop.empty()) return run.abandon(stop, label);
    auto checked = check_tool_package(s.host, staging, n);
    if (auto* failed = std::get_if<std::string>(&checked)) {
      last = "its own new check did not pass: " + *failed;
      continue;
    }
    if (const Status kept = write_confined_file(staging, kept_name, *check_text); !kept)
      return run.abandon("could not put the old check back to run it: " + kept.error().message, label);
    auto old_check = run_previous_check(s.host, staging, old_command);
    if (auto* failed = std::get_if<std::string>(&old_check)) {
      last = fmt::format(
          "it passed its own new check but failed the one {} already passed, so it would have broken "
          "whatever already uses it: {}",
          n, *failed);
      continue;
    }
    const ToolManifest& m = std::get<ToolManifest>(written);
    ProofRecord proof = run_tool_proof(s.host, staging, n, m, *s.clock);
    if (!proof_allows_install(proof)) {
      last = "it was not kept: " + describe_proof_verdict(proof);
      continue;
    }
    old_output = std::get<Text>(old_check).value;
    draft = Draft{m, std::get<ToolCheck>(checked), std::move(proof)};
  }
  if (!draft) return run.abandon(fmt::format("{} was left exactly as it was: {}", n, last), label);
  return swap_in_improved(run, n, old_command, *draft, old_output, label);
}

}  // namespace

db::FeatureSwitchDecision resolve_self_extension_switch(db::Database& db, const Env& env) {
  return db::resolve_feature_switch(db, kSwitchKey, env, std::string_view("SIVO_SELF_EXTENSION_ENABLED"),
                                    false);
}

std::string copy_tool_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fmt::format("could not make {}: {}", to.string(), ec.message());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return fmt::format("could not copy {}: {}", from.string(), ec.message());
  return "";
}

SelfExtensionAttempt run_self_extension_job(const WorkerServices& s, const SelfExtensionTask& job) {
  const std::string upgrade(text::trim(job.upgrade_of));
  const bool plain = !upgrade.empty() && upgrade.find('/') == std::string::npos &&
                     upgrade.find('\\') == std::string::npos && upgrade.find("..") == std::string::npos;
  std::error_code ec;
  if (plain && fs::is_regular_file(s.tools_folder / upgrade / "tool.json", ec))
    return improve_tool(s, job, upgrade);
  return build_new_tool(s, job);
}

std::optional<SelfExtensionAttempt> run_self_extension_tick(const WorkerServices& s) {
  if (!resolve_self_extension_switch(*s.db, *s.env).enabled) return std::nullopt;
  std::vector<SelfExtensionTask> tasks = load_self_extension_tasks(*s.db);
  std::erase_if(tasks, [](const SelfExtensionTask& t) { return !t.state.empty() && t.state != "queued"; });
  std::ranges::stable_sort(tasks, {}, &SelfExtensionTask::created_at);
  if (tasks.empty()) return std::nullopt;
  return run_self_extension_job(s, tasks.front());
}

}  // namespace sivo::self_extension
