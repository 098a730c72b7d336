#include "operator/execute/rename_contract.h"

#include <algorithm>

#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::ranges::all_of(s, word_char);
}

// The identifier starting at `at` after the skipped characters (white space, quotes and ' ( - : >).
std::string identifier_at(std::string_view text, size_t at) {
  while (at < text.size() && (std::isspace(static_cast<unsigned char>(text[at])) ||
                              std::string_view("\"`'(-:>").find(text[at]) != std::string_view::npos))
    ++at;
  size_t end = at;
  while (end < text.size() && word_char(text[end])) ++end;
  return std::string(text.substr(at, end - at));
}

bool path_like(std::string_view token) {
  if (token.starts_with('/')) return true;
  return token.size() >= 3 && token[1] == ':' &&
         (token[0] == '/' || std::isalpha(static_cast<unsigned char>(token[0])));
}

// Occurrences of the whole word.
size_t whole_word_count(std::string_view text, std::string_view word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !word_char(text[at - 1]);
    const bool right = at + word.size() >= text.size() || !word_char(text[at + word.size()]);
    count += left && right;
  }
  return count;
}

}  // namespace

std::optional<RenameContract> read_rename_contract(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (lower.find("rename") == std::string::npos || lower.find("function") == std::string::npos ||
      (lower.find("everywhere") == std::string::npos && lower.find("defined or called") == std::string::npos))
    return std::nullopt;
  bool folder = false;
  std::string token;
  const std::string text(request);
  for (size_t i = 0; i <= text.size() && !folder; ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ';' && c != ',') {
      token += c;
      continue;
    }
    constexpr std::string_view kEdge = "\"`'().:[]";
    const size_t first = token.find_first_not_of(kEdge), last = token.find_last_not_of(kEdge);
    const std::string trimmed =
        first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    token.clear();
    std::error_code ec;
    if (path_like(trimmed) && fs::is_directory(trimmed, ec)) folder = true;
  }
  if (!folder) return std::nullopt;
  // The names as the request writes them: the old one after the first "function", the new one
  // after the first " to " that follows it.
  const size_t function = lower.find("function");
  const std::string old_name = identifier_at(request, function + 8);
  const size_t old_at = request.find(old_name, function + 8);
  if (old_name.empty() || old_at == std::string_view::npos) return std::nullopt;
  const size_t to = lower.find(" to ", old_at + old_name.size());
  if (to == std::string::npos) return std::nullopt;
  const std::string new_name = identifier_at(request, to + 4);
  if (!is_identifier(old_name) || !is_identifier(new_name) || old_name == new_name) return std::nullopt;
  return RenameContract{old_name, new_name};
}

std::vector<fs::path> rename_contract_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator() && out.size() < 80; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "__pycache__" || name == "node_modules" || name == ".git" || name == ".venv" ||
        name == "venv") {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && it->path().extension() == ".py") out.push_back(it->path());
  }
  return out;
}

bool rename_text_satisfied(const RenameContract& contract, const std::vector<fs::path>& files) {
  size_t fresh = 0;
  for (const auto& file : files) {
    const auto text = read_whole_file(file);
    if (!text || whole_word_count(*text, contract.old_name) > 0) return false;
    fresh += whole_word_count(*text, contract.new_name);
  }
  return fresh > 0;
}

}  // namespace sivo::operator_::execute
