#include "api/operator/self_extension_routes.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/route_rows.h"
#include "api/operator/route_kit.h"
#include "chat/tools/capability_gap.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/incidents.h"
#include "self_extension/node_worker.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace se = sivo::self_extension;
using boost::asio::awaitable;
using nlohmann::json;

// The four labelled parts of a capability gap's incident summary ("app=…|missing=…|goal=…|
// evidence=…"); a later part of a label replaces an earlier one, a missing part is empty.
std::map<std::string, std::string> gap_summary_parts(std::string_view summary) {
  std::map<std::string, std::string> parts{{"app", ""}, {"missing", ""}, {"goal", ""}, {"evidence", ""}};
  size_t at = 0;
  while (at <= summary.size()) {
    const size_t bar = summary.find('|', at);
    const std::string_view piece =
        text::trim(summary.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    for (auto& [label, value] : parts)
      if (piece.starts_with(label + "=")) value = std::string(text::trim(piece.substr(label.size() + 1)));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  return parts;
}

json shelf_tool_json(const chat::tools::BuiltTool& tool) {
  return json{{"also_called", tool.also_called}, {"dir", tool.folder.string()}, {"run", tool.run},
              {"selftest", tool.selftest},       {"slug", tool.name},            {"summary", tool.summary}};
}

// The names of the tools folder's entries that hold a manifest (anything named "tool.json"), in
// the order the folder lists them; an entry that cannot be read is skipped, and a name that is not
// UTF-8 is shown with its invalid bytes replaced (a JSON answer holds only text).
json tool_folders_with_manifest(const std::filesystem::path& folder) {
  json names = json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (std::filesystem::exists(it->path() / "tool.json", entry_ec))
      names.push_back(text::lossy_utf8(it->path().filename().string()));
  }
  return names;
}

json self_extension_overview(db::Database& db, const Env& env) {
  namespace ct = chat::tools;
  const std::filesystem::path folder = ct::built_tools_folder(env);
  const std::vector<ct::BuiltTool> shelf = ct::list_built_tools(folder);
  const uint64_t threshold = ct::capability_gap_threshold(env);
  const std::map<std::string, ct::GapSighting> sightings = ct::load_capability_gap_sightings(db);
  json gaps = json::array();
  for (const db::OpenIncident& incident : db::list_open_incidents(db, 500)) {
    if (!incident.kind.starts_with("capability_gap.")) continue;
    const auto parts = gap_summary_parts(incident.summary);
    const auto seen = sightings.find(incident.fingerprint);
    const uint64_t occasions = seen == sightings.end() ? 0 : seen->second.occasions;
    const bool ready = occasions >= threshold;
    const ct::GapChoice choice = ct::choose_tool_for_gap(parts.at("missing"), shelf, occasions, threshold);
    gaps.push_back(json{
        {"app", parts.at("app")},
        {"decision", ct::gap_action_name(choice.action)},
        {"evidence", parts.at("evidence")},
        {"fingerprint", incident.fingerprint},
        {"goal", parts.at("goal")},
        {"in_plain_words", ct::describe_capability_gap_choice(parts.at("missing"), choice)},
        {"incident_id", incident.id},
        {"missing_capability", parts.at("missing")},
        {"occasions", occasions},
        {"occurrences", incident.occurrences},
        {"ready_to_work_on", ready},
        {"why", ready ? fmt::format("hit {} times, which is at or over the {} it takes", occasions, threshold)
                      : fmt::format("hit {} time(s), waiting for {}", occasions, threshold)}});
  }
  json tasks = json::array();
  for (const auto& t : se::load_self_extension_tasks(db)) tasks.push_back(se::task_json(t));
  json log = json::array();
  for (const auto& a : se::load_self_extension_log(db)) log.push_back(se::attempt_json(a));
  json proofs = json::array();
  for (const auto& p : se::load_proof_records(db)) proofs.push_back(se::proof_json(p));
  json tools = json::array();
  for (const auto& t : shelf) tools.push_back(shelf_tool_json(t));
  const db::FeatureSwitchDecision sw = se::resolve_self_extension_switch(db, env);
  return json{{"decided_by", sw.decided_by},
              {"enabled", sw.enabled},
              {"gaps", std::move(gaps)},
              {"how_to_turn_on",
               "POST /api/settings with " + json{{"key", "self_extension_enabled"}, {"value", true}}.dump() +
                   ". Set it to false to stop it. Off is the default."},
              {"log", std::move(log)},
              {"occasions_needed", threshold},
              {"occurrences_needed", threshold},
              {"queued_tasks", std::move(tasks)},
              {"same_occasion_seconds", 600},
              {"tools_dir", text::lossy_utf8(folder.string())},
              {"tools_on_the_shelf", std::move(tools)},
              {"tools_sivo_made", tool_folders_with_manifest(folder)},
              {"what_each_tool_proved", std::move(proofs)}};
}

awaitable<http::Response> get_self_extension(http::Request&, server::AppState& state) {
  if (!state.database) co_return common::json_answer(503, json{{"error", "database unavailable"}});
  const Env& env = node_env(state);
  auto view = [&state, &env] { return self_extension_overview(*state.database, env); };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, view));
}

awaitable<http::Response> post_self_extension_tick(http::Request&, server::AppState& state) {
  if (!state.database) co_return common::json_answer(503, json{{"error", "database unavailable"}});
  const Env& env = node_env(state);
  // A worker that failed did nothing, as far as the person asking can tell.
  auto tick = [&state, &env] {
    try {
      return se::run_node_self_extension_tick(state, env);
    } catch (const std::exception& e) {
      log::err(std::string("[self_extension] the tick failed: ") + e.what());
      return json{{"ran", false}};
    }
  };
  const json ran = co_await server::run_blocking_work(state, tick);
  if (!ran.value("ran", false) || !ran.contains("attempt"))
    co_return common::json_answer(
        200, json{{"ok", false}, {"reason", "either self-extension is switched off, or there is nothing queued"}});
  co_return common::json_answer(200, json{{"attempt", ran["attempt"]}, {"ok", ran["attempt"].value("built", false)}});
}

}  // namespace

server::RouteTable self_extension_routes() {
  const common::PlainRow rows[] = {
      {"GET", "/api/self_extension", get_self_extension},
      {"POST", "/api/self_extension/tick", post_self_extension_tick},
  };
  return common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
}

}  // namespace sivo::api::operator_routes
