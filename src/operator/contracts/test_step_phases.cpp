#include "operator/contracts/test_step_phases.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "core/private_temp.h"
#include "db/database.h"
#include "operator/contracts/behavioral_phase.h"
#include "operator/contracts/csv_contract.h"
#include "operator/contracts/python_run.h"
#include "operator/contracts/test_step_checks.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRedriveLimit{120};
constexpr std::string_view kPlaceholderTest = "# test - to be authored by the operator\n";
constexpr std::string_view kPlaceholderPipeline = "# pipeline\n";

// `python -B <script>` in the folder exited 0 within 30 seconds (a start failure or the limit
// counts as not passing).
boost::asio::awaitable<bool> script_passes(ContractRun& run, fs::path folder, std::string script) {
  auto running = run_python_async(
      run, PythonRun{.args = {"-B", std::move(script)}, .folder = std::move(folder), .limit = kPipelineLimit});
  const PythonRunOutcome outcome = co_await std::move(running);
  const auto* out = std::get_if<PythonRunOutput>(&outcome);
  co_return out != nullptr && out->success;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The run wrote the file: it is among the outcome's changed files or the files the run wrote.
bool run_changed(const ContractRun& run, const fs::path& path) {
  const fs::path wanted = path.lexically_normal();
  auto same = [&](const std::string& file) { return fs::path(file).lexically_normal() == wanted; };
  if (std::ranges::any_of(run.result.files_changed, same)) return true;
  const std::vector<std::string> written = run.run->written_files.snapshot();
  return std::ranges::any_of(written, same);
}

std::vector<std::string> python_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::path& p : python_files_below(folder)) names.push_back(p.filename().string());
  return names;
}

// The regular files lying directly in `from` copied into `to` (symbolic links and folders are not
// copied: a link could name a file outside the folder), the module written as `mutant`.
bool fill_scratch_copy(const fs::path& from, const fs::path& to, const std::string& module_file,
                       const std::string& mutant) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!fs::is_regular_file(it->symlink_status(kind))) continue;
    const std::string name = it->path().filename().string();
    if (name == module_file) continue;
    if (!fs::copy_file(it->path(), to / name, fs::copy_options::overwrite_existing, kind)) return false;
  }
  return !ec && write_text_file(to / module_file, mutant);
}

}  // namespace

