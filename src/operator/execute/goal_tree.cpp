#include "operator/execute/goal_tree.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/env_table.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/database.h"
#include "db/statement.h"
#include "lanes/engine_body.h"
#include "operator/run/build_support.h"
#include "operator/text/tool_call_paths.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_::execute {

namespace {

using nlohmann::json;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string short_id(std::string_view prefix) {
  return std::string(prefix) + server::auth::uuid_v4().substr(0, 8);
}

int64_t count(db::Database& db, const char* sql, std::string_view hash) {
  auto writer = db.lock_database_connection();
  auto stmt = db::Statement::prepare_cached(writer, sql);
  if (!stmt) return 0;
  stmt->bind_in_order(hash);
  if (auto row = stmt->step(); row && *row) return stmt->column_int64(0);
  return 0;
}

}  // namespace

std::pair<int64_t, int64_t> count_goal_tasks(db::Database& db, std::string_view raw_hash) {
  const std::string_view hash = text::trim(raw_hash);
  if (hash.empty()) return {0, 0};
  const int64_t total = count(db, "SELECT COUNT(*) FROM goal_nodes WHERE task_hash=?1 AND kind='task'", hash);
  const int64_t open = count(
      db,
      "SELECT COUNT(*) FROM goal_nodes WHERE task_hash=?1 AND kind='task' AND status IN ('open','blocked')",
      hash);
  return {open, total};
}

