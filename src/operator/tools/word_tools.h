// Small routines the tool executor and its neighbours share: a word tokenizer and word set for
// fuzzy matching, picking names out of a set, and copying a whole-number argument into a payload.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// Words of a text: maximal runs of ASCII letters and digits at least 2 bytes long; every other
// byte separates, and runs of one are skipped. Words keep their letter case.
class WordTokenizer {
 public:
  explicit WordTokenizer(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next_word();

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The distinct words of the text, in ascending byte order.
std::set<std::string> word_set(std::string_view text);

// The names, as written and in list order, whose ASCII lower-case form is in `lower_set`.
std::vector<std::string> names_in_set(const std::vector<std::string>& names, const std::set<std::string>& lower_set);

// Copies `key` into the target when the arguments hold a whole number (64-bit) under it.
void copy_integer_arg(nlohmann::json& target, const nlohmann::json& args, const char* key);

}  // namespace sivo::operator_
