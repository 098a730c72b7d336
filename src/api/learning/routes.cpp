#include "api/learning/routes.h"

#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/log.h"
#include "db/settings_store.h"
#include "learning/helper_trials.h"

namespace sivo::api::learning {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Deps = LearningDeps;

using common::json_answer;

http::Response refusal(const std::string& error) {
  return json_answer(json{{"error", error}, {"ok", false}});
}

uint64_t now_unix(const Deps& deps) {
  return static_cast<uint64_t>(std::max<int64_t>(unix_seconds(deps.clock->system_now()), 0));
}

awaitable<http::Response> post_trial(http::Request& request, const Deps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));
  if (auto twice = first_duplicate_key(request.body))
    co_return refusal("the field " + *twice + " is given twice");
  const bool pilot_report = body.is_object() && body.contains("pilot");
  // The ledger is one device-wide document: its read, change and write hold its key's lock.
  const auto held = deps.locks->lock({1, std::string(db::kHelperTrialLedgerKey)});
  db::HelperLedger ledger = db::load_helper_trial_ledger(*deps.database, nullptr);
  json recorded;
  if (pilot_report) {
    auto pilot = sivo::learning::read_language_pilot(body["pilot"]);
    if (auto* error = std::get_if<std::string>(&pilot)) co_return refusal(*error);
    auto kept =
        sivo::learning::record_language_pilot(ledger, std::get<db::LanguagePilot>(std::move(pilot)), now_unix(deps));
    if (auto* error = std::get_if<std::string>(&kept)) co_return refusal(*error);
    recorded = {{"pilot", json(sivo::learning::pilot_to_json(std::get<db::LanguagePilot>(kept)))}};
  } else {
    auto trial = sivo::learning::read_helper_trial(body);
    if (auto* error = std::get_if<std::string>(&trial)) co_return refusal(*error);
    auto kept = sivo::learning::record_helper_trial(ledger, std::get<sivo::learning::HelperTrial>(std::move(trial)),
                                             now_unix(deps));
    if (auto* error = std::get_if<std::string>(&kept)) co_return refusal(*error);
    const db::LedgerEntry& entry = std::get<db::LedgerEntry>(kept);
    log::out("[helpers] " + entry.helper + " on " + entry.work_class + " -> " +
             std::string(db::verdict_name(entry.verdict)) + " (" + entry.reason + ")");
    recorded = {{"entry", json(sivo::learning::entry_to_json(entry))}};
  }
  const std::string text = sivo::learning::ledger_to_json(ledger).dump();
  if (Status saved = db::upsert_setting(*deps.database, nullptr, 1, db::kHelperTrialLedgerKey, text); !saved)
    co_return refusal(saved.error().message);
  if (deps.refresh_helper_ledger) deps.refresh_helper_ledger();
  co_return json_answer(json{{"ok", true}, {"recorded", recorded}});
}

awaitable<http::Response> get_trials(http::Request&, const Deps& deps) {
  const db::HelperLedger ledger = db::load_helper_trial_ledger(*deps.database, nullptr);
  co_return json_answer(json(sivo::learning::helper_trials_view(ledger)));
}

}  // namespace

server::RouteTable routes(LearningDeps deps) {
  const auto shared = std::make_shared<const LearningDeps>(std::move(deps));
  server::RouteTable table = {
      server::RouteRow{.method = "POST",
                       .path = "/api/helpers/trial",
                       .handler = common::with_deps(shared, &post_trial),
                       .runs = server::RouteRuns::blocking,
                       .access = server::RouteAccess::owner},
      server::RouteRow{.method = "GET",
                       .path = "/api/helpers/trials",
                       .handler = common::with_deps(shared, &get_trials),
                       .runs = server::RouteRuns::blocking},
  };
  for (server::RouteRow& row : scaffold_routes(shared)) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::learning
