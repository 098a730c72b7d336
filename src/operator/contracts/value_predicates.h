// Exact answers the contract checks ask about names, integer texts and integer settings inside a
// JSON document: whether a name is a word count's, whether a text is an integer, and where a key
// holds an integer setting (a server's port among others).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::contracts {

// Trimmed and lower-cased: "n", "count", "word_count", "words_count", "total_words", or ending
// "_count"; otherwise it holds "count" and neither "path" nor "file".
bool is_word_count_name(std::string_view name);

// Trimmed: an optional "-" and then one ASCII digit or more ("-" alone and "--12" are not
// integers; neither are "+5", "5.0" or "1_000").
bool is_integer_text(std::string_view text);

struct IntRange {
  int64_t low;
  int64_t high;
};

// The integer a value holds (a number that is a whole signed 64-bit value, or a string that is one
// once trimmed: an optional sign and digits) and whether it lies in the range.
struct IntReading {
  std::optional<int64_t> value;
  bool in_range = false;
};
IntReading json_value_as_int(const nlohmann::json& value, IntRange range);

// The object's member `key` is a number (not a string) holding an integer in the range.
bool json_int_in_range(const nlohmann::json& object, std::string_view key, IntRange range);

// Depth first, stopping at the first hit: some object on the way has `key` holding `wanted`.
bool json_has_int_setting(const nlohmann::json& value, std::string_view key, int64_t wanted);

struct IntSetting {
  std::optional<std::string> parent;  // the key whose value holds the setting; none at the top
  int64_t value = 0;
};

// Every member `key` holding an integer in the range, in the order the reader keeps the members,
// each with the key of the member whose value holds it.
void collect_int_settings(const nlohmann::json& value, std::string_view key, IntRange range,
                          const std::optional<std::string>& parent, std::vector<IntSetting>& out);

// The values of the settings whose parent, lower-cased, is a server word ("server", "http",
// "https", "listen", "app", "service", "web", "httpserver", "http_server").
std::vector<int64_t> server_setting_values(const std::vector<IntSetting>& settings);

}  // namespace sivo::operator_::contracts
