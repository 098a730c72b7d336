#include "operator/run/starter_breakdown.h"

#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "providers/json_repair.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kStarterPrompt =
    "You are an operator agent that is about to start a task. Before doing anything, tell the user your "
    "approach "
    "the way a capable engineer explains what they will do before starting. Reply with ONLY a JSON object of "
    "the "
    "form {\"understood\": \"...\", \"plan\": [\"...\", \"...\"]}. \"understood\" is one or two sentences "
    "restating, in your own words, what the user is asking for. \"plan\" is 2 to 6 short concrete steps you "
    "intend "
    "to take, each a brief phrase. Add \"expected_features\": for a NEW thing to build (a game, page, app, "
    "tool), up "
    "to 8 short phrases naming the controls or behaviours a person would expect it to have even though they "
    "did "
    "not list them (for example start/stop, reset, a score or counter). The FIRST entry must be the direct "
    "way a "
    "person acts on the main surface, because that is what makes it usable at all (a cellular automaton: "
    "click a "
    "cell to toggle it; a board game: move a piece by clicking or dragging; a drawing tool: draw on the "
    "canvas; a "
    "form: submit it). An empty list for a change to existing code, a file task or a question. Add "
    "\"pages\": ONLY "
    "when what they asked for is a site of several separate pages, the file names you will write for it (for "
    "example [\"index.html\", \"about.html\", \"contact.html\"]); an empty list for one page, and for "
    "everything "
    "that is not a website. File names are not translated - write them in ASCII whatever language the task "
    "is in. "
    "Write everything else in the SAME LANGUAGE as the task. Output no text outside the JSON object.";

std::vector<std::string> read_list(const json& value, size_t max_entries, size_t max_chars, bool drop_stops) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (out.size() >= max_entries) break;
    if (!entry.is_string()) continue;
    std::string text(text::trim(entry.get<std::string>()));
    if (drop_stops)
      while (text.ends_with('.')) text.pop_back();
    text = text::utf8_prefix_chars(text, max_chars);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

std::optional<StarterBreakdown> read_starter_breakdown(std::string_view content) {
  std::optional<json> value = providers::repair_model_json(content);
  if (!value || !value->is_object()) return std::nullopt;
  StarterBreakdown b;
  if ((*value).contains("understood") && (*value)["understood"].is_string())
    b.understood = text::utf8_prefix_chars(text::trim((*value)["understood"].get<std::string>()), 600);
  b.plan = read_list(value->value("plan", json()), 8, 200, false);
  b.expected_features = read_list(value->value("expected_features", json()), 8, 80, true);
  b.pages = read_list(value->value("pages", json()), 24, 120, false);
  if (b.understood.empty() && b.plan.empty()) return std::nullopt;
  return b;
}

json starter_breakdown_body(const std::string& model, std::string_view starter_text) {
  // A key the person typed stays out of the model's view.
  const std::string task =
      text::utf8_prefix_chars(redact::mask_secrets_in_text(text::trim(starter_text)), 4000);
  return {{"model", model},
          {"messages", json::array({{{"role", "system"}, {"content", std::string(kStarterPrompt)}},
                                    {{"role", "user"}, {"content", "Task:\n" + task}}})},
          {"stream", false},
          {"think", false},
          {"tools", json::array()},
          {"tool_choice", "none"},
          {"options", {{"temperature", 0.3}, {"num_predict", 400}}}};
}

std::string starter_request_key(std::string_view core_request) {
  return text::ascii_lower(text::trim(core_request));
}

boost::asio::awaitable<std::optional<StarterBreakdown>> run_starter_breakdown(
    StarterInputs in, StarterPorts& ports) {
  if (text::trim(in.starter_text).empty()) co_return std::nullopt;
  json body = starter_breakdown_body(in.model, in.starter_text);
  Result<json> reply = co_await ports.call_model(std::move(body));
  if (!reply) co_return std::nullopt;
  std::string content;
  for (const char* pointer : {"/message/content", "/choices/0/message/content"}) {
    const json::json_pointer p(pointer);
    if (reply->contains(p) && (*reply)[p].is_string()) {
      content = (*reply)[p].get<std::string>();
      break;
    }
  }
  std::optional<StarterBreakdown> b = read_starter_breakdown(content);
  if (!b) co_return std::nullopt;
  ports.emit({{"type", "op_starter_breakdown"},
          {"understood", b->understood},
          {"plan", b->plan},
          {"expected_features", b->expected_features},
          {"pages", b->pages},
          {"brief", redact::mask_secrets_in_text(in.starter_text)}});
  if (in.makes_deliverable && in.stores != nullptr) {
    if (!b->expected_features.empty())
      log::out("[Operator] expected features: " + join_texts(b->expected_features, ", "));
    if (!b->pages.empty())
      log::out("[Operator] pages this run says it will write: " + join_texts(b->pages, ", "));
    in.stores->update(in.account_id, starter_request_key(in.core_request), [&b](StarterLists& lists) {
      if (!b->expected_features.empty()) lists.expected_features = b->expected_features;
      if (!b->plan.empty()) lists.plan = b->plan;
      if (!b->pages.empty()) lists.pages = b->pages;
    });
  }
  co_return b;
}

}  // namespace sivo::operator_
