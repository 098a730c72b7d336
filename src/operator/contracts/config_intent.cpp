#include "operator/contracts/config_intent.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/contracts/value_predicates.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct KnownKey {
  std::string_view key;
  int64_t lowest;
  int64_t highest;
};
constexpr std::array<KnownKey, 1> kKnownKeys = {{{"port", 1, 65535}}};

constexpr std::array<std::string_view, 24> kRequirementWords = {
    "include", "must",   "require", "need",   "should", "specify", "ensure", "contain",
    "provide", "expose", "define",  "at least", "with a", "with an", "has a", "have a",
    "set a",   "set an", "set the", "add a",  "add an", "field",   "configure", "default"};

constexpr std::array<std::string_view, 19> kServiceSections = {
    "database", "db",    "redis", "cache",  "mysql", "postgres", "postgresql", "mongo",         "mongodb",
    "rabbitmq", "amqp",  "smtp",  "ftp",    "ssh",   "proxy",    "metrics",    "elasticsearch", "kafka",
    "memcached"};

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const KnownKey* known(std::string_view key) {
  for (const KnownKey& k : kKnownKeys)
    if (k.key == key) return &k;
  return nullptr;
}

std::optional<int64_t> integer_text(std::string_view s) {
  s = text::trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

IntRange range_of(const KnownKey& key) { return {key.lowest, key.highest}; }

// The key's integer when the value is a number in range; a quoted integer counts only when asked.
std::optional<int64_t> valid_value(const KnownKey& key, const json& value, bool allow_string) {
  if (!value.is_number() && !(allow_string && value.is_string())) return std::nullopt;
  const IntReading reading = json_value_as_int(value, range_of(key));
  return reading.in_range ? reading.value : std::nullopt;
}

// Every occurrence of the key below the top level whose value is valid (a quoted integer counts),
// each with the key its enclosing object stands under.
std::vector<IntSetting> nested_settings(const json& document, const KnownKey& key) {
  std::vector<IntSetting> found;
  collect_int_settings(document, key.key, range_of(key), std::nullopt, found);
  std::erase_if(found, [](const IntSetting& s) { return !s.parent; });
  return found;
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
  return std::ranges::find(names, text::ascii_lower(name)) != names.end();
}

// The value to surface: the one all application sections agree on; else the one all occurrences
// agree on; else a single occurrence outside a service section.
std::optional<int64_t> chosen_value(const std::vector<IntSetting>& kept) {
  const std::vector<int64_t> app = server_setting_values(kept);
  const auto all_equal = [](const std::vector<int64_t>& v) -> std::optional<int64_t> {
    if (v.empty() || std::ranges::any_of(v, [&](int64_t x) { return x != v.front(); })) return std::nullopt;
    return v.front();
  };
  if (!app.empty()) return all_equal(app);
  if (kept.size() > 1) {
    std::vector<int64_t> values;
    for (const IntSetting& n : kept) values.push_back(n.value);
    return all_equal(values);
  }
  if (kept.size() == 1 && !listed(kServiceSections, *kept.front().parent)) return kept.front().value;
  return std::nullopt;
}

// The quoted-digits spans of `"key": "123"` in the text.
std::vector<std::pair<size_t, size_t>> quoted_digit_values(std::string_view text, std::string_view key) {
  std::vector<std::pair<size_t, size_t>> spans;
  const std::string needle = "\"" + std::string(key) + "\"";
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    size_t i = at + needle.size();
    const auto blanks = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    blanks();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    blanks();
    if (i >= text.size() || text[i] != '"') continue;
    size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i + 1 || j >= text.size() || text[j] != '"') continue;
    spans.emplace_back(i, j + 1);
  }
  return spans;
}

bool keeps_everything(const json& old_doc, const json& new_doc, const std::vector<std::string>& required) {
  if (!old_doc.is_object() || !new_doc.is_object()) return false;
  for (const auto& [name, value] : old_doc.items()) {
    const auto it = new_doc.find(name);
    if (it == new_doc.end()) return false;
    if (*it == value) continue;
    const KnownKey* key = known(name);
    const bool spelled = key && std::ranges::find(required, name) != required.end() && value.is_string() &&
                         it->is_number() && valid_value(*key, *it, false) &&
                         integer_text(value.get_ref<const std::string&>()) == valid_value(*key, *it, false);
    if (!spelled) return false;
  }
  bool gained = false;
  for (const std::string& name : required) {
    const KnownKey* key = known(name);
    const auto in_old = old_doc.find(name);
    const auto in_new = new_doc.find(name);
    const bool was_valid = in_old != old_doc.end() && valid_value(*key, *in_old, false);
    const std::optional<int64_t> now = in_new == new_doc.end() ? std::nullopt : valid_value(*key, *in_new, false);
    if (was_valid && !now) return false;
    if (!was_valid && now && json_has_int_setting(old_doc, key->key, *now)) gained = true;
  }
  return gained;
}

}  // namespace

