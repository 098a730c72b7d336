#include "operator/shell/win_paths.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_separator(char c) { return std::string_view("|&;<>()\"`").find(c) != std::string_view::npos; }

bool drive_start(std::string_view t, size_t i) {
  if (i + 2 >= t.size() || !is_letter(t[i]) || t[i + 1] != ':' || (t[i + 2] != '\\' && t[i + 2] != '/'))
    return false;
  if (i == 0) return true;
  const char p = t[i - 1];
  return is_blank(p) || p == '"' || p == '\'' || p == '<' || p == '=' || p == '>';
}

size_t path_end(std::string_view t, size_t i) {
  while (i < t.size()) {
    const char c = t[i];
    if (is_blank(c) || is_separator(c)) break;
    if (c == '\'' && !(i + 1 < t.size() && is_alnum(t[i + 1]))) break;
    ++i;
  }
  return i;
}

// The word before position p (after spaces and tabs), with its start; empty when nothing was skipped.
std::pair<std::string_view, size_t> previous_word(std::string_view t, size_t p) {
  size_t i = p;
  while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) --i;
  if (i == p) return {{}, p};
  const size_t end = i;
  while (i > 0 && !is_blank(t[i - 1])) --i;
  return {t.substr(i, end - i), i};
}

bool is_inline_script_quote(std::string_view t, size_t q) {
  auto [flag, start] = previous_word(t, q);
  std::string f = text::ascii_lower(flag);
  while (f.starts_with("-")) f.erase(0, 1);
  if (f.empty() || f.find('c') == std::string::npos) return false;
  for (char c : f) {
    if (!is_letter(c)) return false;
  }
  for (;;) {
    auto [word, word_start] = previous_word(t, start);
    if (word.empty()) return false;
    if (word.starts_with("-")) {
      start = word_start;
      continue;
    }
    std::string base(word);
    const size_t cut = base.find_last_of("/\\");
    if (cut != std::string::npos) base = base.substr(cut + 1);
    base = text::ascii_lower(base);
    if (base.ends_with(".exe")) base.resize(base.size() - 4);
    for (const auto shell : {"bash", "sh", "dash", "zsh", "ksh", "ash", "busybox"}) {
      if (base == shell) return true;
    }
    return false;
  }
}

