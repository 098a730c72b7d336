#include "operator/kernel/test_first.h"

#include <set>

#include "core/confined_path.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "providers/json_repair.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

json acceptance_request_body(const std::string& model, std::string_view model_goal,
                             const std::optional<fs::path>& artifact) {
  const std::string system =
      "You derive a MINIMAL acceptance test list from a web-app build task. Each property must be CONCRETE "
      "and "
      "CHECKABLE by driving the live page like a user (click, type, wait, read visible DOM text/state) — "
      "never "
      "by reading source or by subjective judgment. Prefer timing ('X updates within 2s'), interaction "
      "('clicking the Add button appends a new row'), visibility ('a section titled Y is shown'), and state "
      "('the total recomputes to N after adding an item') properties. Reject vague properties like 'looks "
      "good' or 'is responsive'. Return STRICT JSON only, no prose: "
      "{\"properties\":[\"<property 1>\",\"<property 2>\"]} with 3 to 5 entries.";
  std::string target = "the page";
  if (artifact) {
    const std::string whole = artifact->string();
    const size_t slash = whole.rfind('/');
    target = slash == std::string::npos ? whole : whole.substr(slash + 1);
  }
  const std::string user =
      "Build task:\n" + std::string(model_goal) + "\n\nTarget artifact: " + target +
      "\n\nList the 3-5 concrete, user-checkable acceptance properties the finished page "
      "MUST satisfy.";
  return run_gates::tool_free_request(model, system, user, 0.1, 640);
}

std::vector<std::string> parse_acceptance_properties(const json& reply) {
  const json::json_pointer at("/message/content");
  const std::string text = reply.is_object() && reply.contains(at) && reply.at(at).is_string()
                               ? reply.at(at).get<std::string>()
                               : "";
  json parsed = json::value_t::discarded;
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close)
    parsed = parse_json_or_discarded(std::string_view(text).substr(open, close - open + 1));
  if (parsed.is_discarded()) {
    if (auto repaired = providers::repair_model_json(text)) parsed = std::move(*repaired);
  }
  std::vector<std::string> out;
  if (!parsed.is_object() || !parsed.contains("properties") || !parsed["properties"].is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : parsed["properties"]) {
    std::string value;
    if (item.is_string()) {
      value = item.get<std::string>();
    } else if (item.is_object()) {
      for (const char* key : {"statement", "text"})
        if (item.contains(key) && item[key].is_string()) {
          value = item[key].get<std::string>();
          break;
        }
    }
    std::string trimmed(text::trim(value));
    while (trimmed.size() >= 1 && trimmed.front() == '"') trimmed.erase(0, 1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.pop_back();
    trimmed = std::string(text::trim(trimmed));
    if (trimmed.empty() || text::char_count(trimmed) > 160) continue;
    if (!seen.insert(text::ascii_lower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
    if (out.size() == 5) break;
  }
  return out;
}

std::string acceptance_contract_text(const std::vector<std::string>& properties) {
  std::string out =
      "\n\nACCEPTANCE CONTRACT — before this task is accepted as done, the page will be driven like a real "
      "user "
      "and EACH of these must hold. Build and self-check every one now:";
  for (size_t i = 0; i < properties.size(); ++i) out += "\n  " + std::to_string(i + 1) + ". " + properties[i];
  out +=
      "\nIf a property cannot be satisfied, implement a working simpler version of that feature rather than "
      "shipping it broken. These are checked automatically; do not call task_complete until all hold.";
  return out;
}

std::string acceptance_contract_label(const std::vector<std::string>& properties) {
  std::string joined;
  for (const auto& p : properties) {
    const std::string shown =
        text::char_count(p) <= 70 ? p : std::string(text::utf8_prefix_chars(p, 69)) + "…";
    joined += (joined.empty() ? "" : " | ") + shown;
  }
  return "Test-first contract (" + std::to_string(properties.size()) + "): " + joined;
}

std::optional<fs::path> acceptance_manifest_path(const fs::path& artifact) {
  if (!artifact.has_filename() || artifact.stem().empty()) return std::nullopt;
  const fs::path folder = artifact.has_parent_path() ? artifact.parent_path() : fs::path(".");
  return folder / (artifact.stem().string() + ".acceptance.json");
}

bool write_acceptance_manifest(const fs::path& path, std::string_view model_goal,
                               const std::vector<std::string>& properties) {
  // Keys in the manifest's own order: the task, then its properties.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : properties) list.push_back({{"statement", p}});
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["task"] = std::string(model_goal);
  manifest["properties"] = std::move(list);
  // Beside the person's page: a private file renamed over the old one, never written through a
  // link planted in its place.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return write_confined_file(folder, path.filename().string(), manifest.dump()).has_value();
}

std::string acceptance_verifier_manifest(const std::vector<std::string>& properties) {
  if (properties.empty()) return {};
  std::string out =
      "\n\nMANDATORY ACCEPTANCE PROPERTIES — your verify.mjs MUST assert each of these by driving the live "
      "page "
      "(click/type/wait/read DOM text), and on failure print EXACTLY which numbered property failed and why, "
      "then "
      "process.exit(1):";
  for (size_t i = 0; i < properties.size(); ++i)
    out += "\n  P" + std::to_string(i + 1) + ". " + properties[i];
  return out;
}

std::string_view property_suffix(size_t count) { return count == 1 ? "y" : "ies"; }

bool acceptance_failure_at_cap(uint32_t failures, bool repeats) { return repeats && failures >= 4; }

}  // namespace sivo::operator_::kernel
