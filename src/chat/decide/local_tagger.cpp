#include "chat/decide/local_tagger.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/json.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::vector<std::string> key_names(const json& reply, const char* member) {
  std::vector<std::string> names;
  auto it = reply.find(member);
  if (it == reply.end() || !it->is_object()) return names;
  for (auto entry = it->begin(); entry != it->end(); ++entry) names.push_back(entry.key());
  return names;
}

}  // namespace

bool is_prethink_tagger_enabled(const Env& env) { return env::on(env, "SIVO_PRETHINK_TAGGER"); }

std::optional<LocalTurnTags> read_local_turn_tags(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LocalTurnTags tags;
  auto thought = parsed->find("needs_thought");
  tags.needs_thought = thought != parsed->end() && thought->is_boolean() && thought->get<bool>();
  tags.gating = key_names(*parsed, "gating");
  tags.advisory_class_a = key_names(*parsed, "advisory_class_a");
  return tags;
}

asio::awaitable<std::optional<LocalTurnTags>> classify_turn_locally(const LocalReach& reach, uint16_t port,
                                                                    std::string text, const Env& env) {
  const std::chrono::milliseconds wait = env::milliseconds(env, "SIVO_TAGGER_WAIT_MS");
  HttpRequest post = json_post(reach.base_url(port) + "/classify", dump_json(json{{"text", text}}),
                               std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait)));
  post.total_timeout = wait;
  post.connect_timeout = wait;
  auto fetch = fetch_awaitable(reach.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
  co_return read_local_turn_tags(response->body);
}

}  // namespace sivo::chat
