#include "operator/contracts/behavioral_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "operator/contracts/behavior_promises.h"
#include "operator/contracts/python_run.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxModules = 60;
constexpr std::array<std::string_view, 6> kSkippedFolders = {"node_modules", "__pycache__", "venv",
                                                             ".venv",        "site-packages", "target"};

bool skipped_folder(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.starts_with('.') || std::ranges::find(kSkippedFolders, name) != kSkippedFolders.end();
}

// Awaited results are named where they are used: g++ 12 may destroy a temporary of a co_await
// expression twice.
boost::asio::awaitable<ProbeVerdict> probe(ContractRun& run, const fs::path& folder, const BehavioralCheck& check) {
  auto probing = run_python_probe(run, folder, check.probe);
  co_return co_await std::move(probing);
}

// The two mends of a dataclass module that come before any probe: a misplaced field line put at
// the body's indentation, then the fields the serializer reads declared. Each written module joins
// the changed files and is announced; a module that cannot be written is left as it is.
void restore_dataclass_modules(ContractRun& run, const fs::path& folder, const DataclassPromise& promise,
                               std::vector<SourceFile>& modules) {
  bool reindented = false;
  for (const SourceFile& module : modules) {
    const std::optional<std::string> text = reindent_dataclass_field(module.text, promise);
    const fs::path path = folder / (module.path + ".py");
    if (!text || !write_text_file(path, *text)) continue;
    reindented = true;
    note_changed_file(run.result, path);
    run.label(fmt::format("Normalized indentation for `{}` in dataclass `{}` before behavioral verification.",
                          promise.field, promise.class_name));
  }
  if (reindented) modules = collect_source_modules(folder);
  const std::optional<ModuleEdit> declared = declare_fields_read_by_serializer(modules, promise);
  if (!declared) return;
  const fs::path path = folder / (declared->module + ".py");
  if (!write_text_file(path, declared->text)) return;
  note_changed_file(run.result, path);
  run.label(fmt::format("Restored dataclass fields read by `{}` before behavioral verification.", promise.function));
  modules = collect_source_modules(folder);
}

}  // namespace

std::vector<SourceFile> collect_source_modules(const fs::path& folder) {
  std::vector<SourceFile> modules;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && modules.size() < kMaxModules; it.increment(ec)) {
    if (it->is_directory(ec)) {
      if (skipped_folder(it->path())) it.disable_recursion_pending();
      continue;
    }
    const fs::path& path = it->path();
    if (path.extension() != ".py" || !it->is_regular_file(ec)) continue;
    if (std::optional<std::string> text = read_text_file(path))
      modules.push_back({path.stem().string(), std::move(*text)});
  }
  return modules;
}

boost::asio::awaitable<void> check_behavioral_promises(ContractRun& run) {
  const std::optional<PredicatePromise> predicate = read_predicate_promise(run.request());
  const std::optional<DataclassPromise> dataclass = read_dataclass_promise(run.request());
  if (!predicate && !dataclass) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  std::vector<SourceFile> modules = collect_source_modules(*folder);
  if (modules.empty()) co_return;
  if (dataclass) restore_dataclass_modules(run, *folder, *dataclass, modules);

  std::vector<BehavioralCheck> checks;
  if (predicate)
    if (std::optional<BehavioralCheck> check = predicate_check(*predicate, modules)) checks.push_back(*check);
  if (dataclass) std::ranges::move(dataclass_checks(*dataclass, modules), std::back_inserter(checks));
  if (checks.empty()) co_return;

  const auto ends = run.clock->steady_now() + kBehavioralLoopLimit;
  const auto within = [&] { return !run.stopped() && run.clock->steady_now() <= ends; };
  for (size_t i = 0; i < checks.size() && within(); ++i) {
    const BehavioralCheck& check = checks[i];
    auto first = probe(run, *folder, check);
    ProbeVerdict verdict = co_await std::move(first);
    if (verdict.kind != ProbeVerdict::Kind::fail) continue;
    const fs::path path = *folder / (check.module + ".py");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const KeptFile kept = keep_file(path);
    if (!kept.bytes) continue;

    // Which of the other checks hold before the repair: none of those may fail after it.
    std::vector<bool> held(checks.size(), false);
    for (size_t j = 0; j < checks.size(); ++j) {
      if (j == i || run.stopped()) continue;
      auto other = probe(run, *folder, checks[j]);
      const ProbeVerdict before = co_await std::move(other);
      held[j] = before.kind == ProbeVerdict::Kind::pass;
    }
    run.label(fmt::format("Behavioral spec check failed ({}). Repairing {}.py.", check.description, check.module));

    // A re-drive that errs or passes its limit ends the attempts; the repair can stay only when one
    // re-drive ended cleanly and the check then passes.
    bool fixed = false;
    bool clean_repair = false;
    std::vector<std::string> touched;
    for (unsigned attempt = 0; attempt < kBehavioralRepairAttempts && within(); ++attempt) {
      auto fixing = redrive_file_outcome(
          run, fmt::format("{}\n\nObserved behavioral failure:\n{}", check.repair_prompt, verdict.detail), path,
          kBehavioralRepairLimit);
      RedriveOutcome repaired = co_await std::move(fixing);
      if (!repaired.done || run.cancelled()) break;
      clean_repair = true;
      std::ranges::move(repaired.touched, std::back_inserter(touched));
      auto again = probe(run, *folder, check);
      const ProbeVerdict after = co_await std::move(again);
      verdict = after;
      if (verdict.kind != ProbeVerdict::Kind::fail) {
        fixed = verdict.kind == ProbeVerdict::Kind::pass;
        break;
      }
    }
    bool improved = clean_repair && fixed;
    for (size_t j = 0; improved && j < checks.size(); ++j) {
      if (!held[j]) continue;
      auto other = probe(run, *folder, checks[j]);
      const ProbeVerdict after = co_await std::move(other);
      improved = after.kind == ProbeVerdict::Kind::pass;
    }
    if (improved) {
      for (const std::string& file : touched) note_changed_file(run.result, file);
      run.label(fmt::format("Behavioral repair applied: {} now passes.", check.description));
    } else {
      (void)restore_file(kept);
      run.label(fmt::format("Behavioral repair reverted (no net improvement) for {}.", check.description));
    }
  }
}

}  // namespace sivo::operator_::contracts
