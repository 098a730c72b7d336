#include "operator/entry/run_notes.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/python_runner.h"
#include "core/user_folders.h"
#include "core/text.h"
#include "core/time.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/sub_agent.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/run_context.h"
#include "operator/run/run_doors.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"

namespace sivo::operator_ {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// A side agent of a run: its model and tool calls go through the run's own doors; the files it
// wrote are those the run gained since it started.
class RunSideAgent final : public SubAgentServices {
 public:
  RunSideAgent(std::shared_ptr<RunCalls> calls, std::shared_ptr<RunContext> run, NodeReach node)
      : calls_(std::move(calls)),
        run_(std::move(run)),
        node_(std::move(node)),
        written_before_(run_->written_files.size()) {}
  awaitable<Result<json>> call_model(json body) override {
    auto asking = call_run_model(calls_, run_, std::move(body));
    Result<json> reply = co_await std::move(asking);
    co_return reply;
  }
  awaitable<std::string> run_tool(std::string tool, json args) override {
    auto running = run_operator_tool(calls_, run_, std::move(tool), std::move(args));
    std::string output = co_await std::move(running);
    co_return output;
  }
  // A refused command is in the node's audit log, as the bash tool's refusals are.
  awaitable<void> audit_refusal(std::string command, std::string reason) override {
    db::Database* database = node_.database();
    if (database == nullptr) co_return;
    co_await run_blocking_work(node_, [this, database, &command, &reason] {
      server::auth::write_shell_refusal_audit(*database, command, reason,
                                              unix_seconds(node_.clock().system_now()));
    });
  }
  std::vector<std::string> written_files() const override {
    std::vector<std::string> all = run_->written_files.snapshot();
    if (all.size() <= written_before_) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(written_before_), all.end()};
  }

 private:
  std::shared_ptr<RunCalls> calls_;
  std::shared_ptr<RunContext> run_;
  NodeReach node_;
  size_t written_before_;
};

awaitable<std::string> side_agent(std::shared_ptr<RunCalls> calls, NodeReach node,
                                  std::shared_ptr<RunContext> run, std::string model, SubAgentTask task) {
  RunSideAgent services(std::move(calls), run, node);
  services.operator_model = std::move(model);
  if (db::Database* database = node.database())
    services.support_model = resolve_support_model_setting(*database, nullptr);
  services.changes_no_files = run->request_read().changes_files == Tristate::no;
  services.python = python_available();
  // "~" in its commands is the node's home, as for the run's own shell calls.
  services.home = home_dir(node.env ? *node.env : ProcessEnv::instance()).value_or(std::filesystem::path()).string();
  auto running = run_sub_agent(services, std::move(task));
  std::string found = co_await std::move(running);
  co_return found;
}

awaitable<std::string> tool_text(std::shared_ptr<RunCalls> calls, std::shared_ptr<RunContext> run,
                                 std::string tool) {
  auto running = run_operator_tool(std::move(calls), std::move(run), std::move(tool), json::object());
  std::string output = co_await std::move(running);
  co_return output;
}

void list_section(std::string& out, std::string_view label, const json& items) {
  if (!items.is_array() || items.empty()) return;
  out += fmt::format("- {}:\n", label);
  for (const json& item : items) out += "  - " + (item.is_string() ? item.get<std::string>() : item.dump()) + "\n";
}

}  // namespace

void append_run_note(std::optional<std::string>& notes, std::string_view piece) {
  notes = notes ? *notes + "\n\n---\n\n" + std::string(piece) : std::string(piece);
}

void prepend_run_note(std::optional<std::string>& notes, std::string_view piece) {
  notes = notes ? std::string(piece) + "\n---\n\n" + *notes : std::string(piece);
}

std::string auto_spec_note(const json& spec) {
  std::string out = "AUTO-SPEC (Layer 1)\n- Goal: " + spec.value("goal", std::string()) + "\n";
  list_section(out, "Scope", spec.value("scope", json::array()));
  list_section(out, "Non-goals", spec.value("non_goals", json::array()));
  list_section(out, "Constraints", spec.value("constraints", json::array()));
  list_section(out, "Acceptance criteria", spec.value("acceptance", json::array()));
  list_section(out, "Assumptions", spec.value("assumptions", json::array()));
  list_section(out, "Clarifying questions surfaced non-blockingly", spec.value("questions", json::array()));
  out +=
      "- Flow: Spec -> Verify -> Environment. Use acceptance criteria as the run-plan contract, then iterate "
      "through the existing verify gate.\n";
  return out;
}

