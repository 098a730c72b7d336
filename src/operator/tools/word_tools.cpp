#include "operator/tools/word_tools.h"

#include "core/text.h"

namespace sivo::operator_ {
namespace {

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string_view> WordTokenizer::next_word() {
  while (at_ < text_.size()) {
    while (at_ < text_.size() && !is_word_byte(text_[at_])) ++at_;
    const size_t start = at_;
    while (at_ < text_.size() && is_word_byte(text_[at_])) ++at_;
    if (at_ - start >= 2) return text_.substr(start, at_ - start);
  }
  return std::nullopt;
}

std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> words;
  WordTokenizer tokens(text);
  while (auto word = tokens.next_word()) words.emplace(*word);
  return words;
}

std::vector<std::string> names_in_set(const std::vector<std::string>& names, const std::set<std::string>& lower_set) {
  std::vector<std::string> out;
  for (const auto& name : names)
    if (lower_set.contains(text::ascii_lower(name))) out.push_back(name);
  return out;
}

void copy_integer_arg(nlohmann::json& target, const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
  target[key] = it->get<int64_t>();
}

}  // namespace sivo::operator_
