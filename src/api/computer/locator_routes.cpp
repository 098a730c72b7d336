#include "api/computer/locator_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "adaptive_locator/node_locators.h"
#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_rows.h"
#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::computer {
namespace {

namespace al = sivo::adaptive_locator;
using boost::asio::awaitable;
using nlohmann::json;
using server::AppState;

http::Response unreadable(const std::string& why) {
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + why);
}

// The body as a request record's JSON: refused with 415/400 as every JSON route, 422 when a field
// is given twice.
std::variant<json, http::Response> record_body(const http::Request& request) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  if (const auto twice = first_duplicate_key(request.body))
    return unreadable("duplicate field `" + *twice + "`");
  json body = std::get<json>(std::move(parsed));
  if (!body.is_object()) return unreadable("expected an object");
  return body;
}

http::Response missing_key() {
  return common::json_answer(400, json{{"error", "target_key is required"}, {"ok", false}});
}

// A record that names its target: the "target_key" text (possibly blank) and the fingerprint read.
struct Targeted {
  std::string target;
  al::SurfaceFingerprint fingerprint;
};

// The target of a record whose other required fields are `others_present`: refused with 422 and
// `missing` when a field is absent (or the key is not text), or with the fingerprint's reading.
std::variant<Targeted, http::Response> read_targeted(const json& j, bool others_present,
                                                     const std::string& missing) {
  const auto key = j.find("target_key");
  const auto f = j.find("fingerprint");
  if (key == j.end() || !key->is_string() || f == j.end() || !others_present) return unreadable(missing);
  auto fingerprint = al::read_fingerprint(*f);
  if (!fingerprint) return unreadable(fingerprint.error().message);
  return Targeted{key->get<std::string>(), std::move(*fingerprint)};
}

awaitable<http::Response> get_summary(http::Request&, AppState& state) {
  const auto store = al::node_locator_store(state);
  const al::StoreSnapshot s = store->snapshot();
  size_t records = 0;
  json keys = json::array();
  for (const auto& [key, list] : s.records) {
    records += list.size();
    if (keys.size() < 200) keys.push_back(key);
  }
  co_return common::json_answer(200, json{{"ok", true},
                                          {"path", store->path().string()},
                                          {"records", records},
                                          {"target_keys", keys},
                                          {"targets", s.records.size()},
                                          {"version", s.version}});
}

awaitable<http::Response> saved_answer(AppState& state, const std::shared_ptr<al::LocatorStore>& store,
                                       const std::string& key) {
  const auto saved = co_await server::run_blocking_work(state, [&] { return store->save(); });
  if (!saved) co_return common::json_answer(500, json{{"error", saved.error().message}, {"ok", false}});
  co_return common::json_answer(200, json{{"ok", true}, {"target_key", key}});
}

awaitable<http::Response> post_learn(http::Request& request, AppState& state) {
  auto body = record_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json& j = std::get<json>(body);
  const auto f = j.find("fingerprint");
  const auto o = j.find("observation");
  if (f == j.end() || o == j.end()) co_return unreadable("missing field `fingerprint` or `observation`");
  auto fingerprint = al::read_fingerprint(*f);
  if (!fingerprint) co_return unreadable(fingerprint.error().message);
  auto observation = al::read_observation(*o);
  if (!observation) co_return unreadable(observation.error().message);
  const std::string key = observation->target_key;
  if (text::trim(key).empty()) co_return missing_key();
  const auto store = al::node_locator_store(state);
  store->learn(*fingerprint, std::move(*observation));
  co_return co_await saved_answer(state, store, key);
}

awaitable<http::Response> post_failure(http::Request& request, AppState& state) {
  auto body = record_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json& j = std::get<json>(body);
  auto targeted = read_targeted(j, true, "missing field `target_key` or `fingerprint`");
  if (auto* refusal = std::get_if<http::Response>(&targeted)) co_return std::move(*refusal);
  const Targeted& named = std::get<Targeted>(targeted);
  const std::string& target = named.target;
  std::optional<std::string> selector;
  if (const auto s = j.find("failed_selector"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) co_return unreadable("`failed_selector` must be text");
    selector = s->get<std::string>();
  }
  if (text::trim(target).empty()) co_return missing_key();
  const auto store = al::node_locator_store(state);
  store->record_failure(target, named.fingerprint, selector);
  co_return co_await saved_answer(state, store, target);
}

awaitable<http::Response> post_repair(http::Request& request, AppState& state) {
  auto body = record_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json& j = std::get<json>(body);
  const auto c = j.find("candidates");
  const bool listed = c != j.end() && c->is_array();
  auto targeted = read_targeted(j, listed, "missing field `target_key`, `fingerprint` or `candidates`");
  if (auto* refusal = std::get_if<http::Response>(&targeted)) co_return std::move(*refusal);
  const Targeted& named = std::get<Targeted>(targeted);
  const std::string& target = named.target;
  std::vector<al::AdaptiveLocatorCandidate> candidates;
  for (const auto& one : *c) {
    auto candidate = al::read_candidate(one);
    if (!candidate) co_return unreadable(candidate.error().message);
    candidates.push_back(std::move(*candidate));
  }
  if (text::trim(target).empty()) co_return missing_key();
  const auto match = al::node_locator_store(state)->match(target, named.fingerprint, candidates);
  co_return common::json_answer(200, json{{"match", match ? al::to_json(*match) : json(nullptr)},
                                          {"ok", match.has_value()},
                                          {"target_key", target}});
}

}  // namespace

server::RouteTable locator_routes() {
  using server::RouteAccess;
  const common::PlainRow rows[] = {
      {"GET", "/api/adaptive-locators", get_summary},
      {"POST", "/api/adaptive-locators/learn", post_learn},
      {"POST", "/api/adaptive-locators/failure", post_failure},
      {"POST", "/api/adaptive-locators/repair", post_repair},
  };
  return common::rows_with_access(RouteAccess::owner, rows);
}

}  // namespace sivo::api::computer