std::optional<std::string> config_file_name(std::string_view request) {
  std::string_view rest = request;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(" \t\r\n\f\v,:;");
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    token = strip_chars(token, "\"'()<>[]{}.`");
    if (token.size() <= 5 || !text::ascii_lower(token).ends_with(".json")) continue;
    const size_t slash = token.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? token : token.substr(slash + 1);
    if (last.size() > 5) return std::string(last);
  }
  return std::nullopt;
}

std::vector<std::string> required_config_keys(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::vector<std::string> out;
  for (const KnownKey& key : kKnownKeys) {
    for (size_t at = lower.find(key.key); at != std::string::npos; at = lower.find(key.key, at + 1)) {
      const size_t end = at + key.key.size();
      if ((at > 0 && word_char(lower[at - 1])) || (end < lower.size() && word_char(lower[end]))) continue;
      const size_t from = utf8_boundary_before(lower, at >= 64 ? at - 64 : 0);
      const std::string_view window = std::string_view(lower).substr(from, at - from);
      if (std::ranges::any_of(kRequirementWords,
                              [&](std::string_view w) { return window.find(w) != std::string_view::npos; })) {
        out.emplace_back(key.key);
        break;
      }
    }
  }
  return out;
}

std::optional<SurfacedConfig> surface_required_keys(std::string_view document,
                                                    const std::vector<std::string>& required) {
  auto old_doc = parse_json(document);
  if (!old_doc || !old_doc->is_object()) return std::nullopt;
  SurfacedConfig out{.text = std::string(document), .notes = {}};
  for (const KnownKey& key : kKnownKeys) {
    if (std::ranges::find(required, key.key) == required.end()) continue;
    const auto top = old_doc->find(key.key);
    if (top != old_doc->end()) {
      if (json_int_in_range(*old_doc, key.key, range_of(key)) || !top->is_string() ||
          !valid_value(key, *top, true))
        continue;
      const auto spans = quoted_digit_values(out.text, key.key);
      if (spans.size() != 1) continue;
      const auto [from, to] = spans.front();
      out.text = out.text.substr(0, from) + out.text.substr(from + 1, to - from - 2) + out.text.substr(to);
      out.notes.push_back(fmt::format("{} (coerced string→int)", key.key));
      continue;
    }
    const std::optional<int64_t> value = chosen_value(nested_settings(*old_doc, key));
    const size_t brace = out.text.find('{');
    if (!value || brace == std::string::npos) continue;
    out.text.insert(brace + 1, fmt::format("\n  \"{}\": {},", key.key, *value));
    out.notes.emplace_back(key.key);
  }
  if (out.notes.empty()) return std::nullopt;
  auto new_doc = parse_json(out.text);
  if (!new_doc || !keeps_everything(*old_doc, *new_doc, required)) return std::nullopt;
  return out;
}

std::optional<std::string> run_config_intent_check(std::string_view request,
                                                   std::vector<std::string>& files_changed) {
  const std::optional<std::string> name = config_file_name(request);
  if (!name) return std::nullopt;
  const std::vector<std::string> required = required_config_keys(request);
  if (required.empty()) return std::nullopt;
  const auto file = std::ranges::find_if(files_changed, [&](const std::string& path) {
    std::error_code ec;
    return fs::path(path).filename().string() == *name && fs::is_regular_file(path, ec);
  });
  if (file == files_changed.end()) return std::nullopt;
  const std::string path = *file;
  const std::optional<std::string> document = read_whole_file(path);
  if (!document) return std::nullopt;
  const std::optional<SurfacedConfig> surfaced = surface_required_keys(*document, required);
  if (!surfaced) return std::nullopt;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << surfaced->text;
    out.close();
    if (!out) return std::nullopt;
  }
  if (std::ranges::find(files_changed, path) == files_changed.end()) files_changed.push_back(path);
  return fmt::format(
      "Config intent-check: surfaced required top-level key(s) [{}] in {} (additive - the spec's required "
      "value made directly accessible).",
      join_texts(surfaced->notes, ", "), *name);
}

}  // namespace sivo::operator_::contracts
