#include "server/canary_filter.h"

#include "core/text.h"

namespace sivo::server {

using nlohmann::json;

namespace {

constexpr std::string_view kCanaryMarker = "sivo-deploy-canary";

std::string_view mode_task_id(SelfModifyMode mode) {
  return mode == SelfModifyMode::apply ? kSelfModifyApplyTaskId : kSelfModifyRepairTaskId;
}

// The payload's session member: "session_id", or "operator_session_id" only when it is absent.
const json* payload_session(const json& event) {
  if (!event.is_object()) return nullptr;
  auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return nullptr;
  auto id = payload->find("session_id");
  if (id != payload->end()) return &*id;
  auto op = payload->find("operator_session_id");
  return op != payload->end() ? &*op : nullptr;
}

}  // namespace

bool is_canary_session_id(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  return trimmed.starts_with("deploy-canary-") || trimmed.starts_with("sivo-internal-") ||
         trimmed.starts_with("__canary");
}

bool is_deploy_canary_event(const json& event) {
  if (event.is_object()) {
    auto id = event.find("session_id");
    if (id != event.end() && id->is_string() && is_canary_session_id(id->get<std::string>())) return true;
    if (const json* session = payload_session(event);
        session != nullptr && session->is_string() && is_canary_session_id(session->get<std::string>()))
      return true;
  }
  return event.dump(-1, ' ', false, json::error_handler_t::replace).find(kCanaryMarker) != std::string::npos;
}

std::optional<std::string> event_session_id(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto id = event.find("session_id");
  if (id != event.end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
  const json* session = payload_session(event);
  if (session != nullptr && session->is_string() && !session->get<std::string>().empty())
    return session->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> self_modify_proof_prompt(SelfModifyMode mode, std::string_view task_id) {
  if (!task_id.starts_with(mode_task_id(mode))) return std::nullopt;
  std::string prompt = mode == SelfModifyMode::apply
                           ? "Deterministic self-modify P3 proof: apply the exact P3.1 gate plant to "
                           : "Deterministic self-modify P3 proof: remove the exact P3.1 gate plant from ";
  prompt += kSelfModifyTarget;
  prompt += ". Do not edit any other file.";
  return prompt;
}

std::optional<SelfModifyFixture> self_modify_proof_fixture(SelfModifyMode mode, std::string_view task_id) {
  if (!task_id.starts_with(mode_task_id(mode))) return std::nullopt;
  SelfModifyFixture fixture;
  fixture.folder = std::string(kSelfModifyFixtureFolder);
  fixture.test_path = fixture.folder + "/test_p3_gate_plant_marker.py";
  std::string target_parts;
  for (std::string_view rest = kSelfModifyTarget; !rest.empty();) {
    const size_t slash = rest.find('/');
    target_parts += " / \"" + std::string(rest.substr(0, slash)) + "\"";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  fixture.test_text = "from pathlib import Path\n\nROOT = Path(__file__).resolve().parents[2]\nOPERATOR_RS = ROOT" +
                      target_parts + "\nMARKER = '" + std::string(kSelfModifyPlantMarker) +
                      "'\n\ndef test_self_modify_p3_gate_plant_marker():\n    text = OPERATOR_RS.read_text(encoding=\"utf-8\")\n" +
                      (mode == SelfModifyMode::apply ? "    assert MARKER in text\n" : "    assert MARKER not in text\n");
  return fixture;
}

}  // namespace sivo::server
