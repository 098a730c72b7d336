#include "operator/entry/code_pipeline_gates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/code_pipeline_services.h"
#include "operator/entry/code_task_planning.h"
#include "operator/execute/desktop_bootstrap.h"
#include "operator/pipeline_steps/plan_phase.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/pipeline_steps/research_phase.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/run/dispatch.h"
#include "operator/run/run_context.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
namespace br = pipeline_steps;
using nlohmann::json;

namespace {

// The latest step commit of a checkpointed worktree run, for the repair a failed gate leaves.
boost::asio::awaitable<std::string> latest_step_patch(const OperatorServices& services,
                                                      const std::optional<br::CodeWorktreeIsolation>& iso) {
  if (!iso || !services.code_checks) co_return std::string();
  auto read = [&services, root = iso->worktree_root, base = iso->base_head] {
    return services.code_checks->read_latest_step_patch(root, base);
  };
  co_return co_await run_blocking_work(services.node, std::move(read));
}

// What a closing gate that failed on a checkpointed run says: the line shown while it keeps the
// work, the reply's paragraph ahead of the latest step patch, and the run's issue.
struct KeptForRepair {
  std::string_view label;
  std::string reply_head;
  std::string_view issue;
};

// A closing gate failed on a run whose step commits hold the work: nothing is reverted, the reply
// points the next pass at the latest step patch, and the run ends in error.
boost::asio::awaitable<void> keep_for_repair(const OperatorServices& services,
                                             const std::optional<br::CodeWorktreeIsolation>& iso,
                                             const Emit& emit, PipelineState& st, const KeptForRepair& kept) {
  emit({{"type", "op_thinking"}, {"label", kept.label}});
  const std::string patch = co_await latest_step_patch(services, iso);
  st.summary += kept.reply_head + "Latest step patch for repair:\n" + patch;
  st.issues.emplace_back(kept.issue);
  st.final_status = "error";
}

}  // namespace

boost::asio::awaitable<void> final_cargo_gate(const OperatorServices& services,
                                              const std::optional<br::CodeWorktreeIsolation>& iso,
                                              const std::function<void(json)>& emit, PipelineState& st) {
  // The first Rust source the run changed decides: only a checkpointed run has step commits the
  // failure can point the repair at.
  const auto first_rs =
      std::ranges::find_if(st.files_changed, [](const std::string& f) { return f.ends_with(".rs"); });
  if (first_rs == st.files_changed.end() || !st.checkpointed) co_return;
  std::vector<std::string> rs_files;
  for (const auto& f : st.files_changed)
    if (f.ends_with(".rs")) rs_files.push_back(f);
  emit({{"type", "op_thinking"},
        {"label",
         "Running final cargo check before completing - verifying no compile errors were introduced..."}});
  CargoCheckRun run{.output = "no cargo check is installed in this node"};
  if (services.code_checks) {
    auto check = [&services, rs_files, repo = iso ? std::optional<fs::path>(iso->repo_root) : std::nullopt] {
      return services.code_checks->final_cargo_check(rs_files, repo);
    };
    auto checking = run_blocking_work(services.node, std::move(check));
    if (std::optional<CargoCheckRun> checked = co_await std::move(checking)) run = std::move(*checked);
  }
  log::out(fmt::format("[CargoGate] ran={} exit={} manifest={}", run.ran, run.exit_code,
                       run.manifest ? run.manifest->string() : std::string("(none)")));
  if (!run.ran || run.environment_failure) {
    emit({{"type", "op_thinking"},
          {"label",
           "⚠ Final cargo check could not run (environment issue, not a compile error) - keeping the "
           "model-verified result instead of falsely downgrading to error."}});
    co_return;
  }
  if (run.exit_code == 0) {
    emit({{"type", "op_thinking"}, {"label", "✓ Final cargo check passed - changes are safe to ship."}});
    co_return;
  }
  // Named work and awaitable: g++ 12 destroys temporaries of a co_await expression twice.
  const KeptForRepair kept{
      .label =
          "⚠ Final cargo check failed - preserving the worktree diff and step commits for repair instead "
          "of reverting.",
      .reply_head =
          "\n\n⚠ FINAL VERIFY FAILED: The operator's changes did not pass the final cargo check. The "
          "work was NOT reverted; the isolated worktree keeps the files and any step commits so the "
          "next pass can repair them.\n",
      .issue = "Final cargo check failed; preserved worktree changes instead of reverting."};
  auto keeping = keep_for_repair(services, iso, emit, st, kept);
  co_await std::move(keeping);
}

