#include "operator/entry/skill_import_route.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

#include "core/log.h"
#include "core/public_fetch.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "db/stores/skill_store.h"
#include "http/public_fetch_awaitable.h"
#include "learning/instruction_screen.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/read_shortcut.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_events.h"
#include "operator/run/run_skills.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"
#include "sandbox/sandbox.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"
#include "skills/skill_package.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kSourceFetchLimit{8};
// The most of a source skill the import reads; a longer one is cut off while it streams in.
constexpr size_t kSourceMaxBytes = 256 * 1024;
constexpr std::chrono::seconds kSmokeLimit{120};

// A package on disk: where its two files go and what they hold.
struct Package {
  fs::path skill_file;
  fs::path test_file;
  std::string skill_text;
  std::string test_text;
};

Package package_at(const fs::path& root, std::string_view slug, std::string skill_text,
                   std::string test_text) {
  return {.skill_file = root / "skills" / std::string(slug) / "SKILL.md",
          .test_file = root / "tests" / ("main_chat_" + std::string(slug) + "_skill_smoke.py"),
          .skill_text = std::move(skill_text),
          .test_text = std::move(test_text)};
}

std::optional<std::string> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out && out.flush()) return std::nullopt;
  return "failed to write " + path.string() + ": " + std::strerror(errno ? errno : EIO);
}

// Both folders made, then both files written; the first failure's text.
std::optional<std::string> write_package(const Package& package) {
  std::error_code ec;
  fs::create_directories(package.skill_file.parent_path(), ec);
  if (ec) return "failed to create skill directory: " + ec.message();
  fs::create_directories(package.test_file.parent_path(), ec);
  if (ec) return "failed to create tests directory: " + ec.message();
  if (auto failed = write_text(package.skill_file, package.skill_text)) return failed;
  return write_text(package.test_file, package.test_text);
}

// The smoke test's run in the sandbox of the source checkout, which it may read but not change:
// its standard output on success, else the failure's text (`run_failure` when it could not run).
using SmokeOutcome = std::variant<std::string, std::string>;  // index 0 passed, 1 failed
boost::asio::awaitable<SmokeOutcome> run_smoke_test(const NodeReach& node, const RunContext& run,
                                                    fs::path root, fs::path test, std::string run_failure,
                                                    std::string test_failure) {
  sandbox::ShellSandbox* sandbox = node_shell_sandbox(node);
  if (!sandbox)
    co_return SmokeOutcome(std::in_place_index<1>, run_failure + "sandbox execution is unavailable");
  const std::optional<fs::path> python =
      find_python(node.auth && node.auth->env ? *node.auth->env : ProcessEnv::instance());
  if (!python) co_return SmokeOutcome(std::in_place_index<1>, run_failure + python_unavailable_error());
  sandbox::SandboxedProgram program{.folder = root,
                                    .account_id = run.account_id,
                                    .program = python->string(),
                                    .args = {test.string()},
                                    .limit = kSmokeLimit,
                                    .read_only = true,
                                    .cancel = run.cancel_token()};
  auto running = run_blocking_work(
      node, [sandbox, program] { return sandbox::run_sandboxed_program(*sandbox, program); });
  const std::optional<ProcessOutcome> ran = co_await std::move(running);
  if (!ran) co_return SmokeOutcome(std::in_place_index<1>, run_failure + sandbox->unavailable_reason());
  if (ran->timed_out) co_return SmokeOutcome(std::in_place_index<1>, run_failure + "python timed out");
  if (ran->exit_code != 0)
    co_return SmokeOutcome(std::in_place_index<1>, smoke_failure_text(test_failure, ran->out, ran->err));
  co_return SmokeOutcome(std::in_place_index<0>, std::string(text::trim(ran->out)));
}

