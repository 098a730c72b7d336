#include "operator/run/fan_out.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/run/bounded_decision.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr size_t kGoalChars = 2000;
constexpr uint32_t kDecisionTokens = 400;

std::optional<uint64_t> positive_count(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::string trimmed(const json& value) {
  return std::string(text::trim(value.get_ref<const std::string&>()));
}

// One child of the answer, or none when it does not read.
std::optional<FanOutChild> read_child(const json& item) {
  if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("task") ||
      !item["task"].is_string())
    return std::nullopt;
  FanOutChild child{.id = trimmed(item["id"]), .task = trimmed(item["task"])};
  if (item.contains("deliverables") && !item["deliverables"].is_null()) {
    const json& d = item["deliverables"];
    if (d.is_string()) {
      child.deliverables.push_back(d.get<std::string>());
    } else if (d.is_array()) {
      for (const auto& path : d) {
        if (!path.is_string()) return std::nullopt;
        child.deliverables.push_back(path.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  if (item.contains("writes") && !item["writes"].is_null()) {
    if (!item["writes"].is_boolean()) return std::nullopt;
    child.writes = item["writes"].get<bool>();
  } else {
    child.writes = !child.deliverables.empty();
  }
  return child;
}

std::string last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file name worth looking for on its own: a "." with text on both sides, at least 4 bytes.
bool is_file_name(std::string_view name) {
  const size_t dot = name.find('.', 1);
  return name.size() >= 4 && dot != std::string_view::npos && dot + 1 < name.size();
}

// Why the children are no safe fan-out, or none when they are one.
std::optional<std::string> refusal_of(bool parallel, const std::string& reason,
                                      const std::vector<FanOutChild>& children) {
  if (!parallel) return "model says one job: " + text::utf8_prefix_chars(reason, 160);
  if (children.size() < 2)
    return fmt::format("{} child/children is not a fan-out (a single child is pure overhead)",
                       children.size());
  if (children.size() > kFanOutMaxChildren)
    return fmt::format("{} children exceeds the {} allowed", children.size(), kFanOutMaxChildren);
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> paths(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    const FanOutChild& child = children[i];
    const std::string id = text::ascii_lower(child.id);
    if (id.empty()) return std::string("a child has an empty id");
    if (std::ranges::find(ids, id) != ids.end()) return "duplicate child id " + id;
    ids.push_back(id);
    if (text::trim(child.task).size() < 4)
      return fmt::format("child {} has an empty or unusably short task", id);
    for (const auto& d : child.deliverables) {
      std::string n = normalize_deliverable_path(d);
      if (n.empty()) return fmt::format("child {} lists an empty deliverable path", id);
      if (std::ranges::find(paths[i], n) == paths[i].end()) paths[i].push_back(std::move(n));
    }
    if (!child.writes && !paths[i].empty())
      return fmt::format("child {} says it writes nothing yet names {} deliverable(s)", id, paths[i].size());
    if (child.writes && paths[i].empty())
      return fmt::format("child {} says it writes but names no deliverable, so nothing can be checked", id);
  }
  for (size_t a = 0; a < children.size(); ++a)
    for (size_t b = a + 1; b < children.size(); ++b)
      for (const auto& pa : paths[a])
        for (const auto& pb : paths[b])
          if (paths_overlap(pa, pb))
            return fmt::format("children {} and {} both target {}/{} - not disjoint", children[a].id,
                               children[b].id, pa, pb);
  for (size_t a = 0; a < children.size(); ++a) {
    std::string task = text::ascii_lower(children[a].task);
    std::ranges::replace(task, '\\', '/');
    for (size_t b = 0; b < children.size(); ++b) {
      if (a == b) continue;
      for (const auto& path : paths[b]) {
        const std::string name = last_component(path);
        if (mentions_as_word(task, path) || (is_file_name(name) && mentions_as_word(task, name)))
          return fmt::format("child {} names {}, which child {} produces - that is a sequence, not a fan-out",
                             children[a].id, path, children[b].id);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

uint32_t operator_worker_slots_from(uint32_t chat_slots, bool operator_online,
                                    const std::optional<std::string>& operator_lanes) {
  const uint32_t chat = chat_slots;
  const std::optional<uint64_t> lanes = operator_lanes ? positive_count(*operator_lanes) : std::nullopt;
  if (!lanes) return operator_online ? 3 : chat;
  const uint64_t ceiling = operator_online ? std::max<uint64_t>(chat, 3) : chat;
  return static_cast<uint32_t>(std::min<uint64_t>(*lanes, ceiling));
}

std::chrono::milliseconds fan_out_window(const Env& env) {
  return env::milliseconds(env, "SIVO_FAN_OUT_WINDOW_MS");
}

asio::awaitable<uint32_t> current_worker_slots(std::shared_ptr<OperatorServices> services) {
  if (!services || !services->models) co_return 1;
  auto count = [services] { return services->models->worker_slots(services->node); };
  auto counting = run_blocking_work(services->node, std::move(count));
  co_return co_await std::move(counting);
}

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool mentions_as_word(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (size_t p = text.find(name); p != std::string_view::npos; p = text.find(name, p + 1)) {
    const size_t e = p + name.size();
    const bool left =
        p == 0 || (!is_word_char(static_cast<unsigned char>(text[p - 1])) && text[p - 1] != '.');
    const bool right = e == text.size() || !is_word_char(static_cast<unsigned char>(text[e]));
    if (left && right) return true;
  }
  return false;
}

json fan_out_schema() {
  const json child = {{"type", "object"},
                      {"additionalProperties", false},
                      {"required", {"id", "task", "deliverables", "writes"}},
                      {"properties",
                       {{"id", {{"type", "string"}}},
                        {"task", {{"type", "string"}}},
                        {"deliverables", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                        {"writes", {{"type", "boolean"}}}}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"parallel", "children", "reason"}},
          {"properties",
           {{"parallel", {{"type", "boolean"}}},
            {"reason", {{"type", "string"}}},
            {"children", {{"type", "array"}, {"maxItems", kFanOutMaxChildren}, {"items", child}}}}}};
}

json fan_out_messages(std::string_view goal) {
  const std::string system =
      "You decide whether one goal should be worked on by several workers AT THE SAME TIME. Parallel is "
      "only correct when the pieces are independent: each worker touches its own files, and no worker needs "
      "another worker's output to start. A piece that must wait for another piece, or two pieces that edit "
      "the same file, mean not parallel. Answer with parallel=false whenever you are unsure, when the goal "
      "is small, or when the pieces share files. false is the safe answer and costs nothing.\n"
      "When you split, give each child a self-contained task written as if the other children did not "
      "exist, and list in deliverables the exact file paths it will create or change, relative to the "
      "project root. A child that only reads, measures or investigates lists no deliverables and sets "
      "writes=false. Never mention another child's files in a child's task.";
  const std::string user = "The goal is:\n" + std::string(goal) + "\n\nAt most " +
                           std::to_string(kFanOutMaxChildren) +
                           " children. Should this be worked on in parallel?";
  return json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
}

std::variant<std::vector<FanOutChild>, std::string> read_fan_out_decision(std::string_view answer) {
  const std::string_view whole = text::trim(answer);
  const json parsed = parse_json_or_discarded(whole);
  const std::string unparsed =
      fmt::format("[FanOut] unparsed answer ({}) - running as one job", text::utf8_prefix_chars(whole, 160));
  if (!parsed.is_object() || !parsed.contains("parallel") || !parsed["parallel"].is_boolean())
    return unparsed;
  const bool parallel = parsed["parallel"].get<bool>();
  const std::string reason =
      parsed.contains("reason") && parsed["reason"].is_string() ? trimmed(parsed["reason"]) : std::string();
  std::vector<FanOutChild> children;
  if (parsed.contains("children")) {
    if (!parsed["children"].is_array()) return unparsed;
    for (const auto& item : parsed["children"]) {
      std::optional<FanOutChild> child = read_child(item);
      if (!child) return unparsed;
      children.push_back(std::move(*child));
    }
  } else if (parallel) {
    return unparsed;
  }
  if (const std::optional<std::string> refused = refusal_of(parallel, reason, children))
    return fmt::format("[FanOut] refused ({}) - running as one job", *refused);
  return children;
}

asio::awaitable<std::vector<FanOutChild>> decide_fan_out(const OperatorServices& services,
                                                         std::string core_request, uint16_t port) {
  const std::string goal = text::utf8_prefix_chars(text::trim(core_request), kGoalChars);
  if (goal.empty()) co_return std::vector<FanOutChild>{};
  if (!services.decisions) {
    log::out("[FanOut] lane failed (no decision lane is installed) - running as one job");
    co_return std::vector<FanOutChild>{};
  }
  const Env& env = services.environment();
  const std::chrono::milliseconds window = fan_out_window(env);
  LaneDecisionAsk ask{.schema = fan_out_schema(),
                      .messages = fan_out_messages(goal),
                      .max_tokens = kDecisionTokens,
                      .port = port};
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  asio::awaitable<Result<std::string>> asking = ask_decision_within(services, std::move(ask), window);
  const Result<std::string> answer = co_await std::move(asking);
  if (!answer) {
    const std::string& why = answer.error().message;
    if (why.find("timed out") != std::string::npos || why.find("time limit") != std::string::npos)
      log::out(fmt::format("[FanOut] timed out after {}ms - running as one job", window.count()));
    else
      log::out(fmt::format("[FanOut] lane failed ({}) - running as one job", why));
    co_return std::vector<FanOutChild>{};
  }
  auto decision = read_fan_out_decision(*answer);
  if (auto* line = std::get_if<std::string>(&decision)) {
    log::out(*line);
    co_return std::vector<FanOutChild>{};
  }
  std::vector<FanOutChild> children = std::get<std::vector<FanOutChild>>(std::move(decision));
  std::string listed;
  for (const auto& child : children) {
    std::string files;
    for (const auto& d : child.deliverables) files += (files.empty() ? "" : ",") + d;
    listed += (listed.empty() ? "" : " | ") + child.id + "[" + files + "]";
  }
  log::out(fmt::format("[FanOut] splitting into {} children: {}", children.size(), listed));
  co_return children;
}

asio::awaitable<std::string> run_fan_out_children(server::AppState& state, std::shared_ptr<RunContext> run,
                                                  std::vector<FanOutChild> children, uint32_t slots,
                                                  DelegationInputs inputs) {
  std::vector<DelegatedChildSpec> specs;
  for (auto& child : children)
    specs.push_back({.id = child.id,
                     .role = child.writes ? "builder" : "researcher",
                     .task = std::move(child.task),
                     .deliverables = std::move(child.deliverables),
                     .writes = child.writes});
  emit_operator_event(
      run->events.get(),
      {{"type", "op_thinking"},
       {"label", fmt::format("Splitting this into {} checks that run at once", specs.size())}});
  inputs.at_a_time = slots;
  asio::awaitable<std::vector<DelegatedChildResult>> running =
      run_delegated_children(state, run, std::move(specs), std::move(inputs));
  const std::vector<DelegatedChildResult> results = co_await std::move(running);
  const size_t failed = static_cast<size_t>(
      std::ranges::count_if(results, [](const DelegatedChildResult& r) { return r.status == "error"; }));
  log::out(fmt::format("[FanOut] {} children finished, {} failed", results.size(), failed));
  std::string findings = build_branch_synthesis_prompt(run->core_request, results);
  if (failed > 0)
    findings += fmt::format("\n\n{} of {} checks failed and their part is NOT done.", failed, results.size());
  co_return findings;
}

}  // namespace sivo::operator_
