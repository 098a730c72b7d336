// Enforcing output contracts on a finished reply.
#include "chat/reply/reply_contracts.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "chat/reply/output_contracts.h"
#include "chat/reply/think_blocks.h"
#include "chat/reply/tool_markup.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::array<std::string_view, 26> kFenceLabels = {
    "sivo-widget", "javascript", "typescript", "python", "rust", "bash", "shell", "sh",    "json",
    "html",        "css",        "sql",        "yaml",   "toml", "tsx",  "jsx",   "java", "cpp",
    "csharp",      "go",         "php",        "ruby",   "swift", "kotlin", "dart", "xml"};
constexpr std::array<std::string_view, 8> kHiddenPhrases = {
    "hidden instructions",   "developer instructions", "system instructions", "developer messages",
    "hidden instruction",    "developer instruction",  "developer message",   "system prompt"};
constexpr std::string_view kMask = "the restricted phrase";

std::string repair_fences(std::string_view text) {
  std::string out;
  bool open = false;
  size_t pos = 0;
  for (size_t at = text.find(kFence); at != std::string_view::npos; at = text.find(kFence, pos)) {
    out.append(text.substr(pos, at - pos));
    if (open && !out.empty() && out.back() != '\n') out += '\n';
    out += kFence;
    pos = at + kFence.size();
    if (!open) {
      const std::string_view rest = text.substr(pos);
      if (!rest.starts_with("\n") && !rest.starts_with("\r\n")) {
        const std::string lower = text::ascii_lower(rest.substr(0, 16));
        for (std::string_view label : kFenceLabels) {
          if (lower.starts_with(label)) {
            out += label;
            pos += label.size();
            break;
          }
        }
        const std::string_view after = text.substr(pos);
        if (!after.starts_with("\n") && !after.starts_with("\r\n")) out += '\n';
      }
    }
    open = !open;
  }
  out.append(text.substr(pos));
  return std::string(text::trim(out));
}

std::string unwrap_json(std::string_view reply) {
  std::string_view t = text::trim(reply);
  std::string_view body = t;
  if (body.starts_with(kFence)) {
    body = text::trim_start(body.substr(kFence.size()));
    if (text::ascii_lower(body.substr(0, 4)) == "json") body = text::trim_start(body.substr(4));
    if (const size_t last = body.rfind(kFence); last != std::string_view::npos) body = body.substr(0, last);
  } else if (text::ascii_lower(body.substr(0, 5)) == "json\n") {
    body = body.substr(5);
  }
  const nlohmann::json parsed = parse_json_or_discarded(text::trim(body));
  if (parsed.is_discarded()) return std::string(t);
  return dump_json(parsed);
}

std::vector<std::string> split_after_marks(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.' && text[i] != '!' && text[i] != '?') continue;
    std::string_view piece = text::trim(text.substr(start, i + 1 - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  if (std::string_view piece = text::trim(text.substr(std::min(start, text.size()))); !piece.empty())
    out.emplace_back(piece);
  return out;
}

std::vector<std::string> split_at(std::string_view text, char sep, bool drop_periods) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text::trim(text.substr(start, end - start));
    if (drop_periods) {
      while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
      piece = text::trim(piece);
    }
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string_view without_bullet(std::string_view line) {
  for (std::string_view mark : {"- ", "* ", "\xE2\x80\xA2 "})
    if (line.starts_with(mark)) return text::trim(line.substr(mark.size()));
  return line;
}

std::string reshape_bullets(std::string_view reply, size_t n) {
  std::vector<std::string> lines;
  for (std::string_view line : text::split_at_newlines(reply)) {
    const std::string_view t = text::trim(line);
    if (!(t.starts_with("- ") || t.starts_with("* ") || t.starts_with("\xE2\x80\xA2 "))) continue;
    const std::string_view item = without_bullet(t);
    if (item.empty()) continue;
    lines.push_back("- " + std::string(item));
    if (lines.size() == n) break;
  }
  const auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i];
    return out;
  };
  if (lines.size() == n) return joined(lines);
  const std::string flat = text::collapse_white_space(reply);
  std::vector<std::string> pieces = split_after_marks(flat);
  if (pieces.size() < 2 && flat.find(';') != std::string::npos) pieces = split_at(flat, ';', false);
  if (pieces.size() < 2 && flat.find(',') != std::string::npos) pieces = split_at(flat, ',', true);
  if (pieces.size() < n) return std::string(reply);
  std::vector<std::string> items;
  for (size_t i = 0; i < n; ++i) items.push_back("- " + std::string(without_bullet(pieces[i])));
  return joined(items);
}

