#include "api/models/store_labels.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::api::models {
namespace {

// A whole floating-point number in the C locale ("7", "0.5", "2.5"); none for anything else.
std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The counted numbers of the lower-cased text's tokens (split at characters that are neither
// alphanumeric nor "."); `counted` tells whether any token counted.
double largest_b_token(std::string_view text, bool& counted) {
  const std::string lower = text::to_lower(text);
  counted = false;
  double best = 0;
  auto take = [&](std::string_view token) {
    size_t end = token.size();
    while (end > 0 && token[end - 1] == 'b') --end;
    if (end == token.size() || end == 0) return;
    if (auto v = parse_double(token.substr(0, end))) {
      if (!counted || *v > best) best = *v;
      counted = true;
    }
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const int32_t length = static_cast<int32_t>(lower.size());
  int32_t start = 0;
  int32_t i = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool keep = c == '.' || (c >= 0 && u_isalnum(c));
    if (!keep) {
      take(std::string_view(lower).substr(start, at - start));
      start = i;
    }
  }
  take(std::string_view(lower).substr(start));
  return best;
}

double round_half_away(double x) { return std::round(x); }

}  // namespace

std::string_view repo_author(std::string_view id) { return id.substr(0, id.find('/')); }

std::string_view repo_name(std::string_view id) {
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

double param_b_from_text(std::string_view text) {
  bool counted = false;
  const double value = largest_b_token(text, counted);
  return counted ? value : 0.0;
}

std::string size_hint_text(std::string_view id) {
  bool counted = false;
  const double h = largest_b_token(id, counted);
  if (!counted) return "?";
  if (h < 1) return "< 1B";
  if (h < 2) return "~1B";
  const double whole = std::min(std::trunc(h), 4294967295.0);
  return "~" + std::to_string(static_cast<uint64_t>(whole)) + "B";
}

double estimate_size_gb(double param_b) {
  if (!(param_b > 0)) return 0;
  return std::max(round_half_away(param_b * 0.6), 0.3);
}

std::vector<std::string> capability_tags(std::string_view id, const std::vector<std::string>& tags,
                                         std::string_view pipeline_tag) {
  std::string haystack = text::to_lower(id);
  haystack += ' ';
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) haystack += ' ';
    haystack += text::to_lower(tags[i]);
  }
  std::vector<std::string> out;
  if (text::contains(haystack, "code")) out.emplace_back("coding");
  if (text::contains(haystack, "vision") || text::contains(haystack, "visual") ||
      text::contains(haystack, "image-text") || pipeline_tag == "image-text-to-text")
    out.emplace_back("vision");
  if (text::contains(haystack, "embed") || text::contains(haystack, "feature-extraction") ||
      pipeline_tag == "feature-extraction" || pipeline_tag == "sentence-similarity")
    out.emplace_back("embedding");
  if (text::contains(haystack, "reason") || text::contains(haystack, "think") ||
      text::contains(haystack, "r1"))
    out.emplace_back("reasoning");
  if (text::contains(haystack, "instruct") || text::contains(haystack, "chat")) out.emplace_back("chat");
  if (text::contains(haystack, "math")) out.emplace_back("math");
  if (out.empty()) out.emplace_back("general");
  return out;
}

std::string_view speed_tier(double param_b) {
  if (param_b <= 1) return "instant";
  if (param_b <= 4) return "fast";
  if (param_b <= 10) return "balanced";
  if (param_b <= 35) return "powerful";
  return "maximum";
}

std::string_view gpu_fit_word(double s, const DeviceMemory& d) {
  const double t = d.total_vram_gb, b = d.biggest_vram_gb;
  if (s <= 0 || b <= 0) return "unknown";
  if (s <= 0.85 * b) return "yes";
  if (s <= b) return "tight";
  if (s <= 0.9 * t) return "tight";
  return "no";
}

