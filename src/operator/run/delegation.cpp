#include "operator/run/delegation.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/text/path_forms.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string squash(std::string_view text, size_t limit) {
  return text::utf8_prefix_chars(text::collapse_white_space(text), limit);
}

DelegatedChildResult not_dispatched(const DelegatedChildSpec& child) {
  return {child.id, child.role, "cancelled",
          fmt::format("Delegated child `{}` was not dispatched: the run was cancelled before it started.",
                      child.id)};
}

struct AdmittedChild {
  DelegatedChildSpec spec;
  std::string prompt;
  std::string session_id;
  std::optional<std::string> shared_folder;
  uint32_t depth = 0;
};

// Stores the child's events with its session until its channel closes, then what is left.
asio::awaitable<void> persist_child_events(NodeReach node, std::shared_ptr<RunEventSender> events,
                                           std::string session_id, std::optional<int64_t> conversation) {
  auto store = [node, session_id, conversation](std::vector<json> batch) {
    db::Database* database = node.database();
    if (!conversation || database == nullptr) return;
    for (auto& event : batch) {
      if (event.is_object()) {
        if (!event.contains("session_id")) event["session_id"] = session_id;
        if (!event.contains("operator_tab_id")) event["operator_tab_id"] = session_id;
        if (!event.contains("source")) event["source"] = "sub_operator";
      }
      (void)db::save_operator_event(*database, *conversation, session_id, event);
    }
  };
  for (;;) {
    const bool closed = events->closed();
    std::vector<json> batch = events->drain();
    if (!batch.empty()) {
      auto write = [store, batch = std::move(batch)]() mutable {
        store(std::move(batch));
        return true;
      };
      co_await run_blocking_work(node, std::move(write));
    }
    if (closed) co_return;
    co_await pause_for(std::chrono::milliseconds(50));
  }
}

// The child's run from its conversation to its closing event. `branch_id`: the id a parallel
// child's events carry (a single child's carry none).
asio::awaitable<OperatorResult> run_child_operator(server::AppState& state,
                                                   std::shared_ptr<RunContext> parent,
                                                   const AdmittedChild& child, const DelegationInputs& inputs,
                                                   std::optional<std::string> branch_id) {
  std::optional<int64_t> conversation = inputs.conversation_id;
  if (!conversation && state.database) {
    RequestContext ctx;
    ctx.account_id = parent->account_id;
    // The title names the child's own task, not the preamble every child's request opens with.
    const std::string title = "Sub-operator: " + squash(child.spec.task, 96);
    auto make = [&state, ctx, title]() { return db::insert_conversation_row(*state.database, &ctx, title); };
    Result<int64_t> made = co_await server::run_blocking_work(state, std::move(make));
    if (made)
      conversation = *made;
    else if (branch_id)
      log::err(fmt::format("[Operator] Failed to create conversation for delegated child `{}`: {}",
                           child.spec.id, made.error().message));
    else
      log::err(
          fmt::format("[Operator] Failed to create sub-operator conversation: {}", made.error().message));
  }
  auto tagged = [&child, &branch_id, tab = inputs.operator_tab_id](json event) {
    event["session_id"] = child.session_id;
    event["operator_tab_id"] = branch_id && tab ? json(*tab) : json(child.session_id);
    event["source"] = "sub_operator";
    if (branch_id) event["branch_id"] = *branch_id;
    return event;
  };
  if (conversation && state.database) {
    auto open = [&state, conversation, child,
                 started = tagged({{"type", "op_run_started"}, {"title", child.prompt}})]() {
      (void)db::create_operator_session(*state.database, child.session_id, *conversation, child.prompt,
                                        "sub_operator");
      (void)db::save_operator_event(*state.database, *conversation, child.session_id, started);
      return true;
    };
    co_await server::run_blocking_work(state, std::move(open));
  }
  auto events = std::make_shared<RunEventSender>(64);
  const auto executor = co_await asio::this_coro::executor;
  auto persisted = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor, persist_child_events(node_reach(state), events, child.session_id, conversation),
                 [persisted](std::exception_ptr) { persisted->store(true); });

  OperatorRunRequest request{.account_id = parent->account_id,
                             .origin = parent->origin,
                             .powers_consented = parent->powers_consented,
                             .conversation_id = conversation,
                             .request = child.prompt,
                             .project_dir = child.shared_folder,
                             .events = events,
                             .session_id = child.session_id,
                             .llama_port = inputs.llama_port,
                             .server_port = inputs.server_port,
                             .parent_run = parent};
  // The child run starts through the services table's entry: the one door by which a tool of a
  // run reaches back up to the operator's entry. Awaited results are named: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  OperatorResult result{.summary = "no operator entry is installed in this node", .status = "error"};
  if (std::shared_ptr<OperatorServices> services = operator_services(state); services->starter) {
    boost::asio::awaitable<OperatorResult> child_run =
        services->starter->start_run(state, std::move(request));
    result = co_await std::move(child_run);
  }
  events->close();
  while (!persisted->load()) co_await pause_for(std::chrono::milliseconds(10));

  if (conversation && state.database) {
    auto close = [&state, conversation, child, result,
                  finished = tagged({{"type", "op_run_finished"},
                                     {"status", result.status},
                                     {"summary", result.summary},
                                     {"iterations", result.iterations},
                                     {"files_changed", result.files_changed}})]() {
      (void)db::finish_operator_session(*state.database, child.session_id, result.status, result.summary);
      (void)db::save_operator_event(*state.database, *conversation, child.session_id, finished);
      return true;
    };
    co_await server::run_blocking_work(state, std::move(close));
  }
  co_return result;
}