// The source skill's text, read through the one fetcher (https only, public hosts only, capped
// while it streams); its lines that look like credentials dropped. Nothing when the address is not
// https, the fetch fails or answers outside 2xx, or the text would move a safety boundary.
boost::asio::awaitable<std::string> source_material(server::AppState& state, const RunContext& run,
                                                    std::string url) {
  if (!text::ascii_lower(url).starts_with("https://") || !state.http_client) co_return std::string();
  PublicFetchRequest request;
  request.url = url;
  request.max_bytes = kSourceMaxBytes;
  request.total_timeout = kSourceFetchLimit;
  request.cancel = run.cancel_token();
  auto fetching = http::fetch_public_url_awaitable(*state.http_client, server::blocking_pool_of(state).load(),
                                                   std::move(request), server::outbound_policy(state));
  const PublicFetchOutcome fetched = co_await std::move(fetching);
  if (!fetched) {
    log::out(fmt::format("[skills] source skill not read from {}: {}", url, fetched.error().message));
    co_return std::string();
  }
  const int status = fetched->response.head.status;
  if (status < 200 || status > 299) co_return std::string();
  std::string material = skills::source_material_from(fetched->response.body);
  // The notes become part of a skill later prompts carry.
  if (learning::screen_learned_instruction(material).quarantined) {
    log::out(fmt::format("[skills] source skill from {} dropped: it would move a safety boundary", url));
    co_return std::string();
  }
  co_return material;
}

void emit(const RunContext& run, json event) { emit_operator_event(run.events.get(), std::move(event)); }

boost::asio::awaitable<RailOutcome> native_skill_import(server::AppState& state,
                                                        const OperatorServices& services, Run& run) {
  RunContext& ctx = *run.ctx;
  const std::string& task = run.frame.task;
  if (!is_skill_import_request(task, ctx.request_read()))
    co_return std::string("not a native skill-import self-improvement task");
  if (!may_change_own_skills(ctx))
    co_return std::string("only the device owner's own runs may import a skill into Sivo's source");
  const std::optional<skills::SkillImportSpec> spec = infer_skill_import(task);
  if (!spec) co_return std::string("could not infer which skill to import");
  const Env& env = services.environment();
  const std::optional<fs::path> root = find_app_source_root(env);
  if (!root) co_return std::string("could not locate Sivo source root for skill bootstrap");
  emit(ctx, {{"type", "op_thinking"},
             {"label", "Self-improvement safety rail: importing `" + spec->slug +
                           "` as a Sivo-native skill, registering dashboard controls, and running a focused "
                           "smoke test."}});
  std::string notes;
  if (spec->source_url) {
    emit(ctx,
         {{"type", "op_thinking"}, {"label", "Reading source skill material from " + *spec->source_url}});
    auto reading = source_material(state, ctx, *spec->source_url);
    notes = co_await std::move(reading);
  }
  const Package package =
      package_at(*root, spec->slug, skills::skill_package_text(*spec, notes),
                 skills::skill_smoke_test_text(spec->slug, skills::smoke_required_items(*spec)));
  auto writing = server::run_blocking_work(state, [&package] { return write_package(package); });
  if (std::optional<std::string> failed = co_await std::move(writing)) co_return std::move(*failed);

  if (!state.database)
    co_return std::string("failed to register skill in dashboard skill store: no database");
  auto registering =
      server::run_blocking_work(state, [&state, record = skills::imported_skill_record(*spec)] {
        db::ensure_skill_tables(*state.database);
        if (!db::create_skill_checked(*state.database, record)) return std::optional<std::string>();
        return db::update_skill_checked(*state.database, record);
      });
  if (std::optional<std::string> failed = co_await std::move(registering))
    co_return "failed to register skill in dashboard skill store: " + *failed;

  auto testing = run_smoke_test(
      services.node, ctx, *root, package.test_file,
      "failed to run " + spec->slug + " skill smoke test: ", spec->slug + " skill smoke test failed: ");
  const SmokeOutcome smoke = co_await std::move(testing);
  if (smoke.index() == 1) co_return std::get<1>(smoke);
  const std::string& output = std::get<0>(smoke);
  const std::vector<std::string> files = {package.skill_file.string(), package.test_file.string()};
  emit(ctx, {{"type", "tool_result"},
             {"tool", "self_improvement_skill_import"},
             {"result",
              {{"status", "ok"},
               {"skill", spec->slug},
               {"files", files},
               {"dashboard", "Skills controls"},
               {"test", output}}}});
  co_return RailSuccess{
      .summary =
          skill_import_summary(spec->slug, files[0], files[1], output) +
          "\n\nself-improvement safety rail: the deterministic Sivo-native skill-import path was used for "
          "this external skill request, the skill was registered, and the focused smoke test ran before "
          "this was reported",
      .files = files};
}

}  // namespace