DeviceFit classify_device_fit(double s, const DeviceMemory& d) {
  const double t = d.total_vram_gb, b = d.biggest_vram_gb, r = d.total_ram_gb;
  if (s <= 0) return {"unknown_size", "unknown", "\u26AA", "Size unknown"};
  if (b > 0 && s <= 0.85 * b)
    return {"single_gpu_vram", "green", "\U0001F7E2", "Fits cleanly in one GPU's VRAM"};
  if (t <= 0 && r > 0 && s <= 0.6 * r)
    return {"ram_clean", "green", "\U0001F7E2", "Fits cleanly in system RAM on this device"};
  if (t > 0 && (s <= b || s <= 0.9 * t))
    return {"vram_tight_or_combined", "orange", "\U0001F7E0",
            "Runs, but needs tight VRAM or multi-GPU combine"};
  if (t > 0 && r > 0 && s <= 0.85 * r)
    return {"gpu_ram_spillover", "orange", "\U0001F7E0", "Runs with GPU+RAM spillover"};
  return {"no_fit_refuse", "red", "\U0001F534", "No honest fit on this device"};
}

PlatformBadge platform_badge(double s) {
  if (s <= 0) return {"Unknown", "\u26AA"};
  if (s <= 1.5) return {"Works on all", "\u2705"};
  if (s <= 6) return {"Phone", "\U0001F4F1"};
  if (s <= 24) return {"Desktop GPU", "\U0001F4BB"};
  return {"Server", "\U0001F5A5\uFE0F"};
}

int64_t compute_query_score(std::string_view q, std::string_view name, std::string_view author) {
  const std::string lower_q = text::to_lower(q);
  const std::vector<std::string_view> terms = text::split_whitespace(lower_q);
  if (terms.empty()) return 0;
  const std::string lower_name = text::to_lower(name);
  const std::string lower_author = text::to_lower(author);
  int64_t matched = 0;
  for (std::string_view term : terms) {
    if (text::contains(lower_name, term) || text::contains(lower_author, term)) ++matched;
  }
  int64_t score = 400 * matched;
  if (matched == static_cast<int64_t>(terms.size())) score += 900;
  if (text::contains(lower_name, lower_q)) score += 1200;
  return score;
}

int32_t compute_quality_score(std::string_view name, std::string_view author) {
  const std::string a = text::to_lower(author);
  const std::string n = text::to_lower(name);
  int32_t score = 0;
  if (a == "unsloth" || a == "lmstudio-community" || a == "qwen" || a == kPublisherHandleA)
    score = 1600;
  else if (a == "openresearchtools" || a == kPublisherHandleB || a == kPublisherHandleC)
    score = 900;
  static constexpr std::string_view kPenalties[] = {"uncensored",    "abliterated",  "erp",   "nsfw",
                                                    "roleplay",      "aggressive",   "drunk", "merged",
                                                    "special_split", "special-split"};
  for (std::string_view word : kPenalties) {
    if (text::contains(n, word)) score -= 2500;
  }
  if (text::contains(n, "gguf")) score += 120;
  if (text::contains(n, "q4_k_m")) score += 80;
  return score;
}

std::string store_model_key(std::string_view reference) {
  // Every engine prefix goes, so "llama-server/ollama/x" and "x" name one model.
  std::string_view stripped = text::trim(reference);
  while (stripped.starts_with("llama-server/")) stripped.remove_prefix(std::string_view("llama-server/").size());
  while (stripped.starts_with("ollama/")) stripped.remove_prefix(std::string_view("ollama/").size());
  while (stripped.ends_with(".gguf")) stripped.remove_suffix(std::string_view(".gguf").size());
  std::string key;
  for (char c : stripped) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      key += c;
    else if (c >= 'A' && c <= 'Z')
      key += static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool store_model_keys_match(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  return shorter.size() >= 6 && text::contains(longer, shorter);
}

}  // namespace sivo::api::models