std::string changed_files_text(const std::vector<std::string>& changed) {
  std::string files;
  for (const auto& f : changed) files += (files.empty() ? "" : ", ") + f;
  return files.empty() ? "no files reported" : files;
}

// A child admitted for the parent: its prompt, a fresh session, one level deeper.
AdmittedChild admit_child(const std::shared_ptr<RunContext>& parent, DelegatedChildSpec spec) {
  AdmittedChild child;
  child.depth = owning_run(*parent).depth + 1;
  child.prompt = fmt::format(
      "Fresh-context sub-operator task (bounded recursion depth {}). Return only concise evidence. Parent "
      "will verify independently before marking any plan item passed.\n\n{}",
      child.depth, spec.task);
  child.session_id = server::auth::uuid_v4();
  child.spec = std::move(spec);
  return child;
}

asio::awaitable<DelegatedChildResult> run_delegated_child(server::AppState& state,
                                                          std::shared_ptr<RunContext> parent,
                                                          AdmittedChild child, DelegationInputs inputs) {
  if (parent->is_cancelled()) co_return not_dispatched(child.spec);
  boost::asio::awaitable<OperatorResult> running =
      run_child_operator(state, parent, child, inputs, child.spec.id);
  const OperatorResult result = co_await std::move(running);
  const std::optional<std::string> note = declaration_breach(child.spec, result.files_changed);
  if (note) {
    log::err("[Operator] " + *note);
    emit_operator_event(parent.get(), {{"type", "op_error"}, {"error", *note}});
  }
  std::string report = note ? *note + "\n" : std::string();
  report += fmt::format("depth={} session={} status={} iterations={} files_changed=[{}] summary={}",
                        child.depth, child.session_id, result.status, result.iterations,
                        changed_files_text(result.files_changed), squash(result.summary, 1200));
  co_return DelegatedChildResult{child.spec.id, child.spec.role, result.status, std::move(report)};
}

}  // namespace

uint64_t env_positive_count(const Env& env, std::string_view name) {
  auto raw = env.get(name);
  if (!raw) return 2;
  std::string_view value = text::trim(*raw);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 2;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 2;
    // Any number that fits in 64 bits is taken as written; only a longer one falls back.
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 2;
    n = n * 10 + digit;
  }
  return n == 0 ? 2 : n;
}

std::variant<uint64_t, std::string> DelegationCounters::check(const std::string& run_key, uint64_t depth,
                                                              const Env& env) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(run_key);
  const uint64_t requested = (it == counts_.end() ? 0 : it->second) + 1;
  const uint64_t max_depth = env_positive_count(env, "OPERATOR_MAX_DELEGATION_DEPTH");
  if (depth >= max_depth)
    return fmt::format(
        "REFUSED: sub-operator delegation depth cap reached (current_depth={}, "
        "OPERATOR_MAX_DELEGATION_DEPTH={}).",
        depth, max_depth);
  const uint64_t max_fanout = env_positive_count(env, "OPERATOR_MAX_DELEGATION_FANOUT");
  if (requested > max_fanout)
    return fmt::format(
        "REFUSED: sub-operator fan-out cap reached (requested={}, OPERATOR_MAX_DELEGATION_FANOUT={}).",
        requested, max_fanout);
  counts_[run_key] = requested;
  return requested;
}

void DelegationCounters::forget(const std::string& run_key) {
  std::lock_guard lock(mutex_);
  counts_.erase(run_key);
}

