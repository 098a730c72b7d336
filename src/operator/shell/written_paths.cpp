#include "operator/shell/written_paths.h"

#include <algorithm>

#include "core/text.h"

namespace sivo::operator_ {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string> simple_words(std::string_view t) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '&' || c == '|') {
      flush();
      if (i + 1 < t.size() && t[i + 1] == c) {
        words.push_back(std::string(2, c));
        ++i;
      } else {
        words.push_back(std::string(1, c));
      }
    } else if (c == ';') {
      flush();
      words.push_back(";");
    } else if (is_ws(c)) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return words;
}

bool absolute_looking(std::string_view p) {
  return p.starts_with("/") || p.starts_with("~/") || p.find(":\\") != std::string_view::npos ||
         p.find(":/") != std::string_view::npos;
}

bool is_flag(std::string_view w) { return w.starts_with("-"); }

}  // namespace

bool is_separator_word(std::string_view w) {
  return w == ";" || w == "|" || w == "&" || w == "&&" || w == "||";
}

bool is_path_like_word(std::string_view w) {
  if (w.empty() || w.starts_with("-") || is_separator_word(w)) return false;
  return absolute_looking(w) || w.find('/') != std::string_view::npos ||
         w.find('.') != std::string_view::npos;
}

bool is_real_write_path(std::string_view w) {
  if (w == "/dev/null" || w == "/dev/stderr" || w == "/dev/stdout") return false;
  if (w.ends_with(">/dev/null") || w.ends_with(">/dev/stderr") || w.ends_with(">/dev/stdout")) return false;
  if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;  // also empty
  return w != "&1" && w != "&2" && w != "_";
}

std::vector<std::string> redirect_targets(std::string_view t) {
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '>') continue;
    if (i > 0 && (t[i - 1] == '-' || t[i - 1] == '=' || t[i - 1] == '>')) continue;
    size_t j = i + 1;
    if (j < t.size() && t[j] == '>') ++j;
    while (j < t.size() && is_ws(t[j])) ++j;
    if (j >= t.size()) break;
    std::string target;
    if (t[j] == '"' || t[j] == '\'' || t[j] == '`') {
      const char q = t[j++];
      while (j < t.size() && t[j] != q) {
        if (t[j] == '\\' && j + 1 < t.size()) ++j;
        target += t[j++];
      }
    } else if (t[j] == '&' || t[j] == '|') {
      continue;
    } else {
      while (j < t.size() && !is_ws(t[j]) && t[j] != '&' && t[j] != ')' && t[j] != ';' && t[j] != '|')
        target += t[j++];
    }
    std::string_view v = target;
    while (!v.empty() && std::string_view("\"',;`").find(v.front()) != std::string_view::npos)
      v.remove_prefix(1);
    while (!v.empty() && std::string_view("\"',;`").find(v.back()) != std::string_view::npos)
      v.remove_suffix(1);
    v = text::trim(v);
    if (is_real_write_path(v) && std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
  }
  return out;
}

std::vector<std::string> redirect_write_paths(std::string_view t) {
  std::vector<std::string> out = redirect_targets(t);
  std::erase_if(out, [](const std::string& v) { return !absolute_looking(v); });
  return out;
}

std::vector<std::string> shell_command_write_paths(std::string_view command) {
  std::vector<std::string> found = redirect_write_paths(command);
  const auto words = simple_words(command);
  auto add = [&found](std::string_view w) {
    if (is_path_like_word(w)) found.emplace_back(w);
  };
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& program = words[k];
    size_t end = k + 1;
    while (end < words.size() && !is_separator_word(words[end])) ++end;
    const auto rest = [&](size_t i) -> const std::string& { return words[i]; };
    if (program == "sed") {
      bool in_place = false, script = false;
      for (size_t i = k + 1; i < end; ++i) {
        const std::string& w = rest(i);
        if (w == "--in-place" || w.starts_with("--in-place=") || w == "-i" || w.starts_with("-i.") ||
            (is_flag(w) && w != "-e" && w != "-f" && !w.starts_with("--") &&
             w.find('i') != std::string::npos)) {
          in_place = true;
        } else if (w == "-e" || w == "-f") {
          script = true;
          ++i;
        } else if (w.starts_with("-e") || w.starts_with("-f")) {
          script = true;
        } else if (is_flag(w)) {
        } else if (!script) {
          script = true;
        } else if (in_place) {
          add(w);
        }
      }
    } else if (program == "perl") {
      bool in_place = false;
      for (size_t i = k + 1; i < end; ++i) {
        const std::string& w = rest(i);
        if (is_flag(w)) {
          if (w.find('i') != std::string::npos) in_place = true;
          if (w == "-e" || (w.size() >= 3 && w.find('e') != std::string::npos)) ++i;
        } else if (in_place) {
          add(w);
        }
      }
    } else if (program == "cp" || program == "mv" || program == "install") {
      std::string last;
      for (size_t i = k + 1; i < end; ++i) {
        if (!is_flag(rest(i)) && is_path_like_word(rest(i))) last = rest(i);
      }
      if (!last.empty()) found.push_back(last);
    } else if (program == "dd") {
      for (size_t i = k + 1; i < end; ++i) {
        if (rest(i).starts_with("of=")) add(std::string_view(rest(i)).substr(3));
      }
    } else if (program == "patch" || program == "tee") {
      for (size_t i = k + 1; i < end; ++i) {
        if (is_flag(rest(i))) continue;
        add(rest(i));
        break;
      }
    } else if (program == "truncate") {
      for (size_t i = k + 1; i < end; ++i) {
        if (rest(i) == "-s") {
          ++i;
        } else if (!is_flag(rest(i))) {
          add(rest(i));
        }
      }
    } else if (program == "touch") {
      for (size_t i = k + 1; i < end; ++i) {
        if (!is_flag(rest(i))) add(rest(i));
      }
    }
  }
  std::erase_if(found, [](const std::string& w) { return !is_real_write_path(w); });
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace sivo::operator_
