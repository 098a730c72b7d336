#include "operator/contracts/value_predicates.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text.h"

namespace sivo::operator_::contracts {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> parse_int(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes "-" but not "+".
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_word_count_name(std::string_view name) {
  const std::string lower = text::ascii_lower(text::trim(name));
  static constexpr std::array<std::string_view, 5> kNames = {"n", "count", "word_count", "words_count",
                                                             "total_words"};
  if (std::ranges::find(kNames, lower) != kNames.end() || lower.ends_with("_count")) return true;
  return lower.find("count") != std::string::npos && lower.find("path") == std::string::npos &&
         lower.find("file") == std::string::npos;
}

bool is_integer_text(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.starts_with('-')) t.remove_prefix(1);
  return all_digits(t);
}

IntReading json_value_as_int(const nlohmann::json& value, IntRange range) {
  IntReading reading;
  if (value.is_string()) {
    reading.value = parse_int(text::trim(value.get_ref<const std::string&>()));
  } else if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) reading.value = static_cast<int64_t>(u);
    } else {
      reading.value = value.get<int64_t>();
    }
  }
  reading.in_range = reading.value && range.low <= *reading.value && *reading.value <= range.high;
  return reading;
}

bool json_int_in_range(const nlohmann::json& object, std::string_view key, IntRange range) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  return json_value_as_int(*it, range).in_range;
}

bool json_has_int_setting(const nlohmann::json& value, std::string_view key, int64_t wanted) {
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end() && json_value_as_int(*it, {INT64_MIN, INT64_MAX}).value == wanted) return true;
    return std::ranges::any_of(value.items(), [&](const auto& member) {
      return json_has_int_setting(member.value(), key, wanted);
    });
  }
  if (value.is_array())
    return std::ranges::any_of(value, [&](const nlohmann::json& e) { return json_has_int_setting(e, key, wanted); });
  return false;
}

void collect_int_settings(const nlohmann::json& value, std::string_view key, IntRange range,
                          const std::optional<std::string>& parent, std::vector<IntSetting>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_int_settings(element, key, range, parent, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    if (name == key) {
      const IntReading reading = json_value_as_int(member, range);
      if (reading.in_range) out.push_back(IntSetting{parent, *reading.value});
    }
    collect_int_settings(member, key, range, name, out);
  }
}

std::vector<int64_t> server_setting_values(const std::vector<IntSetting>& settings) {
  static constexpr std::array<std::string_view, 9> kServerWords = {
      "server", "http", "https", "listen", "app", "service", "web", "httpserver", "http_server"};
  std::vector<int64_t> values;
  for (const IntSetting& setting : settings) {
    if (!setting.parent) continue;
    const std::string lower = text::to_lower(*setting.parent);
    if (std::ranges::find(kServerWords, lower) != kServerWords.end()) values.push_back(setting.value);
  }
  return values;
}

}  // namespace sivo::operator_::contracts