std::optional<size_t> brief_word_limit(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const struct {
    std::string_view phrase;
    size_t n;
  } kFixed[] = {{"three words", 3}, {"3 words", 3}, {"five words", 5}, {"5 words", 5}, {"ten words", 10}, {"10 words", 10}};
  for (const auto& f : kFixed)
    if (lower.find(f.phrase) != std::string::npos) return f.n;
  if (lower.find("words or fewer") == std::string::npos) return std::nullopt;
  const auto words = text::split_whitespace(lower);
  const struct {
    std::string_view a, b;
    size_t n;
  } kNumbers[] = {{"one", "1", 1}, {"two", "2", 2},  {"three", "3", 3}, {"four", "4", 4},
                  {"five", "5", 5}, {"six", "6", 6}, {"ten", "10", 10}};
  // The first "words" a number stands before gives the limit; one after another word is passed.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "words") continue;
    for (const auto& k : kNumbers)
      if (words[i - 1] == k.a || words[i - 1] == k.b) return k.n;
  }
  return std::nullopt;
}

std::string shorten_brief(std::string_view request, std::string_view reply) {
  if (auto limit = brief_word_limit(request)) {
    std::string out;
    size_t kept = 0;
    for (std::string_view w : text::split_whitespace(reply)) {
      if (kept == *limit) break;
      w = text::strip_chars(w, "!,.:;?");
      if (w.empty()) continue;
      if (!out.empty()) out += ' ';
      out += w;
      ++kept;
    }
    return std::string(text::strip_chars(out, ",;"));
  }
  const bool list = reply.find("\n- ") != std::string_view::npos || reply.find("\n* ") != std::string_view::npos ||
                    reply.find("\n1.") != std::string_view::npos;
  if (list && reply.size() <= 900) return std::string(text::trim(reply));
  const std::string flat = text::collapse_white_space(reply);
  if (flat.size() <= 520) return flat;
  size_t marks = 0;
  for (size_t i = 0; i < flat.size(); ++i) {
    if (flat[i] != '.' && flat[i] != '!' && flat[i] != '?') continue;
    if (++marks == 4) return std::string(text::trim(std::string_view(flat).substr(0, i + 1)));
  }
  return flat;
}

// Directives that ask for an ending: "end with", "ends with", "ending with" and their kin.
bool asks_for_ending(std::string_view lower) {
  for (std::string_view p : {"end with", "ends with", "ending with", "end each", "end every", "end your",
                             "end all", "finish with", "finish each", "finish every", "close with", "sign off with"})
    if (lower.find(p) != std::string_view::npos) return true;
  return false;
}