boost::asio::awaitable<RailOutcome> run_frontend_design_rail(const OperatorServices& services, Run& run) {
  RunContext& ctx = *run.ctx;
  const std::string& task = run.frame.task;
  if (!is_frontend_design_self_improvement(task, ctx.request_read()))
    co_return std::string("not a frontend-design self-improvement task");
  if (!may_change_own_skills(ctx))
    co_return std::string("only the device owner's own runs may change Sivo's own skills");
  const Env& env = services.environment();
  const std::optional<fs::path> root = find_app_source_root(env);
  if (!root) co_return std::string("could not locate Sivo source root for skill bootstrap");
  emit(ctx, {{"type", "op_thinking"},
             {"label",
              "Self-improvement safety rail: creating the smallest safe frontend-design skill adapter and "
              "running its "
              "focused smoke test."}});
  const std::string source = extract_first_url(task).value_or(std::string(skills::kFrontendDesignSource));
  const Package package =
      package_at(*root, skills::kFrontendDesignSlug, skills::frontend_design_skill_text(source),
                 skills::frontend_design_smoke_test_text());
  auto writing = run_blocking_work(services.node, [&package] { return write_package(package); });
  if (std::optional<std::string> failed = co_await std::move(writing)) co_return std::move(*failed);
  auto testing = run_smoke_test(
      services.node, ctx, *root, package.test_file,
      "failed to run frontend-design skill smoke test: ", "frontend-design skill smoke test failed: ");
  const SmokeOutcome smoke = co_await std::move(testing);
  if (smoke.index() == 1) co_return std::get<1>(smoke);
  const std::string& output = std::get<0>(smoke);
  const std::vector<std::string> files = {package.skill_file.string(), package.test_file.string()};
  emit(ctx, {{"type", "tool_result"},
             {"tool", "self_improvement_bootstrap"},
             {"result", {{"status", "ok"}, {"files", files}, {"test", output}}}});
  co_return RailSuccess{.summary = frontend_bootstrap_summary(files[0], files[1], output), .files = files};
}

namespace {

// A finished rail ends the run as done with its own report: the files it changed and the test
// that proved them, in its words.
OperatorResult finish_rail(const Run& run, const std::vector<json>& todo, RailSuccess done,
                           std::string_view note) {
  OperatorResult result{.summary = std::move(done.summary), .files_changed = done.files, .status = "done"};
  finish_shortcut_route(run.ctx->events.get(), todo, result, note);
  return result;
}

}  // namespace

void apply_self_improvement_rail(PipelineState& st, RailOutcome outcome, std::string_view source_map) {
  if (auto* done = std::get_if<RailSuccess>(&outcome)) {
    for (auto& file : done->files)
      if (std::ranges::find(st.files_changed, file) == st.files_changed.end()) st.files_changed.push_back(file);
    st.summary = done->summary +
                 "\n\nI used the self-improvement safety rail because the first agent loop researched the skill "
                 "but did not mutate a file.";
    st.final_status = "done";
    std::erase_if(st.issues,
                  [](const std::string& line) { return !keeps_issue_after_self_improvement_recovery(line); });
    return;
  }
  st.issues.push_back("Task incomplete: self-improvement requested code or skill changes, but no Sivo files changed.");
  st.final_status = "error";
  st.summary = std::string("could not complete the self-improvement safely: no Sivo code, skill, or test file was "
                           "changed") +
               (st.backend_failed ? "\nthe execution backend also failed before tool use could proceed" : "") +
               "\nthe integration is NOT marked done\n"
               "the next attempt should make its change in one of these verified edit destinations:\n" +
               std::string(source_map);
}

