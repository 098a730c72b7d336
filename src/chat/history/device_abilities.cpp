// A chat window's declared abilities and devices, and the sentence that tells the model.
#include "chat/history/device_abilities.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chat/history/window_script.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

// A name, id or argument: a JSON string that, trimmed, has 1 to 80 characters. Longer ones are
// dropped, not cut.
std::optional<std::string> text_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty() || text::char_count(trimmed) > kMaxDeviceTextChars) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> member_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return text_value(*it);
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> parse_needs(std::string_view row) {
  std::vector<std::string> needs;
  constexpr std::string_view kNeeds = "needs: [";
  const size_t at = row.find(kNeeds);
  if (at == std::string_view::npos) return needs;
  std::string_view list = row.substr(at + kNeeds.size());
  list = list.substr(0, list.find(']'));
  while (true) {
    const size_t comma = list.find(',');
    std::string_view piece = text::trim(list.substr(0, comma));
    while (piece.starts_with('"')) piece.remove_prefix(1);
    while (piece.ends_with('"')) piece.remove_suffix(1);
    if (!piece.empty()) needs.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return needs;
}

}  // namespace

AbilityTable parse_ability_table(std::string_view script) {
  AbilityTable table;
  constexpr std::string_view kStart = "var ABILITY = {";
  const size_t start = script.find(kStart);
  if (start == std::string_view::npos) return table;
  const size_t end = script.find("\n  };", start);
  if (end == std::string_view::npos) return table;
  const std::string_view body = script.substr(start + kStart.size(), end - start - kStart.size());
  for (std::string_view raw : text::split_at_newlines(body)) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.starts_with("//")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, colon));
    if (!is_identifier(name)) continue;
    table.emplace(std::string(name), parse_needs(line.substr(colon + 1)));
  }
  return table;
}

const AbilityTable& ability_table() {
  // Built once, on first use, and read-only afterwards; the script is part of the binary, so a
  // change of it needs a new build anyway.
  static const AbilityTable table = parse_ability_table(window_script_text());
  return table;
}

DeviceAbilities describe_device_abilities(const nlohmann::json* abilities, const nlohmann::json* devices,
                                          const AbilityTable& table) {
  DeviceAbilities out;
  if (abilities && abilities->is_array()) {
    for (const nlohmann::json& element : *abilities) {
      if (out.abilities.size() >= kMaxDeviceAbilities) break;
      if (auto name = text_value(element)) {
        const auto it = table.find(*name);
        out.abilities.push_back(
            {std::move(*name), it == table.end() ? std::vector<std::string>{} : it->second});
        continue;
      }
      auto name = member_text(element, "name");
      if (!name) continue;
      DeviceAbility ability{std::move(*name), {}};
      if (const auto needs = element.find("needs"); needs != element.end() && needs->is_array()) {
        for (const nlohmann::json& need : *needs) {
          if (auto text = text_value(need)) ability.needs.push_back(std::move(*text));
        }
      }
      out.abilities.push_back(std::move(ability));
    }
  }
  if (devices && devices->is_array()) {
    const size_t count = std::min(devices->size(), kMaxDeviceEntries);
    bool self_found = false;
    for (size_t i = 0; i < count; ++i) {
      const nlohmann::json& entry = (*devices)[i];
      if (!self_found && entry.is_object()) {
        const auto self = entry.find("self");
        if (self != entry.end() && self->is_boolean() && self->get<bool>()) {
          self_found = true;
          out.self_name = member_text(entry, "name");
          out.self_id = member_text(entry, "id");
        }
      }
      if (auto name = text_value(entry)) {
        out.devices.push_back(std::move(*name));
      } else if (auto member = member_text(entry, "name")) {
        out.devices.push_back(std::move(*member));
      }
    }
  }
  return out;
}

DeviceAbilities describe_device_abilities(const nlohmann::json* abilities, const nlohmann::json* devices) {
  // The table is read only when an ability is named by text alone.
  static const AbilityTable kEmpty;
  bool names_by_text = false;
  if (abilities && abilities->is_array()) {
    for (const nlohmann::json& element : *abilities) names_by_text = names_by_text || element.is_string();
  }
  return describe_device_abilities(abilities, devices, names_by_text ? ability_table() : kEmpty);
}

std::optional<std::string> render_device_abilities(const DeviceAbilities& abilities) {
  std::vector<std::string> entries;
  for (const DeviceAbility& ability : abilities.abilities) {
    if (ability.needs.empty()) {
      entries.push_back(ability.name);
    } else if (ability.needs.size() == 1) {
      entries.push_back(fmt::format("{} [{}]", ability.name, ability.needs.front()));
    }
  }
  if (entries.empty()) return std::nullopt;
  std::string sentence = fmt::format(
      "Device abilities this window can run, each with the one argument it takes in brackets: {}.",
      fmt::join(entries, ", "));
  if (!abilities.devices.empty())
    sentence += fmt::format(" The person's devices: {}.", fmt::join(abilities.devices, ", "));
  return sentence;
}

}  // namespace sivo::chat
