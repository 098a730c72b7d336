#include "chat/decide/web_search_judge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "sivo_chat_decide_embedded.h"

namespace sivo::chat {

using nlohmann::json;

std::string_view web_need_name(WebNeed need) {
  switch (need) {
    case WebNeed::search:
      return "search";
    case WebNeed::no_search:
      return "no_search";
    case WebNeed::undecided:
      return "undecided";
  }
  return "undecided";
}

const json& web_need_schema() {
  static const json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::array({"answer_from_memory", "can_state_it", "could_have_changed"})},
      {"properties",
       {{"answer_from_memory", {{"type", "string"}}},
        {"can_state_it", {{"type", "boolean"}}},
        {"could_have_changed", {{"type", "boolean"}}}}}};
  return schema;
}

std::string_view web_need_prompt() { return decide_resources::web_need_prompt_txt(); }

WebNeed read_web_need(std::string_view answer) {
  auto parsed = parse_json(answer);
  if (!parsed || !parsed->is_object()) return WebNeed::undecided;
  auto can = parsed->find("can_state_it");
  auto changed = parsed->find("could_have_changed");
  if (can == parsed->end() || !can->is_boolean() || changed == parsed->end() || !changed->is_boolean())
    return WebNeed::undecided;
  if (can->get<bool>()) return changed->get<bool>() ? WebNeed::search : WebNeed::no_search;
  auto own = parsed->find("answer_from_memory");
  if (own != parsed->end() && own->is_string()) {
    log::out(fmt::format("[Route] he could not state it himself (\"{}\") - going to the web",
                         text::utf8_prefix_chars(text::trim(own->get<std::string>()), 120)));
  }
  return WebNeed::search;
}

boost::asio::awaitable<WebNeed> judge_web_search_need(const DecisionLanes& lanes, std::string_view question,
                                                      std::string_view already_have, uint16_t port) {
  json messages = json::array(
      {{{"role", "system"}, {"content", std::string(web_need_prompt())}},
       {{"role", "user"},
        {"content", fmt::format("You already have: {}\n\nThe user asks: {}", already_have, question)}}});
  auto call = ask_lane_for_decision(lanes, web_need_schema(), std::move(messages), 180, port);
  Result<std::string> answer = co_await std::move(call);
  if (!answer) co_return WebNeed::undecided;
  co_return read_web_need(*answer);
}

}  // namespace sivo::chat