// Source validation of what the run wrote, then the project's own tests at the close.
boost::asio::awaitable<void> final_gates(const OperatorServices& services,
                                         const std::shared_ptr<RunContext>& ctx, const Emit& emit,
                                         const std::optional<br::ProjectTestCommand>& tests,
                                         const std::optional<br::CodeWorktreeIsolation>& iso,
                                         const std::optional<br::ProjectTestRun>& before, PipelineState& st) {
  static constexpr std::string_view kChecked[] = {".py",   ".js",   ".mjs", ".cjs", ".jsx", ".ts",   ".tsx",
                                                  ".json", ".html", ".htm", ".css", ".sh",  ".bash", ".rs"};
  co_await final_cargo_gate(services, iso, emit, st);
  std::vector<std::string> failures;
  if (!st.files_changed.empty()) {
    auto check = [node = services.node, files = st.files_changed] {
      return check_written_files_in_node(node, files);
    };
    failures = co_await run_blocking_work(services.node, std::move(check));
  }
  if (!failures.empty()) {
    const size_t f = failures.size();
    log::out(fmt::format("[SourceGate] DoesNotParse {{ failures: {}, first: {} }}", f,
                         text::quoted_escaped(text::utf8_prefix_chars(failures[0], 400))));
    std::string lines;
    for (size_t i = 0; i < failures.size() && i < 5; ++i) lines += (i ? "\n" : "") + failures[i];
    if (st.checkpointed) {
      // Step commits hold the work: it stays for a repair pass, pointed at the latest step.
      const KeptForRepair kept{
          .label =
              "⚠ Source validation failed in final check - preserving the worktree diff for repair "
              "instead of reverting.",
          .reply_head =
              "\n\n⚠ FINAL SOURCE VERIFY FAILED: The operator's source changes failed final "
              "validation. The work was NOT reverted; the isolated worktree keeps the files and any "
              "step commits so the next pass can repair them.\nValidation failures:\n" +
              lines + "\n",
          .issue = "Final source validation failed; preserved worktree changes instead of reverting."};
      auto keeping = keep_for_repair(services, iso, emit, st, kept);
      co_await std::move(keeping);
      co_return;
    }
    emit({{"type", "op_thinking"},
          {"label",
           fmt::format("The {} file(s) I wrote were checked by their own language and {} did not parse.",
                       st.files_changed.size(), f)}});
    st.summary += fmt::format(
        "\n\nI checked what I wrote with the language's own checker and {} file(s) do not parse:\n{}\n{}", f,
        text::utf8_prefix_chars(failures[0], 400), lines);
    st.issues.push_back(fmt::format("{} file(s) the run wrote do not parse.", f));
    st.final_status = "error";
  } else {
    size_t n = 0;
    for (const auto& p : st.files_changed) {
      const std::string lower = text::ascii_lower(p);
      n += std::ranges::any_of(kChecked, [&](std::string_view e) { return lower.ends_with(e); }) ? 1 : 0;
    }
    log::out(n > 0 ? fmt::format("[SourceGate] Parsed({})", n) : std::string("[SourceGate] NothingToCheck"));
    if (n > 0)
      emit({{"type", "op_thinking"},
            {"label",
             fmt::format("✓ Final source validation passed - {} file(s) read by their own language, no "
                         "syntax breakage.",
                         n)}});
  }
  // The project's own tests decide a code run that claims to be done.
  if (!tests || st.final_status != "done" || st.files_changed.empty()) co_return;
  emit({{"type", "op_thinking"},
        {"label", "Running the project's own tests at the gate: `" + tests->display + "`"}});
  br::BashRunner door = run_bash_door(services.calls, ctx);
  const br::ProjectTestRun run =
      co_await br::run_project_tests(*tests, std::chrono::seconds(300), std::move(door),
                                     code_checks::is_cargo_environment_failure);
  log::out(fmt::format("[project_tests] gate command={} outcome={} passed={} failed={}", tests->display,
                       br::test_verdict_name(run.verdict), run.passed, run.failed));
  if (run.verdict == br::TestVerdict::passed) {
    emit({{"type", "op_thinking"},
          {"label", fmt::format("✓ The project's own tests pass at the gate: `{}` ({} passed).",
                                tests->display, run.passed)}});
    st.summary +=
        fmt::format("\n\nThe project's own tests pass: `{}` ({} passed).", tests->display, run.passed);
    // A check the closing steps can hold the run's "done" to once the worktree is gone.
    if (services.node.runs)
      (void)services.node.runs->evidence.refresh(
          ctx->run_id,
          CheckPassedHandle{"project tests", fmt::format("{}: {} passed", tests->display, run.passed)});
    co_return;
  }
  if (run.verdict == br::TestVerdict::failed) {
    std::string names;
    for (const auto& n : run.failing_tests) names += (names.empty() ? "" : ", ") + n;
    st.issues.push_back("The project's own tests fail at the gate (`" + tests->display + "`)" +
                        (names.empty() ? "" : ": " + names) + ".");
    // The before-picture tells the tests the run broke from those that were failing before it.
    if (before && before->verdict == br::TestVerdict::failed && !run.failing_tests.empty()) {
      const std::string told = gate_failures_against_before(before->failing_tests, run.failing_tests);
      if (!told.empty()) st.issues.push_back(told);
    }
    st.summary += "\n\nThe project's own tests still fail: `" + tests->display + "`\n" + run.output_tail;
    st.final_status = "error";
    emit({{"type", "op_thinking"},
          {"label", "✗ The project's own tests fail at the gate: `" + tests->display + "`"}});
    co_return;
  }
  emit({{"type", "op_thinking"},
        {"label", fmt::format("The project's tests gave no verdict at the gate ({}): {}",
                              br::test_verdict_name(run.verdict), run.message)}});
}

}  // namespace sivo::operator_