std::optional<ManagerPlan> read_manager_plan(std::string_view reply_text) {
  const size_t first = reply_text.find('{');
  const size_t last = reply_text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return std::nullopt;
  auto parsed = parse_json(text::trim(reply_text.substr(first, last - first + 1)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ManagerPlan plan;
  plan.objective = trimmed_text_member(*parsed, "objective");
  if (const auto it = parsed->find("subgoals"); it != parsed->end() && it->is_array()) {
    for (size_t i = 0; i < it->size() && i < 6; ++i) {
      const json& s = (*it)[i];
      if (!s.is_object()) continue;
      Subgoal goal{trimmed_text_member(s, "title"), {}};
      if (goal.title.empty()) continue;
      // The first key present gives the condition; one that holds no text gives an empty one.
      for (const char* key : {"success_condition", "success", "check"}) {
        if (s.contains(key)) {
          goal.success = trimmed_text_member(s, key);
          break;
        }
      }
      plan.subgoals.push_back(std::move(goal));
    }
  }
  if (plan.objective.empty() && plan.subgoals.empty()) return std::nullopt;
  return plan;
}

boost::asio::awaitable<void> build_goal_tree(
    db::Database& db, std::string raw_hash, std::string request, std::string model, const RequestRead& read,
    const Env& env, PhaseModel& model_call) {
  const std::string hash(text::trim(raw_hash));
  if (hash.empty()) co_return;
  // The root is stored: a key the request carries is kept masked, also in the root the manager's
  // plan puts in its place.
  const std::string stored_request = redact::mask_secrets_in_text(request);
  ensure_goal_root(db, hash, stored_request);
  if (!env::on(env, "SIVO_MANAGER_GOAL_TREE")) co_return;
  if (read.how_much == "small") co_return;
  if (count_goal_tasks(db, hash).second != 0) co_return;
  if (!model_call.has_call_model()) co_return;
  const std::string prompt =
      "You are a senior engineer PLANNING a task before doing it. Break it into a short, ordered plan where "
      "every "
      "subgoal has an OBSERVABLE success condition (a specific test, command, file, or behavior that proves "
      "it is "
      "done).\n\nTASK:\n" +
      request +
      "\n\nReturn ONLY minified JSON, no prose:\n"
      "{\"objective\":\"one sentence\",\"subgoals\":[{\"title\":\"concrete "
      "step\",\"success_condition\":\"observable "
      "check\"}]}\n3 to 6 subgoals. Each success_condition must be checkable, not vague.";
  json body = lanes::engine_chat_body(
      {.model = model, .messages = json::array({{{"role", "user"}, {"content", prompt}}}), .max_tokens = 1400});
  body["_telemetry_phase"] = "manager_plan";
  Result<json> reply = co_await model_call.call_model(std::move(body));
  if (!reply) co_return;
  const json* content = reply->is_object() ? &*reply : nullptr;
  std::string reply_text;
  if (content && content->contains("message") && (*content)["message"].is_object()) {
    const json& m = (*content)["message"];
    if (m.contains("content") && m["content"].is_string()) reply_text = m["content"].get<std::string>();
  }
  const auto plan = read_manager_plan(reply_text);
  if (!plan) co_return;
  // One hold of the writer for the whole replacement: a reader sees the old tree or the new one.
  auto writer = db.lock_database_connection();
  const int64_t now = now_ms();
  if (auto del = db::Statement::prepare_cached(writer, "DELETE FROM goal_nodes WHERE task_hash=?1")) {
    del->bind_in_order(std::string_view(hash));
    (void)del->run();
  }
  const std::string root = short_id("obj-");
  std::string title = plan->objective.empty() ? text::utf8_prefix_chars(stored_request, 200) : plan->objective;
  title = text::utf8_prefix_chars(text::trim(title), 400);
  auto insert_root = db::Statement::prepare_cached(
      writer,
      "INSERT INTO goal_nodes (id, task_hash, parent_id, kind, title, status, priority, objective, "
      "success_criteria, next_action, created_at, updated_at) VALUES (?1, ?2, NULL, 'objective', ?3, 'open', "
      "0, ?3, "
      "NULL, NULL, ?4, ?4)");
  if (!insert_root) co_return;
  insert_root->bind_in_order(std::string_view(root), std::string_view(hash), std::string_view(title), now);
  if (!insert_root->run()) co_return;
  for (size_t i = 0; i < plan->subgoals.size(); ++i) {
    const std::string sub_title = text::utf8_prefix_chars(text::trim(plan->subgoals[i].title), 240);
    if (sub_title.empty()) continue;
    const std::string success = text::utf8_prefix_chars(text::trim(plan->subgoals[i].success), 280);
    auto insert = db::Statement::prepare_cached(
        writer,
        "INSERT INTO goal_nodes (id, task_hash, parent_id, kind, title, status, priority, objective, "
        "success_criteria, next_action, created_at, updated_at) VALUES (?1, ?2, ?3, 'task', ?4, 'open', ?5, "
        "NULL, "
        "?6, NULL, ?7, ?7)");
    if (!insert) continue;
    const std::string id = short_id("sg-");
    insert->bind_in_order(std::string_view(id), std::string_view(hash), std::string_view(root),
                          std::string_view(sub_title), static_cast<int64_t>(i), std::string_view(success),
                          now);
    (void)insert->run();
  }
}

}  // namespace sivo::operator_::execute

namespace sivo::operator_::execute {

std::vector<OpenSubgoal> open_subgoals(db::Database& db, std::string_view raw_hash) {
  std::vector<OpenSubgoal> out;
  const std::string_view hash = text::trim(raw_hash);
  if (hash.empty()) return out;
  auto writer = db.lock_database_connection();
  auto stmt = db::Statement::prepare_cached(writer,
                                            "SELECT id, title, COALESCE(success_criteria,'') FROM goal_nodes "
                                            "WHERE task_hash=?1 AND kind='task' AND "
                                            "status IN ('open','blocked') ORDER BY priority, created_at");
  if (!stmt) return out;
  stmt->bind_in_order(hash);
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
  }
  return out;
}

std::vector<uint64_t> read_acceptance_verdict(std::string_view answer) {
  std::vector<uint64_t> out;
  const size_t first = answer.find('{');
  const size_t last = answer.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return out;
  auto parsed = parse_json(answer.substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return out;
  const auto it = parsed->find("satisfied");
  if (it == parsed->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_unsigned()) out.push_back(v.get<uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0)
      out.push_back(static_cast<uint64_t>(v.get<int64_t>()));
    if (v.is_string()) {
      const std::string_view s = text::trim(v.get_ref<const std::string&>());
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) out.push_back(n);
    }
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> review_acceptance(
    db::Database& db, AcceptanceInputs in,
    PhaseModel& model_call) {
  const auto open = open_subgoals(db, in.hash);
  if (open.empty() || !model_call.has_call_model()) co_return std::nullopt;
  std::string files = "{";
  for (size_t i = 0; i < in.written.size(); ++i) files += (i ? ", \"" : "\"") + in.written[i] + "\"";
  files += "}";
  const std::string evidence =
      "Files changed: " + files + "\nVerification: project verification passed\nSummary: " + in.summary;
  std::string list;
  for (size_t i = 0; i < open.size(); ++i)
    list +=
        (i ? "\n" : "") + std::to_string(i + 1) + ". " + open[i].title + " (check: " + open[i].check + ")";
  const std::string prompt = "You are the ACCEPTANCE reviewer. Task: " + in.request +
                             "\n\nOPEN subgoals (with their success checks):\n" + list +
                             "\n\nEVIDENCE of work done so far:\n" + evidence +
                             "\n\nFor EACH open subgoal, decide if the evidence genuinely satisfies its "
                             "success check. Be strict — no credit "
                             "without evidence. Return ONLY JSON: {\"satisfied\":[<subgoal numbers that ARE "
                             "met>],\"unmet\":[{\"n\":<number>,"
                             "\"why\":\"what's missing\"}]}";
  json body = lanes::engine_chat_body(
      {.model = in.model, .messages = json::array({json{{"role", "user"}, {"content", prompt}}}), .max_tokens = 900});
  body["_telemetry_phase"] = "manager_accept";
  Result<json> reply = co_await model_call.call_model(std::move(body));
  if (!reply) co_return std::nullopt;
  std::string answer;
  const json::json_pointer ptr("/message/content");
  if (reply->is_object() && reply->contains(ptr) && reply->at(ptr).is_string())
    answer = reply->at(ptr).get<std::string>();
  const auto satisfied = read_acceptance_verdict(answer);
  std::vector<std::string> unmet;
  for (size_t i = 0; i < open.size(); ++i) {
    if (std::ranges::find(satisfied, i + 1) == satisfied.end()) {
      unmet.push_back(open[i].title);
      continue;
    }
    // Closed by its own id: a title that merely contains another's would close that one too.
    const int64_t now = std::max<int64_t>(0, now_ms());
    auto writer = db.lock_database_connection();
    if (auto stmt = db::Statement::prepare_cached(
            writer,
            "UPDATE goal_nodes SET status=?1, updated_at=?2, closed_at=?3 WHERE task_hash=?4 AND kind='task' "
            "AND id=?5")) {
      stmt->bind_in_order(std::string_view("done"), now, now, std::string_view(in.hash),
                          std::string_view(open[i].id));
      (void)stmt->run();
    }
  }
  if (unmet.empty()) co_return std::nullopt;
  const auto [still_open, total] = count_goal_tasks(db, in.hash);
  std::string lines;
  for (size_t i = 0; i < unmet.size(); ++i)
    lines += (i ? "\n" : "") + ("  " + std::to_string(i + 1) + ". " + unmet[i]);
  co_return "NOT DONE — " + std::to_string(still_open) + "/" + std::to_string(total) +
      " planned subgoals are not yet satisfied by the evidence. Finish these before task_complete (do the "
      "work, then "
      "mark them met with evidence):\n" +
      lines;
}

}  // namespace sivo::operator_::execute