std::string attached_root_note(const AttachedRoot& r) {
  const std::string root(text::trim(r.root));
  if (root.empty()) return {};
  std::string out =
      "ATTACHED PROJECT ROOT\n- Active project root: " + root +
      "\n- Use this exact root for files, previews, commands, and verification.\n- Do not create a second sibling "
      "project directory, alternative workspace root, or extra starter unless the user explicitly asks for one.\n"
      "- When you inspect the project, start inside this root instead of scanning the whole filesystem.\n- If a "
      "Rarerorid build is already attached, continue inside it instead of bootstrapping a second build.";
  if (r.original)
    out += "\n- Code worktree isolation is active for this run.\n- Original project root is protected: " +
           r.original->string() + "\n- Isolated git worktree root: " + r.worktree.string() +
           "\n- Branch: " + r.branch +
           "\n- Make code changes only inside the active project root; report the diff summary before "
           "merge/release.";
  return out;
}

std::string design_brief_task(std::string_view request) {
  return "Create a concise design brief for this build task. Focus on layout, sections, UX flow, and responsive "
         "behavior.\n\nTask: " +
         std::string(request);
}

std::string implementation_brief_task(std::string_view request) {
  return "Create a concise implementation brief for this build task. Focus on architecture, file structure, and "
         "execution risks.\n\nTask: " +
         std::string(request);
}

const std::vector<std::string>& design_brief_tools() {
  static const std::vector<std::string> tools = {"studio_catalog", "search_components", "list_workspaces",
                                                 "list_files",     "search_content",    "read_file"};
  return tools;
}

const std::vector<std::string>& implementation_brief_tools() {
  static const std::vector<std::string> tools = {"studio_catalog", "list_workspaces", "list_files",
                                                 "search_content", "read_file"};
  return tools;
}

std::string builder_preflight_text(std::string_view catalog, std::string_view workspaces, std::string_view design,
                                   std::string_view implementation) {
  return "## Builder Preflight\nTreat this as a build task that should use the richer Operator workflow.\n"
         "Rarerorid studio catalog:\n" +
         collapse_whitespace_truncated(catalog, 420) + "\n\nCurrent workspaces:\n" +
         collapse_whitespace_truncated(workspaces, 320) + "\n\nDesign side-agent findings:\n" +
         collapse_whitespace_truncated(design, 420) + "\n\nImplementation side-agent findings:\n" +
         collapse_whitespace_truncated(implementation, 420) +
         "\n\nPrefer Rarerorid starters or studio apps when they accelerate setup, keep the todo list current, and "
         "reuse successful patterns from memory.";
}

awaitable<std::string> run_builder_preflight(std::shared_ptr<RunCalls> calls, NodeReach node,
                                             std::shared_ptr<RunContext> run, std::string request,
                                             std::string operator_model) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, std::declval<awaitable<std::string>>(), boost::asio::deferred));
  std::vector<Op> ops;
  ops.push_back(
      boost::asio::co_spawn(executor, tool_text(calls, run, "studio_catalog"), boost::asio::deferred));
  ops.push_back(
      boost::asio::co_spawn(executor, tool_text(calls, run, "list_workspaces"), boost::asio::deferred));
  ops.push_back(boost::asio::co_spawn(
      executor,
      side_agent(calls, node, run, operator_model, {design_brief_task(request), design_brief_tools(), 2}),
      boost::asio::deferred));
  ops.push_back(
      boost::asio::co_spawn(executor,
                            side_agent(calls, node, run, operator_model,
                                       {implementation_brief_task(request), implementation_brief_tools(), 2}),
                            boost::asio::deferred));
  auto [order, errors, values] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  std::vector<std::string> texts(4);
  for (size_t k = 0; k < texts.size() && k < values.size(); ++k)
    texts[k] = errors[k] ? std::string("ERROR: the preflight step failed") : std::move(values[k]);
  co_return builder_preflight_text(texts[0], texts[1], texts[2], texts[3]);
}

}  // namespace sivo::operator_
