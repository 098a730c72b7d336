#include "operator/text/kernel_words.h"

#include <array>
#include <cctype>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_app_name_word(std::string_view word) {
  static constexpr std::array<std::string_view, 26> kGeneric = {
      "web",       "node",   "nodejs", "express", "backend", "frontend", "server", "api",  "rest",
      "simple",    "small",  "tiny",   "basic",   "new",     "live",     "local",  "full", "stack",
      "fullstack", "single", "page",   "html",    "json",    "crud",     "data",   "user"};
  if (word.size() < 3 || word.size() > 14) return false;
  for (char c : word)
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) return false;
  return std::ranges::find(kGeneric, word) == kGeneric.end();
}

std::vector<std::string> app_name_words(std::string_view lowered) {
  std::vector<std::string> out;
  for (std::string_view piece : text::split_whitespace(lowered)) {
    size_t first = 0, last = piece.size();
    while (first < last && !ascii_alnum(piece[first])) ++first;
    while (last > first && !ascii_alnum(piece[last - 1])) --last;
    out.emplace_back(piece.substr(first, last - first));
  }
  return out;
}

bool is_route_token_separator(char c) {
  return !(ascii_alnum(c) || c == ':' || c == '_' || c == '-' || c == '/');
}

bool is_model_id_separator(char c) { return !(ascii_alnum(c) || c == '-' || c == '.' || c == '_'); }

std::vector<std::string> recalled_lesson_snippets(const std::vector<nlohmann::json>& entries, size_t count) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (out.size() >= count) break;
    if (!e.is_object()) continue;
    const auto area = e.find("area");
    const auto value = e.find("value");
    if (area == e.end() || !area->is_string() || *area != "lessons" || value == e.end() ||
        !value->is_string())
      continue;
    out.push_back(text::utf8_prefix_chars(value->get<std::string>(), 220));
  }
  return out;
}

std::string format_green_commands_line(const std::vector<std::string>& commands) {
  if (commands.empty()) return {};
  std::string joined;
  for (const auto& c : commands) joined += (joined.empty() ? "`" : ", `") + c + "`";
  return "   In a previous attempt at this task class these commands completed green (THIS workspace may "
         "differ - "
         "check its docs/README for the equivalent): " +
         joined + "\n";
}

std::string normalize_words(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && (std::isalnum(b) != 0 || c == '\'' || c == '-')) {
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out += static_cast<char>(std::tolower(b));
    } else {
      pending_blank = true;
    }
  }
  return out;
}

void walk_files_by_extension(const fs::path& folder, const std::vector<std::string>& extensions,
                             std::string_view excluded_prefix, std::vector<fs::path>& out, int level) {
  if (level >= 7) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string normal = text::ascii_lower(normalize_absolute_path(p.string()));
    if (!excluded_prefix.empty() && normal.starts_with(excluded_prefix)) continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) continue;  // a link is not followed out of the tree
    if (it->is_directory(type_ec)) {
      walk_files_by_extension(p, extensions, excluded_prefix, out, level + 1);
      continue;
    }
    std::string ext = p.extension().string();
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (!ext.empty() &&
        std::ranges::any_of(extensions, [&](const std::string& e) { return text::ascii_iequals(e, ext); }))
      out.push_back(p);
  }
}

std::vector<std::string> output_name_change_notes(const std::vector<std::string>& written,
                                                  const std::vector<std::string>& asked) {
  std::vector<std::string> out;
  for (size_t i = 0; i < written.size() && i < asked.size(); ++i) {
    const size_t cut = written[i].find_last_of("/\\");
    const std::string name = cut == std::string::npos ? written[i] : written[i].substr(cut + 1);
    if (!name.empty() && name != asked[i])
      out.push_back(asked[i] + " -> " + name + " (a file with that name was already there)");
  }
  return out;
}

}  // namespace sivo::operator_
