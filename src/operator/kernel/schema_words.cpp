#include "operator/kernel/schema_words.h"

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <vector>

#include "core/text.h"

namespace sivo::operator_::kernel {

namespace {

using nlohmann::json;

// The input schema of the tool in the list.
const json* schema_of(const json& tools, std::string_view tool) {
  if (!tools.is_array()) return nullptr;
  for (const auto& def : tools)
    if (def.is_object() && def.value("name", std::string()) == tool && def.contains("input_schema") &&
        def["input_schema"].is_object())
      return &def["input_schema"];
  return nullptr;
}

// Lower-case words of letters and digits.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The value with blanks, brackets and a closing stop taken off, lower-cased.
std::string bare(std::string_view value) {
  std::string v = text::ascii_lower(text::trim(value));
  while (!v.empty() && (v.back() == '.' || v.back() == ':')) v.pop_back();
  if (v.size() >= 2 && ((v.front() == '<' && v.back() == '>') || (v.front() == '{' && v.back() == '}') ||
                        (v.front() == '[' && v.back() == ']')))
    v = v.substr(1, v.size() - 2);
  return std::string(text::trim(v));
}

// Whether the value is only the schema's words for the property.
bool is_schema_words(std::string_view value, const std::string& name, const json& property) {
  const std::string v = bare(value);
  if (v.empty()) return false;
  const std::string description = property.value("description", std::string());
  const std::string type = property.value("type", json()).is_string() ? property["type"].get<std::string>() : "";
  if (v == text::ascii_lower(name) || (!type.empty() && v == text::ascii_lower(type)) ||
      (!description.empty() && v == bare(description)))
    return true;
  // A sentence made only of the description's words: a value has a file name, markup or code in it,
  // and one word without blanks (music_project) is a value the description may name as the one to send.
  if (v.find_first_of("./\\<>(){};=\"'`#") != std::string::npos) return false;
  if (v.find_first_of(" \t\n") == std::string::npos) return false;
  const std::vector<std::string> said = words_of(v);
  if (said.size() < 2) return false;
  std::set<std::string> known;
  for (auto& w : words_of(description)) known.insert(std::move(w));
  for (auto& w : words_of(name)) known.insert(std::move(w));
  static const std::set<std::string> kFiller = {"the", "a", "an", "of", "to", "for", "your", "here", "this"};
  for (const auto& w : said)
    if (!known.contains(w) && !kFiller.contains(w)) return false;
  return true;
}

}  // namespace

std::optional<std::string> schema_words_refusal(const json& tools, std::string_view tool, const json& args) {
  const json* schema = schema_of(tools, tool);
  if (!schema || !args.is_object() || !schema->contains("properties") || !(*schema)["properties"].is_object())
    return std::nullopt;
  const json& properties = (*schema)["properties"];
  for (const auto& [name, value] : args.items()) {
    if (!value.is_string() || !properties.contains(name) || !properties[name].is_object()) continue;
    if (!is_schema_words(value.get_ref<const std::string&>(), name, properties[name])) continue;
    std::string example;
    if (tool == "write_file")
      example = " For example: write_file {\"path\": \"index.html\", \"content\": \"<!doctype html>\\n<html>...</html>\"}.";
    else if (tool == "read_file")
      example = " For example: read_file {\"path\": \"index.html\"}.";
    else if (tool == "bash" || tool == "run_command")
      example = fmt::format(" For example: {} {{\"command\": \"python3 -m pytest -q\"}}.", tool);
    return fmt::format(
        "Refused: the {} argument \"{}\" is the tool description's own words (\"{}\"), not a value. Send "
        "the real value the task needs.{}",
        tool, name, text::utf8_prefix_chars(value.get_ref<const std::string&>(), 80), example);
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::kernel