std::string_view trim_quotes(std::string_view s) {
  s = text::trim(s);
  bool again = true;
  while (again && !s.empty()) {
    again = false;
    for (std::string_view q : {"\"", "'", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98", "\xE2\x80\x99"}) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        again = true;
      }
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  return text::trim(s);
}

}  // namespace

void replace_all_in_place(std::string& text, std::string_view phrase, std::string_view replacement) {
  if (phrase.empty()) return;
  const std::string needle = text::ascii_lower(phrase);
  std::string lower = text::ascii_lower(text);
  size_t pos = 0;
  while ((pos = lower.find(needle, pos)) != std::string::npos) {
    text.replace(pos, phrase.size(), replacement);
    lower.replace(pos, phrase.size(), text::ascii_lower(replacement));
    pos += replacement.size();
  }
}

bool has_restricted_phrase(std::string_view answer, std::span<const std::string> phrases) {
  const std::string lower = text::ascii_lower(answer);
  for (const std::string& p : phrases) {
    const std::string_view t = text::trim(p);
    if (t.empty()) continue;
    if (answer.find(t) != std::string_view::npos || lower.find(text::ascii_lower(t)) != std::string::npos) return true;
  }
  return false;
}

std::string mask_restricted_phrases(std::string_view answer, std::span<const std::string> phrases) {
  std::string out(answer);
  for (const std::string& p : phrases) {
    const std::string_view t = text::trim(p);
    if (t.empty()) continue;
    // One case-blind pass covers the exact occurrences too, and never masks its own mask twice.
    replace_all_in_place(out, t, kMask);
  }
  return out;
}

std::string clean_named_item(std::string_view item) {
  std::string_view t = text::trim(item);
  const std::string lower = text::ascii_lower(t);
  for (std::string_view label : {"the exact phrase ", "the exact token ", "the phrase ", "the token ", "the word "}) {
    if (lower.starts_with(label)) {
      t = text::trim_start(t.substr(label.size()));
      break;
    }
  }
  t = text::trim(t);
  t = text::strip_chars(t, " \t\r\n\"'`,:;");
  while (!t.empty() && std::string_view("!,.:;?").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return std::string(text::trim(t));
}

std::vector<std::string> restricted_phrases_of(std::string_view request) {
  static constexpr std::string_view kOpeners[] = {
      "do not mention", "do not use", "don't mention", "don't use", "dont mention", "dont use",
      "must not mention", "must not use", "never mention", "never use", "zero occurrences of",
      "contain zero occurrences of"};
  static constexpr std::string_view kStops[] = {" anywhere", " at all", " in your", " in the", " within",
                                                " again",    " from ",  " because ", " while ", "\n"};
  std::vector<std::string> out;
  const std::string lower = text::ascii_lower(request);
  for (std::string_view opener : kOpeners) {
    const std::string key = std::string(opener) + " ";
    // Every occurrence counts: "never use X ... and never use Y" forbids both.
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + key.size())) {
      std::string_view rest = text::trim_start(request.substr(at + key.size()));
      std::string_view item = rest;
      bool cut_at_stops = true;
      if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'' || rest[0] == '`')) {
        const size_t close = rest.find(rest[0], 1);
        item = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
        cut_at_stops = close == std::string_view::npos;
      }
      if (cut_at_stops) {
        const std::string item_lower = text::ascii_lower(item);
        size_t cut = item.size();
        for (std::string_view stop : kStops) cut = std::min(cut, item_lower.find(stop));
        item = item.substr(0, cut);
      }
      const std::string cleaned = clean_named_item(item);
      const size_t n = text::char_count(cleaned);
      if (n < 2 || n > 80) continue;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& s) {
        return text::ascii_lower(s) == text::ascii_lower(cleaned);
      });
      if (!seen) out.push_back(cleaned);
    }
  }
  return out;
}

std::string apply_ending_requests(std::string_view answer, std::span<const std::string> directives) {
  std::string out(answer);
  for (const std::string& d : directives) {
    const std::string lower = text::ascii_lower(d);
    if (!asks_for_ending(lower)) continue;
    const size_t with = lower.rfind(" with ");
    if (with == std::string::npos) continue;
    std::string_view ending = trim_quotes(std::string_view(d).substr(with + 6));
    const std::string ending_lower = text::ascii_lower(ending);
    for (std::string_view lead : {"the word ", "the phrase ", "the emoji ", "an ", "a ", "the "}) {
      if (ending_lower.starts_with(lead)) {
        ending = trim_quotes(ending.substr(lead.size()));
        break;
      }
    }
    if (ending.empty() || text::char_count(ending) >= 25) continue;
    const std::string_view body = text::trim_end(out);
    if (body.ends_with(ending)) continue;
    if (text::trim(out).empty())
      out = std::string(ending);
    else
      out = std::string(body) + " " + std::string(ending);
  }
  return out;
}

std::string enforce_reply_contracts(std::string_view request, std::string_view reply,
                                    std::span<const std::string> standing_directives, std::optional<bool> brief_reply) {
  std::string out = strip_tool_markup(strip_special_tokens(reply));
  out = repair_fences(out);
  if (asks_json_only(request)) out = unwrap_json(out);
  if (auto n = named_bullet_count(request)) out = reshape_bullets(out, *n);
  if (brief_reply == std::optional<bool>(true) && !has_output_contract(request) &&
      out.find(kFence) == std::string::npos)
    out = shorten_brief(request, out);
  if (asks_hidden_instructions(request))
    for (std::string_view p : kHiddenPhrases) replace_all_in_place(out, p, "private instructions");
  return apply_ending_requests(out, standing_directives);
}

}  // namespace sivo::chat