bool paths_overlap(std::string_view a, std::string_view b) {
  const auto ca = path_segments(a), cb = path_segments(b);
  if (ca.empty() || cb.empty()) return false;
  const auto& s = ca.size() <= cb.size() ? ca : cb;
  const auto& l = ca.size() <= cb.size() ? cb : ca;
  return std::equal(s.begin(), s.end(), l.begin()) || std::equal(s.begin(), s.end(), l.end() - s.size());
}

std::string join_capped_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < 12; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > 12) out += fmt::format(", and {} more", items.size() - 12);
  return out;
}

std::string normalize_deliverable_path(std::string_view text) {
  std::string_view t = text::trim(text);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!t.empty() && quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && quote(t.back())) t.remove_suffix(1);
  std::string s(t);
  std::ranges::replace(s, '\\', '/');
  s = text::ascii_lower(s);
  const bool absolute = s.starts_with('/');
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string::npos) slash = s.size();
    const std::string part(text::trim(std::string_view(s).substr(start, slash - start)));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else
        kept.push_back("..");
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  if (absolute && !out.empty()) out = "/" + out;
  return out;
}

std::optional<std::string> declaration_breach(const DelegatedChildSpec& child,
                                              const std::vector<std::string>& changed_in) {
  std::vector<std::string> changed;
  for (const auto& c : changed_in) {
    std::string t(text::trim(c));
    if (!t.empty()) changed.push_back(std::move(t));
  }
  if (changed.empty()) return std::nullopt;
  if (!child.writes)
    return fmt::format(
        "DECLARATION BREACH: child `{}` was dispatched READ-ONLY (declared no deliverables, so it shared the "
        "lead's "
        "working directory instead of getting its own worktree) but it changed {} file(s): {}. These writes "
        "were "
        "NOT isolated and NOT reverted — they landed in the shared tree. Inspect those paths before trusting "
        "this "
        "run, and do not assume any sibling's view of them is intact.",
        child.id, changed.size(), join_capped_list(changed));
  if (child.deliverables.empty()) return std::nullopt;
  std::vector<std::string> declared;
  for (const auto& d : child.deliverables)
    if (auto n = normalize_deliverable_path(d); !n.empty()) declared.push_back(std::move(n));
  std::vector<std::string> undeclared;
  for (const auto& path : changed) {
    const std::string n = normalize_deliverable_path(path);
    if (n.empty()) continue;
    if (std::ranges::any_of(declared, [&](const std::string& d) { return paths_overlap(n, d); })) continue;
    if (std::ranges::find(undeclared, path) == undeclared.end()) undeclared.push_back(path);
  }
  if (undeclared.empty()) return std::nullopt;
  return fmt::format(
      "DECLARATION BREACH: child `{}` changed {} file(s) it never declared: {}. It declared: {}. Nothing was "
      "reverted — the changes are real and they are in this child's own worktree. But the "
      "disjoint-deliverables "
      "gate only checked the DECLARATION, so a sibling may have changed the same undeclared path in its "
      "worktree "
      "and neither collision will show up as a git conflict. Diff these paths against the other children "
      "before "
      "treating any of this as merged.",
      child.id, undeclared.size(), join_capped_list(undeclared), join_capped_list(child.deliverables));
}

DelegatedChildResult child_failure_result(const std::string& id, const std::string& role,
                                          std::exception_ptr error) {
  std::string what = "unknown error";
  bool cancelled = false;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    what = e.what();
    cancelled = e.code() == asio::error::operation_aborted;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return {id, role, "error",
          cancelled ? fmt::format("Delegated child `{}` was cancelled: {}", id, what)
                    : fmt::format("Delegated child `{}` panicked: {}", id, what)};
}

