#include "api/models/tune_job.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_access.h"
#include "api/models/off_io.h"
#include "api/models/store_download_route.h"
#include "api/models/tune_feasibility.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "server/auth/token_checks.h"
#include "server/swarm_job_file.h"
#include "server/task_runner.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kTuneStepCount = 5;
constexpr size_t kTailLines = 40;
// Enough of each stream's end to hold the last 40 lines of any script's output.
constexpr size_t kOutputTailBytes = size_t{1} << 20;
// Variables of ours a training script may need besides the allow-listed ones: which GPUs it may
// use and where the model downloads are cached.
constexpr std::string_view kPassedThrough[] = {"CUDA_VISIBLE_DEVICES", "HF_HOME"};

std::string unix_seconds_text(const Clock& clock) { return std::to_string(unix_seconds(clock.system_now())); }

using common::json_answer;

// What the waiting job and the thread running one script share.
struct ScriptRun {
  std::mutex mutex;
  std::optional<Result<ProcessOutcome>> result;
};

// Runs the script on a thread of its own (a step may take hours: no pool thread is held) while the
// task waits in sleeps that the thread ends when the script has ended. A cancelled task kills the
// script's group and waits for it to be reaped; its result is then none.
asio::awaitable<std::optional<Result<ProcessOutcome>>> run_script(ProcessSpec spec,
                                                                   std::shared_ptr<server::TaskScope> scope) {
  auto run = std::make_shared<ScriptRun>();
  auto token = std::make_shared<CancelToken>();
  spec.cancel = token;
  std::thread([run, spec = std::move(spec), scope] {
    Result<ProcessOutcome> r = run_process(spec);
    {
      std::lock_guard lock(run->mutex);
      run->result = std::move(r);
    }
    scope->wake();
  }).detach();
  auto finished = [&run]() -> bool {
    std::lock_guard lock(run->mutex);
    return run->result.has_value();
  };
  while (!finished()) {
    const bool slept = co_await scope->sleep(std::chrono::hours(1));
    if (!slept) break;
  }
  if (!finished()) {
    token->cancel();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!finished()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
  }
  std::lock_guard lock(run->mutex);
  co_return std::move(*run->result);
}

// Holds the tune slot until the job's last report (so whoever reads that report may start the next
// tune) or the task's end, by cancel included.
struct SlotHold {
  std::shared_ptr<TuneSlot> slot;
  uint64_t id = 0;
  void release() {
    if (slot) slot->release(id);
    slot.reset();
  }
  ~SlotHold() { release(); }
};

json json_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace

std::string tune_model_slug(std::string_view model) {
  std::string slug;
  for (unsigned char c : model) {
    if (std::isalnum(c) && c < 0x80) {
      slug += static_cast<char>(std::tolower(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 72) slug.resize(72);
  return slug.empty() ? std::string("model") : slug;
}

TunePaths tune_paths(std::string_view slug) {
  const std::string out = "scripts/finetune/out/";
  return {.adapter = fmt::format("{}sivo-{}-tool-lora", out, slug),
          .merged = fmt::format("{}sivo-{}-tool-merged", out, slug),
          .f16_gguf = fmt::format("{}sivo-{}-tool.f16.gguf", out, slug),
          .gguf = fmt::format("{}sivo-{}-tool.Q4_K_M.gguf", out, slug),
          .eval_report = fmt::format("{}eval_report_{}.json", out, slug),
          .base_predictions = fmt::format("{}base_predictions_{}.jsonl", out, slug),
          .tuned_predictions = fmt::format("{}tuned_predictions_{}.jsonl", out, slug)};
}

std::vector<TuneStep> tune_steps(const std::string& py, const std::string& base, const TunePaths& p,
                                 uint64_t min_free_vram_mb) {
  const std::string data = "scripts/finetune/data/";
  return {
      {"export trajectories",
       "export",
       {py, "scripts/finetune/export_trajectories.py", "--trace-dir", ".sivora/operator_traces", "--success-policy",
        "done_clean"}},
      {"augment trajectories",
       "augment",
       {py, "scripts/finetune/augment_tool_sft.py", "--real-jsonl", data + "sivo_tool_sft.jsonl", "--out",
        data + "augmented_all.jsonl", "--train-out", data + "augmented_train.jsonl", "--val-out",
        data + "augmented_val.jsonl"}},
      {"train QLoRA",
       "train_lora",
       {py, "scripts/finetune/train_lora.py", "--base-model", base, "--train-jsonl", data + "augmented_train.jsonl",
        "--val-jsonl", data + "augmented_val.jsonl", "--output-dir", p.adapter, "--min-free-vram-mib",
        std::to_string(min_free_vram_mb)}},
      {"merge and convert GGUF",
       "merge_convert",
       {py, "scripts/finetune/merge_and_convert.py", "--base-model", base, "--adapter", p.adapter, "--merged-out",
        p.merged, "--gguf-out", p.f16_gguf, "--quantized-out", p.gguf, "--convert-script",
        "scripts/finetune/.cache/llama.cpp/convert_hf_to_gguf.py"}},
      {"verifier eval",
       "eval",
       {py, "scripts/finetune/eval_with_verifier.py", "--eval-jsonl", data + "augmented_val.jsonl", "--base-model",
        base, "--adapter", p.adapter, "--base-predictions-out", p.base_predictions, "--tuned-predictions-out",
        p.tuned_predictions, "--report-out", p.eval_report, "--min-free-vram-mib", "6000"}},
  };
}

std::string tune_display_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    const bool secret = arg.find("TOKEN") != std::string::npos || arg.find("KEY") != std::string::npos;
    out += secret ? std::string("[redacted]") : arg;
  }
  return out;
}

std::string tail_lines(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

fs::path tune_root_of(const fs::path& app_source_folder) {
  // Resolved by name: the application folder need not exist for its grandparent to be found.
  return (app_source_folder / ".." / "..").lexically_normal();
}

std::optional<fs::path> tune_interpreter(const fs::path& tune_root) {
  const fs::path venv = tune_root / "scripts/finetune/.venv/bin/python";
  std::error_code ec;
  if (fs::is_regular_file(venv, ec)) return venv;
  return find_program("python3");
}

std::optional<std::string> untrusted_tune_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("{} cannot be read", path.string());
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fmt::format("{} belongs to another user, so the tune does not run from it", path.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{} can be changed by other users, so the tune does not run from it", path.string());
  return std::nullopt;
}

void update_tune_job(const TuneJobContext& context, uint64_t id, const std::string& status, uint64_t step,
                     const std::string& event_type, const json& data) {
  if (!context.jobs) return;
  const std::optional<json> stored = context.jobs->read([&](const auto& jobs) -> std::optional<json> {
    auto it = jobs.find(id);
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  });
  if (!stored) return;
  std::optional<db::SwarmJob> job = db::swarm_job_from_json(*stored);
  if (!job) return;
  job->status = status;
  job->current_step = step;
  job->events.push_back({"tune", event_type, dump_json(data), unix_seconds_text(*context.clock)});
  server::track_job_updates(*context.jobs, context.saver, *job);
}

void complete_tune_job(const TuneJobContext& context, uint64_t id, const json& data) {
  update_tune_job(context, id, "done", kTuneStepCount, "result", data);
}

asio::awaitable<void> run_tune_job(TuneJobContext context, TuneJobInput input,
                                   std::shared_ptr<server::TaskScope> scope) {
  SlotHold hold{input.dry_run ? nullptr : context.slot, input.id};
  const uint64_t id = input.id;
  update_tune_job(context, id, "running", 0, "start",
                  {{"summary", "Starting Tune to Sivo. Production model lanes are left untouched."},
                   {"model", input.model},
                   {"base_hf_repo", input.base_hf_repo}});

  const fs::path& root = context.tune_root;
  const std::optional<fs::path> python = tune_interpreter(root);
  const std::string slug = tune_model_slug(input.model);
  const TuneRequirement requirement = tune_requirement_for_model(input.model, input.base_hf_repo);
  const TunePaths paths = tune_paths(slug);
  const std::vector<TuneStep> steps =
      tune_steps(python ? python->string() : std::string("python3"), input.base_hf_repo, paths,
                 requirement.min_free_vram_mb);

  if (input.dry_run) {
    json names = json::array();
    for (const auto& step : steps) names.push_back(step.name);
    update_tune_job(context, id, "running", 1, "output",
                    {{"summary", "Dry run checked the tune command plan without training."},
                     {"steps", std::move(names)},
                     {"min_free_ram_mb", requirement.min_free_ram_mb},
                     {"min_free_vram_mb", requirement.min_free_vram_mb}});
    complete_tune_job(context, id,
                      {{"summary", "Dry run complete. Endpoint, gate, and job feed are wired."},
                       {"dry_run", true},
                       {"model", input.model},
                       {"base_hf_repo", input.base_hf_repo},
                       {"gguf_path", paths.gguf},
                       {"base", nullptr},
                       {"tuned", nullptr},
                       {"apply_required", true}});
    co_return;
  }

  // What must hold before any script runs: the base is a hub repository id (it becomes an argument
  // the scripts load a model by), and neither the folder nor the interpreter can be changed by
  // another user.
  std::optional<std::string> refusal;
  if (!is_hub_repository_id(input.base_hf_repo))
    refusal = fmt::format("{} is not a hub repository id (owner/name)", input.base_hf_repo);
  else if (root.empty())
    refusal = "the tune folder is not known on this node";
  else if (auto why = untrusted_tune_path(root))
    refusal = *why;
  else if (!python)
    refusal = "no python3 interpreter was found";
  else if (auto why_python = untrusted_tune_path(*python))
    refusal = *why_python;

  std::map<std::string, std::optional<std::string>> env;
  for (std::string_view name : kPassedThrough)
    if (auto value = ProcessEnv::instance().get(std::string(name))) env[std::string(name)] = *value;

  for (uint64_t i = 0; i < steps.size(); ++i) {
    const TuneStep& step = steps[i];
    update_tune_job(context, id, "running", i,
                    "start",
                    {{"summary", fmt::format("Tune step {}/{}: {}", i + 1, steps.size(), step.label)},
                     {"command", tune_display_command(step.argv)}});
    std::string error;
    std::string tail;
    if (refusal) {
      error = *refusal;
    } else {
      ProcessSpec spec;
      spec.program = step.argv.front();
      spec.args.assign(step.argv.begin() + 1, step.argv.end());
      spec.working_dir = root;
      spec.allow_listed_env = true;
      spec.env = env;
      spec.keep_tail = true;
      spec.stdout_cap = kOutputTailBytes;
      spec.stderr_cap = kOutputTailBytes;
      std::optional<Result<ProcessOutcome>> ran = co_await run_script(std::move(spec), scope);
      if (!ran) {
        log::out(fmt::format("[Tune] job {} stopped with the node during {}", id, step.label));
        co_return;
      }
      if (!*ran) {
        error = ran->error().message;
      } else {
        const ProcessOutcome& outcome = **ran;
        const std::string combined = text::lossy_utf8(outcome.out) + text::lossy_utf8(outcome.err);
        tail = tail_lines(combined);
        if (outcome.exit_code != 0) {
          const std::string status = outcome.signal != 0 ? fmt::format("signal {}", outcome.signal)
                                                         : std::to_string(outcome.exit_code);
          error = fmt::format("exit status {}: {}", status, tail);
        }
      }
    }
    if (!error.empty()) {
      log::out(fmt::format("[Tune] job {} failed at {}", id, step.label));
      hold.release();
      update_tune_job(context, id, "failed", i, "error",
                      {{"summary", fmt::format("Tune step failed: {}", step.label)}, {"error", error}});
      co_return;
    }
    update_tune_job(context, id, "running", i + 1, "done",
                    {{"summary", fmt::format("Finished {}.", step.label)}, {"output_tail", tail}});
  }

  const std::optional<std::string> report_text = read_whole_file(root / paths.eval_report);
  const json report = report_text ? parse_json_or_discarded(*report_text) : json();
  hold.release();
  complete_tune_job(context, id,
                    {{"summary", "Tune to Sivo complete. The tuned GGUF is ready for owner-approved loading."},
                     {"model", input.model},
                     {"base_hf_repo", input.base_hf_repo},
                     {"gguf_path", paths.gguf},
                     {"adapter_path", paths.adapter},
                     {"merged_hf_path", paths.merged},
                     {"eval_report_path", paths.eval_report},
                     {"base", json_or_null(report, "base")},
                     {"tuned", json_or_null(report, "tuned")},
                     {"apply_required", true}});
}

namespace {

std::optional<std::string> trimmed_text(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const std::string_view v = text::trim(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

asio::awaitable<http::Response> post_tune(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);

  const std::string model = trimmed_text(body, "model").value_or("Qwen3.5-0.8B");
  const std::optional<std::string> base = trimmed_text(body, "base_hf_repo");
  const bool dry_run = body.is_object() && body.contains("dry_run") && body["dry_run"].is_boolean() &&
                       body["dry_run"].get<bool>();

  std::shared_ptr<lanes::GpuInventoryCache> inventory = deps.lanes.gpu_inventory;
  auto check = [inventory, model, base] {
    return check_tune_feasibility(inventory, model,
                                  base ? std::optional<std::string_view>(*base) : std::nullopt);
  };
  TuneFeasibility unknown;
  auto checking = off_io(deps.lanes.blocking_pool, check, std::move(unknown));
  const TuneFeasibility feasibility = co_await std::move(checking);
  const json feasibility_json = tune_feasibility_json(feasibility);
  if (!feasibility.eligible)
    co_return json_answer(400, {{"error", feasibility.reason}, {"eligible", false}, {"feasibility", feasibility_json}});
  const std::string job_base = feasibility.requirement.base_hf_repo.value_or("");
  if (!is_hub_repository_id(job_base))
    co_return json_answer(400, {{"error", fmt::format("The base model {} is not a hub repository id (owner/name), so "
                                                      "the training scripts are not given it. Name the safetensors "
                                                      "base in base_hf_repo.",
                                                      job_base)},
                                {"eligible", false},
                                {"feasibility", feasibility_json}});
  if (!deps.swarm_jobs || !deps.next_swarm_job_id || !deps.start_task)
    co_return json_answer(503, {{"error", "This node does not run jobs."}});

  const uint64_t id = deps.next_swarm_job_id->write([](uint64_t& next) { return next++; });
  // The scripts share their data files: one real tune at a time.
  if (!dry_run && deps.tune_slot) {
    if (const std::optional<uint64_t> holder = deps.tune_slot->claim(id))
      co_return json_answer(409, {{"error", fmt::format("Tune job {} is still running; start another tune when it "
                                                        "has finished.",
                                                        *holder)},
                                  {"job_id", *holder},
                                  {"status", "running"}});
  }

  const std::string now = unix_seconds_text(*deps.lanes.clock);
  db::SwarmJob job;
  job.id = static_cast<int64_t>(id);
  job.pipeline = "tune_to_sivo";
  job.prompt = fmt::format("Tune {} to Sivo trajectories", model);
  job.status = "queued";
  job.created_at = now;
  job.events.push_back(
      {"tune", "queued",
       dump_json(json{{"summary", "Tune to Sivo queued. Training is heavy; best when plugged in and idle."},
                      {"model", model},
                      {"base_hf_repo", job_base},
                      {"dry_run", dry_run}}),
       now});
  server::track_job_updates(*deps.swarm_jobs, deps.swarm_job_saver, job);

  TuneJobContext context{
      .jobs = deps.swarm_jobs,
      .saver = deps.swarm_job_saver,
      .tune_root = deps.app_source_folder.empty() ? fs::path() : tune_root_of(deps.app_source_folder),
      .slot = deps.tune_slot,
      .clock = deps.lanes.clock};
  const TuneJobInput input{.id = id, .model = model, .base_hf_repo = job_base, .dry_run = dry_run};
  server::BackgroundTask task;
  task.name = fmt::format("tune job {}", id);
  task.body = [context, input](std::shared_ptr<server::AppState>, server::TaskScope& scope) {
    return run_tune_job(context, input, scope.shared_from_this());
  };
  const std::function<bool(server::BackgroundTask)> start = deps.start_task->snapshot();
  if (!start || !start(std::move(task))) {
    if (!dry_run && deps.tune_slot) deps.tune_slot->release(id);
    update_tune_job(context, id, "failed", 0, "error",
                    {{"summary", "Tune step failed: start"}, {"error", "the node is not running jobs now"}});
    co_return json_answer(503, {{"error", "The node is not running jobs now; try again."}, {"job_id", id}});
  }
  log::out(fmt::format("[Tune] job {} queued for {} (base {}{})", id, model, job_base, dry_run ? ", dry run" : ""));
  const std::string id_text = std::to_string(id);
  co_return json_answer(200, {{"status", "queued"},
                              {"id", id},
                              {"job_id", id},
                              {"pipeline", "tune_to_sivo"},
                              {"feasibility", feasibility_json},
                              {"progress_url", "/api/swarm/jobs/" + id_text},
                              {"events_url", "/api/swarm/jobs/" + id_text + "/events"},
                              {"apply",
                               {{"method", "POST"},
                                {"url", "/api/models/tune/apply"},
                                {"body", {{"job_id", id}}}}}});
}

asio::awaitable<http::Response> post_tune_apply(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);

  int64_t job_id = 0;
  std::string agent_id = "operator";
  if (body.is_object()) {
    if (auto it = body.find("job_id"); it != body.end() && it->is_number_integer())
      job_id = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : it->get<int64_t>();
    if (auto it = body.find("agent_id"); it != body.end() && it->is_string()) agent_id = it->get<std::string>();
  }
  if (job_id <= 0) co_return json_answer(200, {{"ok", false}, {"error", "job_id is required"}});

  std::optional<json> stored;
  if (deps.swarm_jobs)
    stored = deps.swarm_jobs->read([&](const auto& jobs) -> std::optional<json> {
      auto it = jobs.find(static_cast<uint64_t>(job_id));
      if (it == jobs.end()) return std::nullopt;
      return it->second;
    });
  const std::optional<db::SwarmJob> job = stored ? db::swarm_job_from_json(*stored) : std::nullopt;
  if (!job) co_return json_answer(200, {{"ok", false}, {"error", "tune job not found"}});
  if (job->status != "done")
    co_return json_answer(200, {{"ok", false}, {"error", "tune job is not done yet"}, {"status", job->status}});

  json result;
  std::string gguf_path;
  for (auto it = job->events.rbegin(); it != job->events.rend(); ++it) {
    if (it->agent != "tune" || it->event_type != "result") continue;
    result = parse_json_or_discarded(it->data);
    if (result.is_object() && result.contains("gguf_path") && result["gguf_path"].is_string())
      gguf_path = result["gguf_path"].get<std::string>();
    break;
  }
  if (gguf_path.empty()) co_return json_answer(200, {{"ok", false}, {"error", "tune result has no GGUF path"}});

  const json record = {{"agent_id", agent_id},
                       {"job_id", job_id},
                       {"gguf_path", gguf_path},
                       {"result", result},
                       {"created_at", unix_seconds(deps.lanes.clock->system_now())},
                       {"status", "pending_owner_load"}};
  db::Database* database = deps.database;
  const RequestContext context = request.context;
  auto store = [database, context, agent_id, record] {
    if (!database) return false;
    const auto saved = db::upsert_setting(*database, &context, current_account_id(&context),
                                          "pending_tuned_model_apply_" + agent_id, dump_json(record));
    if (!saved) log::err("[Tune] could not store the pending model for " + agent_id + ": " + saved.error().message);
    return saved.has_value();
  };
  auto storing = off_io(deps.lanes.blocking_pool, store, false);
  (void)co_await std::move(storing);
  co_return json_answer(200, {{"ok", true},
                              {"status", "pending_owner_load"},
                              {"message",
                               "Tuned model saved as the pending selection for this agent. It has not replaced any "
                               "running production lane."},
                              {"agent_id", agent_id},
                              {"gguf_path", gguf_path}});
}

}  // namespace sivo::api::models