std::string quoted_path(const std::string& p) {
  const bool plain = p.find_first_of(" \t\\'") == std::string::npos;
  if (plain) return p;
  if (p.find_first_of(" \t'") == std::string::npos && p.find_first_of("*?") != std::string::npos) {
    std::string out = p;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  std::string out = "'";
  for (char c : p) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string rewrite_windows_paths(std::string_view t, PathExists exists_fn) {
  if (t.find(':') == std::string_view::npos) return std::string(t);
  const auto exists = [&](const std::string& p) {
    if (exists_fn) return exists_fn(p);
    std::error_code ec;
    return fs::exists(p, ec);
  };
  const auto is_folder = [&](const std::string& p) {
    if (exists_fn) return exists_fn(p);
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      const bool script = is_inline_script_quote(t, i);
      out += c;
      ++i;
      while (i < t.size()) {
        if (t[i] == c) {
          out += c;
          ++i;
          break;
        }
        if (script && drive_start(t, i)) {
          while (i < t.size() && !is_blank(t[i]) && t[i] != c && t[i] != '"' && t[i] != '\'') {
            out += t[i] == '\\' ? '/' : t[i];
            ++i;
          }
          continue;
        }
        if (c == '"' && t[i] == '\\' && i + 1 < t.size()) {
          out += t.substr(i, 2);
          i += 2;
          continue;
        }
        out += t[i++];
      }
      continue;
    }
    if (c == '\\' && i + 1 < t.size()) {
      out += t.substr(i, 2);
      i += 2;
      continue;
    }
    if (drive_start(t, i)) {
      size_t end = path_end(t, i);
      for (;;) {
        size_t j = end;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        if (j == end || j >= t.size() || t[j] == '"' || t[j] == '\'' || is_separator(t[j])) break;
        const size_t longer_end = path_end(t, j);
        if (longer_end <= j) break;
        const std::string shorter(t.substr(i, end - i));
        const std::string longer(t.substr(i, longer_end - i));
        std::string parent = longer;
        const size_t cut = parent.find_last_of("\\/");
        parent = cut == std::string::npos ? std::string() : parent.substr(0, cut);
        if (!(exists(longer) || (!parent.empty() && is_folder(parent) && parent.size() >= shorter.size())))
          break;
        end = longer_end;
      }
      out += quoted_path(std::string(t.substr(i, end - i)));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string normalize_windows_command(std::string_view command) {
  const std::string lower = text::ascii_lower(command);
  if (lower.starts_with("cmd /c") || lower.starts_with("cmd.exe /c") || lower.starts_with("powershell") ||
      lower.starts_with("pwsh")) {
    return std::string(command);
  }
  for (const auto cmdlet :
       {"new-item", "move-item", "copy-item", "remove-item", "get-childitem", "rename-item", "set-location",
        "get-content", "set-content", "test-path", "get-item"}) {
    if (lower.find(cmdlet) == std::string::npos) continue;
    return encoded_powershell_command(command);
  }
  std::string step;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command.substr(i).starts_with("/mnt/") && i + 6 < command.size() + 0 && is_letter(command[i + 5]) &&
        command[i + 6] == '/') {
      step += static_cast<char>(std::toupper(static_cast<unsigned char>(command[i + 5])));
      step += ":/";
      i += 6;
      continue;
    }
    step += command[i];
  }
  std::string slashed;
  for (size_t i = 0; i < step.size(); ++i) {
    if (is_letter(step[i]) && (i == 0 || !is_alnum(step[i - 1])) && i + 2 < step.size() &&
        step[i + 1] == ':' && step[i + 2] == '\\') {
      slashed += step.substr(i, 2);
      i += 2;
      while (i < step.size() && !is_blank(step[i]) && step[i] != '"' && step[i] != '\'') {
        slashed += step[i] == '\\' ? '/' : step[i];
        ++i;
      }
      --i;
      continue;
    }
    slashed += step[i];
  }
  std::string result;
  size_t start = 0;
  while (start <= slashed.size()) {
    size_t end = slashed.find("&&", start);
    if (end == std::string::npos) end = slashed.size();
    const std::string segment = slashed.substr(start, end - start);
    size_t w = 0;
    while (w < segment.size() && is_blank(segment[w])) ++w;
    size_t we = w;
    while (we < segment.size() && !is_blank(segment[we])) ++we;
    const std::string word = text::ascii_lower(segment.substr(w, we - w));
    const std::string rest = segment.substr(we);
    std::string replacement;
    if (word == "move" || word == "ren" || word == "rename") replacement = "mv";
    if (word == "copy") replacement = "cp";
    if (word == "del" || word == "erase") replacement = "rm";
    if (word == "dir") replacement = "ls";
    if (word == "md") replacement = "mkdir -p";
    if (word == "rd" || word == "rmdir") replacement = "rmdir";
    if (word == "type") replacement = "cat";
    if (word == "mkdir") replacement = text::trim(rest).starts_with("-p") ? "mkdir" : "mkdir -p";
    result += replacement.empty() ? segment : segment.substr(0, w) + replacement + rest;
    if (end == slashed.size()) break;
    result += "&&";
    start = end + 2;
  }
  if (result != command) {
    log::out("[Operator] bash on Windows: normalized " + text::utf8_prefix_chars(command, 80) + " -> " +
             text::utf8_prefix_chars(result, 80));
  }
  return result;
}

std::string encoded_powershell_command(std::string_view command) {
  std::string utf16;
  const auto unit = [&utf16](uint16_t u) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < command.size();) {
    const auto c = static_cast<unsigned char>(command[i]);
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < command.size()) {
      cp = ((c & 0x07) << 18) | ((command[i + 1] & 0x3F) << 12) | ((command[i + 2] & 0x3F) << 6) |
           (command[i + 3] & 0x3F);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < command.size()) {
      cp = ((c & 0x0F) << 12) | ((command[i + 1] & 0x3F) << 6) | (command[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < command.size()) {
      cp = ((c & 0x1F) << 6) | (command[i + 1] & 0x3F);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return "powershell -NoProfile -NonInteractive -EncodedCommand " + base64_encode(utf16);
}

}  // namespace sivo::operator_