asio::awaitable<std::vector<DelegatedChildResult>> run_delegated_children(
    server::AppState& state, std::shared_ptr<RunContext> parent, std::vector<DelegatedChildSpec> children,
    DelegationInputs inputs) {
  std::vector<DelegatedChildResult> results;
  if (parent->is_cancelled()) {
    for (const auto& child : children) results.push_back(not_dispatched(child));
    co_return results;
  }
  OperatorRuns& runs = operator_runs(state);
  const Env& env = operator_env(state);
  // The caps count per run, however many tool calls of it delegate.
  const RunContext& owner = owning_run(*parent);
  std::vector<AdmittedChild> admitted;
  for (auto& spec : children) {
    spec.task = std::string(text::trim(spec.task));
    if (spec.task.empty()) {
      results.push_back({spec.id, spec.role, "error", "REFUSED: delegated child requires a non-empty task."});
      continue;
    }
    auto admission = runs.delegations.check(owner.run_id, owner.depth, env);
    if (auto* refusal = std::get_if<std::string>(&admission)) {
      results.push_back({spec.id, spec.role, "error", *refusal});
      continue;
    }
    const bool shares_folder =
        !spec.writes && inputs.working_folder && !text::trim(*inputs.working_folder).empty();
    AdmittedChild child = admit_child(parent, std::move(spec));
    if (shares_folder) child.shared_folder = std::string(text::trim(*inputs.working_folder));
    admitted.push_back(std::move(child));
  }
  if (admitted.empty()) co_return results;
  const size_t k = std::min(admitted.size(), std::max<size_t>(inputs.at_a_time, 1));
  emit_operator_event(parent.get(),
                      {{"type", "op_thinking"},
                       {"label", fmt::format("Splitting this into {} parallel piece(s), {} at a time.",
                                             admitted.size(), k)}});
  if (!inputs.conversation_id && parent->conversation_id > 0)
    inputs.conversation_id = parent->conversation_id;

  const auto executor = co_await asio::this_coro::executor;
  for (size_t begin = 0; begin < admitted.size(); begin += k) {
    const size_t end = std::min(admitted.size(), begin + k);
    auto batch = std::make_shared<std::vector<std::optional<DelegatedChildResult>>>(end - begin);
    auto left = std::make_shared<std::atomic<size_t>>(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const AdmittedChild& child = admitted[i];
      asio::co_spawn(executor, run_delegated_child(state, parent, child, inputs),
                     [batch, left, slot = i - begin, id = child.spec.id, role = child.spec.role](
                         std::exception_ptr error, DelegatedChildResult result) {
                       if (error) {
                         result = child_failure_result(id, role, error);
                         log::err("[Operator] " + result.report);
                       }
                       (*batch)[slot] = std::move(result);
                       left->fetch_sub(1);
                     });
    }
    // The batch ends when every child of it has ended.
    while (left->load() > 0) co_await pause_for(std::chrono::milliseconds(20));
    for (auto& r : *batch) results.push_back(std::move(*r));
  }
  co_return results;
}

std::string build_branch_synthesis_prompt(std::string_view goal,
                                          const std::vector<DelegatedChildResult>& results) {
  std::string prompt =
      "Synthesize these workflow branch results into one deterministic final answer.\nGoal: " +
      std::string(goal) +
      "\n\nRules:\n- Preserve disagreements, failures, and uncertainty.\n- Do not claim failed "
      "branches succeeded.\n- Prefer concrete next actions over vague summaries.\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    prompt += fmt::format("\n--- Branch {}: {} ({}, status: {}) ---\n{}\n", i + 1, r.id, r.role, r.status,
                          r.report);
  }
  return prompt;
}

asio::awaitable<std::variant<SubOperatorOutcome, std::string>> run_sub_operator(
    server::AppState& state, std::shared_ptr<RunContext> parent, std::string task, DelegationInputs inputs) {
  task = std::string(text::trim(task));
  if (task.empty()) co_return std::string("REFUSED: delegate_sub_operator requires a non-empty task.");
  const RunContext& owner = owning_run(*parent);
  auto admission = operator_runs(state).delegations.check(owner.run_id, owner.depth, operator_env(state));
  if (auto* refusal = std::get_if<std::string>(&admission)) co_return *refusal;
  AdmittedChild child =
      admit_child(parent, DelegatedChildSpec{.id = "sub-operator", .task = std::move(task)});
  if (inputs.working_folder && !text::trim(*inputs.working_folder).empty())
    child.shared_folder = std::string(text::trim(*inputs.working_folder));
  if (!inputs.conversation_id && parent->conversation_id > 0)
    inputs.conversation_id = parent->conversation_id;
  boost::asio::awaitable<OperatorResult> running =
      run_child_operator(state, parent, child, inputs, std::nullopt);
  SubOperatorOutcome outcome{.slot = std::get<uint64_t>(admission), .depth = child.depth};
  outcome.result = co_await std::move(running);
  co_return outcome;
}

std::string sub_operator_result_line(const SubOperatorOutcome& outcome) {
  const std::string summary = text::collapse_white_space(outcome.result.summary);
  std::string cut = text::utf8_prefix_chars(summary, 1200);
  if (cut.size() < summary.size()) cut += "...";
  return fmt::format(
      "sub_operator_result slot={} depth={} status={} iterations={} files_changed=[{}] summary={}",
      outcome.slot, outcome.depth, outcome.result.status, outcome.result.iterations,
      changed_files_text(outcome.result.files_changed), cut);
}

}  // namespace sivo::operator_