std::string smoke_failure_text(std::string_view prefix, std::string_view out, std::string_view err) {
  const std::string_view o = text::trim(out);
  const std::string_view e = text::trim(err);
  return std::string(prefix) + std::string(o) + (!o.empty() && !e.empty() ? "\n" : "") + std::string(e);
}

std::string skill_import_summary(std::string_view slug, std::string_view skill_file,
                                 std::string_view test_file, std::string_view test_output) {
  const std::string s(slug);
  return "Integrated `" + s +
         "` as a Sivo-native skill adapter, registered it with the Skills system, and verified it with a "
         "focused "
         "smoke test.\n\nFiles changed:\n- " +
         std::string(skill_file) + "\n- " + std::string(test_file) +
         "\n\nDashboard control:\n- Skills list now includes `" + s +
         "` so it can be enabled/disabled from the existing Skills/dashboard controls.\n\nTest run:\n- "
         "python3 " +
         std::string(test_file) + " \xE2\x80\x94 " +
         (test_output.empty() ? std::string("passed") : std::string(test_output));
}

std::string frontend_bootstrap_summary(std::string_view skill_file, std::string_view test_file,
                                       std::string_view test_output) {
  return "Integrated a Sivo-native frontend-design skill adapter and verified it with a focused smoke "
         "test.\n\n"
         "Files changed:\n- " +
         std::string(skill_file) + "\n- " + std::string(test_file) + "\n\nTest run:\n- python3 " +
         std::string(test_file) + " \xE2\x80\x94 " +
         (test_output.empty() ? std::string("passed") : std::string(test_output));
}

bool may_change_own_skills(const RunContext& run) {
  return run.origin == RunOrigin::owner && run.account_id == kOwnerAccountId;
}

boost::asio::awaitable<std::optional<OperatorResult>> self_improvement_rails(server::AppState& state,
                                                                             const OperatorServices& services,
                                                                             Run& run) {
  RunContext& ctx = *run.ctx;
  const std::string& task = run.frame.task;
  // An import that does not say which skill is meant asks first and ends there: nothing is
  // researched or changed, so the answer is the question alone.
  if (auto question = skill_import_question(
          task, request_aims_at_own_source(run.frame.core_request, ctx.request_read()))) {
    emit(ctx,
         {{"type", "op_thinking"}, {"label", "Self-improvement request needs one decision before editing."}});
    emit(ctx, {{"type", "op_error"}, {"error", *question}});
    co_return OperatorResult{.summary = *question, .iterations = 0, .status = "needs-input"};
  }
  if (is_skill_import_request(task, ctx.request_read())) {
    std::vector<json> todo;
    for (const auto& item : parse_todo_checklist(kSkillImportChecklist))
      todo.push_back(make_todo_item(item.text, "pending"));
    emit_visible_progress_plan(ctx.events.get(), todo, "Importing the skill.",
                               "Plan and progress are visible here as the Operator works.", "running");
    emit(ctx,
         {{"type", "op_thinking"},
          {"label",
           "skill-import self-improvement request: taking the Sivo-native import path instead of read-only "
           "research"}});
    auto importing = native_skill_import(state, services, run);
    RailOutcome outcome = co_await std::move(importing);
    if (auto* done = std::get_if<RailSuccess>(&outcome)) {
      co_return finish_rail(run, todo, std::move(*done), "skill import: done");
    }
    emit(ctx, {{"type", "op_thinking"},
               {"label", "Native skill import fast path could not run: " + std::get<std::string>(outcome) +
                             ". Falling back to the normal research/plan/execute loop."}});
    co_return std::nullopt;
  }
  if (is_frontend_design_self_improvement(task, ctx.request_read())) {
    auto bootstrapping = run_frontend_design_rail(services, run);
    RailOutcome outcome = co_await std::move(bootstrapping);
    if (auto* done = std::get_if<RailSuccess>(&outcome)) {
      co_return finish_rail(run, run.frame.todo, std::move(*done), "frontend-design bootstrap: done");
    }
    emit(ctx, {{"type", "op_thinking"},
               {"label", "Self-improvement safety rail could not run yet: " + std::get<std::string>(outcome) +
                             ". Continuing with the normal execute phase."}});
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_