boost::asio::awaitable<bool> test_discriminates(ContractRun& run, const fs::path& folder, const DroppedTestStep& step) {
  const std::string module_file = step.module + ".py";
  const std::optional<std::string> module_text = read_text_file(folder / module_file);
  // The node's data folder, as the sandbox takes it: the database's folder.
  db::Database* database = run.state.database.get();
  if (!module_text || !database || database->is_in_memory()) co_return false;
  const Result<fs::path> root = ensure_private_temp_root(fs::path(database->path()).parent_path());
  if (!root) {
    log::err("[Operator] mutation check: no private temporary folder: " + root.error().message);
    co_return false;
  }
  int counter = 0;
  for (std::string_view value : kMutationValues) {
    if (run.stopped()) co_return false;
    const Result<fs::path> scratch =
        make_private_temp_dir(*root, fmt::format("sivo_mut_{}_{}_{}_", ::getpid(), counter++, step.function));
    if (!scratch) co_return false;
    const bool filled =
        fill_scratch_copy(folder, *scratch, module_file, mutant_module_text(*module_text, step.function, value));
    bool caught = false;
    if (filled) {
      auto running = script_passes(run, *scratch, step.test_file);
      caught = !co_await std::move(running);
    }
    std::error_code ec;
    fs::remove_all(*scratch, ec);
    if (!filled || !caught) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> complete_write_test_step(ContractRun& run) {
  const std::string& request = run.request();
  // The text rules first: most requests end here without a folder walk.
  if (numbered_steps(request).size() < 2 || arrow_examples(request).empty()) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  const std::optional<WriteTestStep> found =
      find_write_test_step(request, collect_source_modules(*folder), python_file_names(*folder));
  if (!found) co_return;
  const DroppedTestStep& step = found->step;
  const fs::path path = *folder / step.test_file;
  if (path_exists(path)) co_return;
  run.label(fmt::format("Multi-step task dropped the 'write a test' step - completing it: {} for {}.{}.",
                        step.test_file, step.module, step.function));
  if (!write_text_file(path, write_test_file_text(step, found->examples))) co_return;
  auto running = script_passes(run, *folder, step.test_file);
  if (co_await std::move(running)) {
    note_changed_file(run.result, path);
    run.label(fmt::format("Wrote and ran {} - all assertions pass; the test step is complete.", step.test_file));
    co_return;
  }
  remove_quietly(path);
  run.label(fmt::format(
      "Generated test {} did not pass against the solution - reverted (never ship a failing test).", step.test_file));
}

boost::asio::awaitable<void> complete_separate_test_step(ContractRun& run) {
  const std::string& request = run.request();
  if (!asks_to_write_and_run_test(request) || !first_called_name(request)) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  const std::optional<DroppedTestStep> found =
      find_dropped_test_step(request, collect_source_modules(*folder), python_file_names(*folder));
  if (!found) co_return;
  const DroppedTestStep& step = *found;
  const fs::path path = *folder / step.test_file;
  if (path_exists(path)) co_return;

  // A test that passes and catches both mutants closes the step.
  auto genuine = [&run, &folder, &step]() -> boost::asio::awaitable<bool> {
    auto running = script_passes(run, *folder, step.test_file);
    if (!co_await std::move(running)) co_return false;
    auto mutating = test_discriminates(run, *folder, step);
    co_return co_await std::move(mutating);
  };

  if (const std::optional<std::string> builtin = builtin_prime_test_text(request, step)) {
    (void)write_text_file(path, *builtin);  // a failed write shows as a failing run
    auto judging = genuine();
    if (co_await std::move(judging)) {
      note_changed_file(run.result, path);
      run.label(fmt::format(
          "Completed the dropped separate-test step by writing {} from the task's concrete test-set wording; it "
          "runs green and discriminates {}.{}.",
          step.test_file, step.module, step.function));
      co_return;
    }
    remove_quietly(path);
  }
  if (run.stopped() || !write_text_file(path, kPlaceholderTest)) co_return;
  run.label(fmt::format(
      "Multi-step task dropped the 'write a separate test + run it' step - re-driving the model to author {} for "
      "{}.{}.",
      step.test_file, step.module, step.function));
  // The model writes the test, never the module: any change it made there is put back.
  const KeptFile module = keep_file(*folder / (step.module + ".py"));
  auto redriving = redrive_file(run, separate_test_instruction(step), path, kRedriveLimit);
  co_await std::move(redriving);
  if (module.bytes && keep_file(module.path).bytes != module.bytes) (void)restore_file(module);

  const std::string written = read_text_file(path).value_or("");
  bool kept = false;
  if (looks_like_test_of(written, step.function) && !run.cancelled()) {
    auto judging = genuine();
    kept = co_await std::move(judging);
  }
  if (kept) {
    note_changed_file(run.result, path);
    run.label(fmt::format(
        "Model authored and ran {} - it passes against {}.{}; the dropped test step is complete "
        "(scaffolding-assisted; correctness stays independently gated).",
        step.test_file, step.module, step.function));
    co_return;
  }
  remove_quietly(path);
  run.label(fmt::format(
      "Re-driven test {} was not a genuine, discriminating, passing test against {}.{} - reverted (honest fail; "
      "the dropped step stays unclosed).",
      step.test_file, step.module, step.function));
}

boost::asio::awaitable<void> check_csv_transform(ContractRun& run) {
  const std::optional<CsvTransformContract> contract = read_csv_transform_contract(run.request());
  if (!contract) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  const fs::path input_path = *folder / contract->input_file;
  const fs::path output_path = *folder / contract->output_file;
  const std::optional<std::string> input = read_text_file(input_path);
  if (!input) co_return;
  auto satisfied = [&]() {
    const std::optional<std::string> now = read_text_file(output_path);
    return now && csv_contract_satisfied(*input, *now, *contract);
  };

  const KeptFile kept_output = keep_file(output_path);
  const std::optional<std::string> output = read_text_file(output_path);
  if (output && csv_contract_satisfied(*input, *output, *contract)) co_return;

  // The values are right and only the header differs: the input's header is put on the output.
  if (output) {
    const std::optional<std::string> fixed = normalize_csv_header(*input, *output, *contract);
    if (fixed && write_text_file(output_path, *fixed) && satisfied()) {
      note_changed_file(run.result, output_path);
      run.label(fmt::format(
          "CSV contract header normalized: {} keeps the input header while values satisfy the transform.",
          contract->output_file));
      co_return;
    }
  }
  if (run.stopped()) co_return;

  // The pipeline is main.py only when this run wrote it; a main.py of the person's is never run or
  // replaced, and the re-drive writes a file of its own beside it.
  const bool own_main = run_changed(run, *folder / "main.py");
  const std::string pipeline_name = own_main ? "main.py" : "csv_pipeline.py";
  const fs::path pipeline_path = *folder / pipeline_name;

  // The run wrote its pipeline and never ran it: run it, and take its output when it is right.
  if (own_main && fs::is_regular_file(pipeline_path)) {
    auto running = script_passes(run, *folder, pipeline_name);
    const bool exited_zero = co_await std::move(running);  // its output decides, not its exit
    (void)exited_zero;
    if (const std::optional<std::string> produced = read_text_file(output_path)) {
      if (std::optional<std::string> fixed = normalize_csv_header(*input, *produced, *contract))
        (void)write_text_file(output_path, *fixed);
      if (satisfied()) {
        note_changed_file(run.result, output_path);
        note_changed_file(run.result, pipeline_path);
        run.label(fmt::format(
            "CSV contract satisfied after running the model-authored {} (dropped execution step completed).",
            pipeline_name));
        co_return;
      }
    }
  }
  if (run.stopped()) co_return;
  if (!own_main && path_exists(pipeline_path) && !run_changed(run, pipeline_path)) {
    log::out("[Operator] CSV contract: " + pipeline_path.string() +
             " is not this run's file; the pipeline re-drive does not replace it");
    co_return;
  }

  const KeptFile kept_pipeline = keep_file(pipeline_path);
  if (!write_text_file(pipeline_path, kPlaceholderPipeline)) co_return;
  run.label(fmt::format(
      "Deliverable contract unmet ({} missing/incorrect). Re-driving the model to author a pipeline that reads {} "
      "and writes {} ({} of `{}`).",
      contract->output_file, contract->input_file, contract->output_file, csv_case_word(*contract),
      contract->column));
  auto redriving = redrive_file(
      run, csv_redrive_instruction(*contract, pipeline_name, input_path.string(), output_path.string()),
      pipeline_path, kRedriveLimit);
  co_await std::move(redriving);
  bool produced = false;
  if (!run.cancelled()) {
    auto running = script_passes(run, *folder, pipeline_name);
    produced = co_await std::move(running);
  }
  if (produced && satisfied()) {
    note_changed_file(run.result, output_path);
    note_changed_file(run.result, pipeline_path);
    run.label(fmt::format(
        "Deliverable re-drive succeeded: {} was produced by running the model's own pipeline "
        "(scaffolding-assisted; certifies single-file pipeline synthesis, not long-horizon).",
        contract->output_file));
    co_return;
  }
  (void)restore_file(kept_output);
  (void)restore_file(kept_pipeline);
  run.label(fmt::format("Deliverable re-drive did not satisfy the contract for {} - reverted (honest fail).",
                        contract->output_file));
}

}  // namespace sivo::operator_::contracts
