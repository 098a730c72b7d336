#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "http/percent_decode.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_switch.h"
#include "operator/branches/control_routes.h"
#include "operator/branches/route_kit.h"
#include "operator/run/model_port.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/model_tools.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

using nlohmann::json;
using std::chrono::seconds;

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string model_name_key(std::string_view s) {
  std::string out;
  for (char c : s)
    if (is_word_char(c)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_gguf_name(std::string_view name) { return text::ascii_lower(text::trim(name)).ends_with(".gguf"); }

bool has_letter(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

bool only_chars(std::string_view s, std::string_view extra) {
  for (char c : s)
    if (!is_word_char(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// "qwen3:8b" is a tagged model name, "10:30" is not.
bool looks_like_tagged_model(std::string_view token) {
  constexpr std::string_view kEnds = "!\"'(),.;?[]`{}";
  while (!token.empty() && kEnds.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
  while (!token.empty() && kEnds.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
  if (token.find("://") != std::string_view::npos) return false;
  const size_t colon = token.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = token.substr(0, colon);
  const std::string_view tag = token.substr(colon + 1);
  if (name.empty() || tag.empty()) return false;
  if (!only_chars(name, "-./_") || !only_chars(tag, "-._")) return false;
  return has_letter(name) || has_letter(tag);
}

std::string http_failure(const LocalAnswer& a, size_t n) {
  if (a.transport_error) return *a.transport_error;
  return "HTTP " + std::to_string(a.status) + ": " + text::utf8_prefix_chars(a.body, n);
}

// How long a chat switch that started the main lane again waits for it to serve the new model: a
// large model on a busy machine takes minutes to load.
constexpr std::chrono::seconds kLaneReadyLimit{180};
constexpr std::chrono::milliseconds kLaneReadyPoll{500};

// The main lane, started again on the model, ready: it lists the model, then answers a one-token
// generation. A launch seen to start and then lost (the engine exited before its first token) or a
// cancelled run ends the wait at once; the app's own stop of the old lane is no failure. The wait
// is bounded.
Status wait_for_main_lane(ControlRouteKit& kit, const std::string& model) {
  lanes::LaneRuntimeState& lanes = *kit.state.lanes;
  const uint16_t port = lanes.ports.main;
  const std::string wanted = text::ascii_lower(model);
  Clock& clock = kit.services.clock;
  const auto deadline = clock.steady_now() + kLaneReadyLimit;
  emit_operator_event(
      &kit.run, {{"type", "op_thinking"},
                 {"label", fmt::format("waiting for the chat lane on port {} to load {}", port, model)}});
  std::optional<uint64_t> launch_seen;
  while (!lane_serves_model(*kit.state.http_client, &lanes.api_keys, port, wanted)) {
    if (kit.run.is_cancelled()) return fail("the run was stopped before the chat lane served " + model);
    const std::optional<lanes::LaneReadinessRecord> record = lanes.readiness.lookup(port);
    if (record && record->launch_started_ms) launch_seen = record->launch_started_ms;
    if (record && launch_seen && record->last_loss_at_ms && *record->last_loss_at_ms >= *launch_seen)
      return fail(fmt::format("the chat lane on port {} stopped while loading {}: {}", port, model,
                              record->last_loss.value_or("no reason recorded")));
    if (clock.steady_now() >= deadline)
      return fail(fmt::format("the chat lane on port {} did not serve {} within {} s", port, model,
                              kLaneReadyLimit.count()));
    clock.sleep_for(kLaneReadyPoll);
  }
  confirm_lane_warm(*kit.state.http_client, &lanes.api_keys, port, model, std::chrono::seconds(3),
                    lanes::GatedPort{&lanes.turn_gates, lanes.ports.main});
  return {};
}

// The lanes of the target switched one after the other through the node's one model switch, the
// one the Models page's route uses: the report lines, or the first lane's refusal. A chat switch
// that starts the main lane again reports done only once that lane serves the model.
Result<std::vector<std::string>> switch_model_lanes(ControlRouteKit& kit, const std::string& model,
                                                    ModelTarget target) {
  lanes::LaneRuntimeState& lane_state = *kit.state.lanes;
  std::shared_ptr<lanes::LaneSupervisor> supervisor = lane_state.supervisor.get();
  lanes::FolderContext folders = lanes::switch_folders(supervisor);
  const lanes::ModelSwitchLanes node_lanes{lane_state.api_keys, lane_state.ports.main,
                                           lane_state.ports.operator_lane, std::move(supervisor),
                                           std::move(folders)};
  std::vector<std::string> roles;
  if (target != ModelTarget::operator_lane) roles.push_back("chat");
  if (target != ModelTarget::chat) roles.push_back("operator");
  std::vector<std::string> lines;
  for (const std::string& role : roles) {
    json body = {{"model_name", model}, {"restart_runtime", true}, {"warm", true}};
    if (role == "operator") body["role"] = "operator";
    const auto [status, answer] = lanes::switch_active_model(kit.state.database.get(), node_lanes, body);
    if (status < 200 || status > 299)
      return fail(
          fmt::format("{}: HTTP {}: {}", role, status, text::utf8_prefix_chars(dump_json(answer), 800)));
    if (answer.contains("error") || (answer.contains("switched") && answer["switched"] == false))
      return fail(role + ": " + dump_json(answer));
    if (role == "chat" && answer.value("restarting", false) == true) {
      if (Status ready = wait_for_main_lane(kit, model); !ready)
        return fail("chat: switched, but " + ready.error().message);
      lines.push_back(fmt::format("chat: switched; the chat lane on port {} serves {} and answers",
                                  lane_state.ports.main, model));
      continue;
    }
    lines.push_back(role + ": switched");
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

struct StoreHit {
  std::string id;
  std::string name;
  std::string size;  // "about 4.2 GB", the store's hint, or empty
};

std::optional<StoreHit> first_store_hit(const json& answer) {
  if (!answer.is_object() || !answer.contains("models") || !answer["models"].is_array() ||
      answer["models"].empty())
    return std::nullopt;
  const json& m = answer["models"][0];
  if (!m.is_object()) return std::nullopt;
  StoreHit hit;
  for (const char* key : {"id", "model_id", "name"})
    if (m.contains(key) && m[key].is_string()) {
      hit.id = std::string(text::trim(m[key].get<std::string>()));
      break;
    }
  if (hit.id.empty()) return std::nullopt;
  hit.name = m.contains("name") && m["name"].is_string()
                 ? std::string(text::trim(m["name"].get<std::string>()))
                 : hit.id;
  if (m.contains("estimated_gb") && m["estimated_gb"].is_number() && m["estimated_gb"].get<double>() > 0)
    hit.size = fmt::format("about {:.1f} GB", m["estimated_gb"].get<double>());
  else if (m.contains("size_hint") && m["size_hint"].is_string())
    hit.size = std::string(text::trim(m["size_hint"].get<std::string>()));
  return hit;
}

OperatorResult switch_after_consent(ControlRouteKit& kit, const std::string& model, ModelTarget target,
                                    bool external) {
  const std::string lanes(model_target_text(target));
  const json args = {{"model", model}, {"target", lanes}};
  kit.tool_call("model_switch", "model=" + model + ", target=" + lanes);
  if (std::optional<std::string> reason = consequence_label("model_switch", args)) {
    if (auto refused = kit.consent(
            "model_switch", args, *reason,
            external ? "The external model switch was not run." : "The model switch was not run."))
      return std::move(*refused);
  }
  if (external) {
    if (auto checked =
            check_external_model_ref(kit.services.node->model_providers(kit.run.account_id), model);
        !checked) {
      const std::string text = "External model switch failed: " + checked.error().message;
      kit.tool_result("model_switch", text);
      return control_result(text, RunStatus::error);
    }
  }
  Result<std::vector<std::string>> switched = switch_model_lanes(kit, model, target);
  if (!switched) {
    const std::string text =
        (external ? "External model switch failed: " : "Model switch failed: ") + switched.error().message;
    kit.tool_result("model_switch", text);
    return control_result(text, RunStatus::error);
  }
  kit.tool_result("model_switch", "model_switch result:" + joined_lines(*switched));
  kit.evidence("model_switch", joined_lines(*switched));
  return control_result(
      external ? "Switched " + lanes + " model to " + model + "; external provider routing will be used."
               : "Switched " + lanes + " model to " + model + "." + joined_lines(*switched),
      RunStatus::done);
}

OperatorResult store_download(ControlRouteKit& kit, const std::string& reference) {
  kit.tool_call("model_search", "query=" + reference);
  const LocalAnswer found = call_local_api(
      kit.api, "GET",
      "/api/models/store?q=" + http::percent_encode_component(std::string(text::trim(reference))) +
          "&limit=12",
      std::nullopt, seconds(20));
  std::optional<json> answer;
  std::string failure;
  if (!found.ok()) {
    failure = http_failure(found, 500);
  } else if (auto parsed = parse_json(found.body)) {
    answer = std::move(*parsed);
  } else {
    failure = "bad JSON from model store: " + parsed.error().message;
  }
  if (!answer) {
    const std::string text = "Couldn't search the model store for " + reference + ": " + failure;
    kit.op_error(text);
    return control_result(text, RunStatus::error);
  }
  const std::optional<StoreHit> hit = first_store_hit(*answer);
  if (!hit) {
    kit.tool_result("model_search", "no store model matched " + reference);
    return control_result("Couldn't find " + reference + " in the model store; check the Models page.",
                          RunStatus::done);
  }
  kit.tool_result("model_search",
                  "first match: " + hit->id + (hit->size.empty() ? "" : " (" + hit->size + ")"));
  // A download fills the disk and reaches the store's servers: the person is asked first, told
  // which model and how big it is.
  const json args = {{"model", hit->id}};
  kit.tool_call("model_download", "model=" + hit->id);
  const std::string reason = "download model " + hit->id + (hit->size.empty() ? "" : " (" + hit->size + ")") +
                             " from the model store";
  if (auto refused = kit.consent("model_download", args, reason, "The model was not downloaded."))
    return std::move(*refused);
  const LocalAnswer started = call_local_api(kit.api, "POST", "/api/models/store/download",
                                             json{{"model_id", hit->id}, {"model", hit->id}}, seconds(30));
  if (!started.ok()) {
    const std::string text = reference + ": not installed, and the download of " + hit->name +
                             " could not be started: " + http_failure(started, 800);
    kit.tool_result("model_download", text);
    return control_result(text, RunStatus::error);
  }
  kit.tool_result("model_download", "model_download: download started/queued for " + hit->id + ".");
  kit.evidence("model_download", started.body);
  return control_result(reference + ": not installed\ndownload of " + hit->name +
                            ": started - the switch can be asked for again once it finishes",
                        RunStatus::done);
}

}  // namespace

bool request_allows_external_models(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find("z.ai") != std::string::npos) return true;
  std::string word;
  auto named = [&] {
    return word == "ollama" || word == "vllm" || word == "sglang" || word == "glm" || word == "zai";
  };
  for (char c : lower) {
    if (is_word_char(c)) {
      word += c;
      continue;
    }
    if (named()) return true;
    word.clear();
  }
  if (named()) return true;
  size_t i = 0;
  while (i < request.size()) {
    while (i < request.size() && is_blank(request[i])) ++i;
    const size_t begin = i;
    while (i < request.size() && !is_blank(request[i])) ++i;
    if (i > begin && looks_like_tagged_model(request.substr(begin, i - begin))) return true;
  }
  return false;
}

std::optional<std::string> best_installed_match(const std::vector<std::string>& names,
                                                std::string_view reference, bool allow_external) {
  const std::string key = model_name_key(reference);
  if (key.empty()) return std::nullopt;
  auto pass = [&](bool gguf, bool exact) -> std::optional<std::string> {
    const std::string* best = nullptr;
    for (const auto& name : names) {
      if (is_gguf_name(name) != gguf) continue;
      const std::string k = model_name_key(name);
      const bool hit =
          exact ? k == key
                : (!k.empty() && (k.find(key) != std::string::npos || key.find(k) != std::string::npos));
      if (hit && (!best || name.size() < best->size())) best = &name;
    }
    return best ? std::optional<std::string>(*best) : std::nullopt;
  };
  if (auto m = pass(true, true)) return m;
  if (allow_external)
    if (auto m = pass(false, true)) return m;
  if (auto m = pass(true, false)) return m;
  if (allow_external)
    if (auto m = pass(false, false)) return m;
  return std::nullopt;
}

boost::asio::awaitable<OperatorResult> run_deterministic_model_control(server::AppState& state,
                                                                       std::shared_ptr<RunContext> run,
                                                                       ModelSwitchChoice choice,
                                                                       uint16_t server_port) {
  auto work = [&state, &run, &choice, server_port]() -> OperatorResult {
    ControlRouteKit kit(state, *run, server_port);
    kit.scope = "deterministic_model_control";
    const bool allow_external = request_allows_external_models(run->core_request);
    const std::string lanes(model_target_text(choice.target));
    log::out(fmt::format(
        "[operator] DISPATCH -> deterministic_model_control: target={} model_ref={} allow_external={}", lanes,
        choice.reference, allow_external));
    if (choice.reference.find('/') != std::string::npos)
      return switch_after_consent(kit, choice.reference, choice.target, true);
    kit.tool_call("model_list", "model_ref=" + choice.reference + ", target=" + lanes);
    const LocalAnswer listed =
        call_local_api(kit.api, "GET", "/api/models/installed", std::nullopt, seconds(20));
    std::optional<json> answer;
    std::string failure;
    if (!listed.ok()) {
      failure = http_failure(listed, 500);
    } else if (auto parsed = parse_json(listed.body)) {
      answer = std::move(*parsed);
    } else {
      failure = "bad JSON from installed models: " + parsed.error().message;
    }
    if (!answer) {
      const std::string text = "Couldn't list installed models: " + failure;
      kit.op_error(text);
      return control_result(text, RunStatus::error);
    }
    std::vector<std::string> names;
    if (answer->is_object() && answer->contains("models") && (*answer)["models"].is_array())
      for (const json& m : (*answer)["models"])
        if (m.is_object() && m.contains("name") && m["name"].is_string())
          names.push_back(m["name"].get<std::string>());
    if (std::optional<std::string> match = best_installed_match(names, choice.reference, allow_external)) {
      kit.tool_result("model_list", "installed match: " + *match);
      return switch_after_consent(kit, *match, choice.target, false);
    }
    kit.tool_result("model_list", "no installed model matches " + choice.reference);
    return store_download(kit, choice.reference);
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

}  // namespace sivo::operator_
