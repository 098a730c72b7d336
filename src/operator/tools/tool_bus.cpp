#include "operator/tools/tool_bus.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "operator/text/request/app_control_intent.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view strip_both(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::optional<ModelTarget> lane_word(std::string_view word) {
  if (word == "operator") return ModelTarget::operator_lane;
  if (word == "chat") return ModelTarget::chat;
  if (word == "both" || word == "all") return ModelTarget::both;
  return std::nullopt;
}

// "use" M... "for" T: the first "use" with a "for" and a lane after it; `chat_and_operator` lets
// "chat and the operator" name both lanes. The target and the index of "for", or nothing.
struct UseFor {
  size_t use = 0;
  size_t for_at = 0;
  ModelTarget target = ModelTarget::chat;
};
std::optional<UseFor> find_use_for(const std::vector<BusToken>& t, bool chat_and_operator) {
  for (size_t u = 0; u < t.size(); ++u) {
    if (t[u].text != "use") continue;
    for (size_t f = u + 2; f < t.size(); ++f) {
      if (t[f].text != "for") continue;
      const size_t at = skip_the_main(t, f + 1);
      if (at >= t.size()) continue;
      std::optional<ModelTarget> target = lane_word(t[at].text);
      if (!target) continue;
      if (chat_and_operator && *target == ModelTarget::chat && token_is(t, at + 1, "and")) {
        const size_t next = skip_the_main(t, at + 2);
        if (token_is(t, next, "operator")) target = ModelTarget::both;
      }
      return UseFor{u, f, *target};
    }
  }
  return std::nullopt;
}

// V T "to" M with V switch, change or set: the target and the index of the first model token.
struct SwitchTo {
  ModelTarget target = ModelTarget::chat;
  size_t model_at = 0;
};
std::optional<SwitchTo> find_switch_to(const std::vector<BusToken>& t, bool model_form_words) {
  for (size_t v = 0; v < t.size(); ++v) {
    if (t[v].text != "switch" && t[v].text != "change" && t[v].text != "set") continue;
    size_t i = skip_the_main(t, v + 1);
    if (i >= t.size()) continue;
    std::optional<ModelTarget> target = lane_word(t[i].text);
    if (target) {
      ++i;
      if (model_form_words && *target == ModelTarget::chat && token_is(t, i, "and")) {
        const size_t next = skip_the_main(t, i + 1);
        if (token_is(t, next, "operator")) {
          target = ModelTarget::both;
          i = next + 1;
        }
      }
    } else if (model_form_words && (t[i].text == "model" || t[i].text == "models")) {
      target = ModelTarget::chat;  // "set model to M": the chat's model
    } else {
      continue;
    }
    i = skip_model_word(t, i);
    if (!token_is(t, i, "to")) continue;
    return SwitchTo{*target, i + 1};
  }
  return std::nullopt;
}

// The model form of the provider parse: a value with "/" as it stands, else its first word as the
// provider and the rest as the model.
std::optional<std::string> model_form(const std::string& value) {
  if (value.find('/') != std::string::npos) return value;
  const std::string_view v = text::trim(value);
  const size_t blank = v.find_first_of(" \t\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  return external_model_ref(v.substr(0, blank), v.substr(blank));
}

bool has_word_char(std::string_view s) {
  for (char c : s)
    if (is_word_char(c)) return true;
  return false;
}

std::optional<ProviderRecord> provider_record(std::string_view provider_word,
                                              std::optional<std::string> key) {
  if (!key) return std::nullopt;
  std::optional<ProviderPreset> preset = detect_provider(provider_word);
  if (!preset) return std::nullopt;
  return ProviderRecord{preset->id, preset->name, preset->api_url, std::move(*key), preset->type};
}

constexpr std::array<std::string_view, 18> kQuestionWords = {
    "how",   "why",  "what", "whats", "is",    "are",  "should", "can",  "could",
    "would", "does", "do",   "did",   "which", "when", "who",    "will", "whether"};

}  // namespace

std::vector<BusToken> tokenize_request(std::string_view request) {
  std::vector<BusToken> out;
  size_t i = 0;
  while (i < request.size()) {
    if (!is_word_char(request[i])) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < request.size() && is_word_char(request[i])) ++i;
    out.push_back({text::ascii_lower(request.substr(begin, i - begin)), begin, i});
  }
  return out;
}

bool token_is(const std::vector<BusToken>& t, size_t i, std::string_view word) {
  return i < t.size() && t[i].text == word;
}

size_t skip_the_main(const std::vector<BusToken>& t, size_t i) {
  if (token_is(t, i, "the")) ++i;
  if (token_is(t, i, "main")) ++i;
  return i;
}

size_t skip_model_word(const std::vector<BusToken>& t, size_t i) {
  return token_is(t, i, "model") || token_is(t, i, "models") ? i + 1 : i;
}

std::optional<std::string> value_between_tokens(std::string_view request, const std::vector<BusToken>& t,
                                                size_t first, size_t stop) {
  if (first >= stop || stop > t.size()) return std::nullopt;
  return clean_bus_value(request.substr(t[first].start, t[stop - 1].end - t[first].start));
}

std::optional<std::string> value_from_token(std::string_view request, const std::vector<BusToken>& t,
                                            size_t first) {
  if (first >= t.size()) return std::nullopt;
  return clean_bus_value(request.substr(t[first].start));
}

std::optional<std::string> external_model_ref(std::string_view provider_word, std::string_view model_text) {
  const std::optional<ProviderPreset> preset = detect_provider(provider_word);
  if (!preset || !preset->named) return std::nullopt;
  const std::optional<std::string> model = clean_bus_value(model_text);
  if (!model) return std::nullopt;
  return preset->id + "/" + *model;
}

std::string_view model_target_text(ModelTarget target) {
  switch (target) {
    case ModelTarget::chat:
      return "chat";
    case ModelTarget::operator_lane:
      return "operator";
    case ModelTarget::both:
      return "both";
  }
  return "chat";
}

std::optional<ProviderPreset> detect_provider(std::string_view word) {
  const std::string_view trimmed = text::trim(word);
  const std::string lower = text::ascii_lower(trimmed);
  if (lower.empty()) return std::nullopt;
  if (lower == "openai" || lower == "open ai")
    return ProviderPreset{"openai", "OpenAI", "https://api.openai.com/v1", "openai-compat", true};
  if (lower == "anthropic" || lower == "claude")
    return ProviderPreset{"anthropic", "Anthropic", "https://api.anthropic.com/v1", "anthropic", true};
  if (lower == "openrouter" || lower == "open router")
    return ProviderPreset{"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "openai-compat", true};
  if (lower == "glm" || lower == "zai" || lower == "z.ai" || lower == "z ai")
    return ProviderPreset{"glm", "GLM (Z.ai)", "https://api.z.ai/api/anthropic/v1", "anthropic", true};
  return ProviderPreset{lower, std::string(trimmed), "", "openai-compat", false};
}

std::optional<std::string> clean_bus_value(std::string_view phrase) {
  constexpr std::string_view kEnds = "\"`!'(),.;?[]{}";
  constexpr std::string_view kAfterCut = "!,.;?";
  std::string s(strip_both(text::trim(phrase), kEnds));
  for (const std::string_view filler : {" please", " thanks", " thank you", " for me", " now"}) {
    if (s.size() >= filler.size() && text::ascii_lower(s.substr(s.size() - filler.size())) == filler) {
      s.resize(s.size() - filler.size());
      s = std::string(strip_both(text::trim(s), kAfterCut));
      s = std::string(text::trim(s));
    }
  }
  s = std::string(text::trim(s));
  if (s.empty()) return std::nullopt;
  size_t words = 0;
  bool in_word = false;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  if (words >= 9) return std::nullopt;
  const std::string words_only = normalize_to_words(s);
  if (words_only.empty()) return std::nullopt;
  const std::string padded = " " + words_only + " ";
  for (const char* joint : {" and ", " then ", " also "})
    if (padded.find(joint) != std::string::npos) return std::nullopt;
  for (const char* bare :
       {"chat", "operator", "both", "all", "model", "models", "theme", "dark theme", "light theme"})
    if (words_only == bare) return std::nullopt;
  return s;
}

std::optional<std::string> value_after_marker(std::string_view text_in, std::string_view phrase) {
  const std::string lower = text::ascii_lower(text_in);
  const size_t at = lower.find(text::ascii_lower(phrase));
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = text::trim(text_in.substr(at + phrase.size()));
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  constexpr std::string_view kQuotes = "\"`'),.;]}";
  rest = strip_both(text::trim(rest), kQuotes);
  rest = text::trim(rest);
  const size_t blank = rest.find_first_of(" \t\r\n");
  std::string_view word = strip_both(rest.substr(0, blank), kQuotes);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

std::variant<std::monostate, ProviderRecord, ModelSwitchChoice> parse_provider_control(
    std::string_view request) {
  if (request.find('?') != std::string_view::npos || !has_word_char(request)) return std::monostate{};
  const std::vector<BusToken> t = tokenize_request(request);
  auto text_of = [&](size_t i) { return request.substr(t[i].start, t[i].end - t[i].start); };
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].text != "connect" || t[i + 1].text != "to") continue;
    std::optional<std::string> key = value_after_marker(request, "with this key");
    if (!key) key = value_after_marker(request, "with key");
    if (auto record = provider_record(text_of(i + 2), std::move(key))) return *record;
    return std::monostate{};
  }
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].text != "add" || t[i + 2].text != "provider") continue;
    std::optional<std::string> key = value_after_marker(request, "provider key");
    if (!key) key = value_after_marker(request, "api key");
    if (auto record = provider_record(text_of(i + 1), std::move(key))) return *record;
    return std::monostate{};
  }
  if (const std::optional<UseFor> use = find_use_for(t, false)) {
    const std::optional<std::string> phrase = value_between_tokens(request, t, use->use + 1, use->for_at);
    if (!phrase) return std::monostate{};
    if (auto ref = model_form(*phrase)) return ModelSwitchChoice{*ref, use->target};
    return std::monostate{};
  }
  if (const std::optional<SwitchTo> to = find_switch_to(t, false)) {
    const std::optional<std::string> phrase = value_from_token(request, t, to->model_at);
    if (!phrase) return std::monostate{};
    if (auto ref = model_form(*phrase)) return ModelSwitchChoice{*ref, to->target};
  }
  return std::monostate{};
}

bool is_stored_key_placeholder(std::string_view key) {
  // The key is read up to the first blank, so the placeholder's first word is what stands for it.
  const std::string_view placeholder = kStoredKeyPlaceholder;
  return !key.empty() && key == placeholder.substr(0, placeholder.find(' '));
}

std::optional<std::string> provider_key_in(std::string_view request) {
  const auto parsed = parse_provider_control(request);
  const auto* record = std::get_if<ProviderRecord>(&parsed);
  if (!record || record->api_key.empty() || is_stored_key_placeholder(record->api_key)) return std::nullopt;
  return record->api_key;
}

std::string with_provider_key_taken_out(std::string_view text, std::string_view key) {
  std::string out(text);
  if (key.empty()) return out;
  for (size_t at = out.find(key); at != std::string::npos;
       at = out.find(key, at + kStoredKeyPlaceholder.size()))
    out.replace(at, key.size(), kStoredKeyPlaceholder);
  return out;
}

std::string request_without_provider_key(std::string_view request) {
  const std::optional<std::string> key = provider_key_in(strip_operator_request_heading(request));
  return key ? with_provider_key_taken_out(request, *key) : std::string(request);
}

std::optional<ModelSwitchChoice> parse_model_control(std::string_view request) {
  if (request.find('?') != std::string_view::npos) return std::nullopt;
  // "switch to dark mode" is a change of the app the windows apply, never a model's name.
  if (deterministic_app_control_intent(request)) return std::nullopt;
  const std::string words = normalize_to_words(request);
  if (words.empty()) return std::nullopt;
  const std::string first = words.substr(0, words.find(' '));
  for (const std::string_view q : kQuestionWords)
    if (first == q) return std::nullopt;
  const std::vector<BusToken> t = tokenize_request(request);
  if (const std::optional<UseFor> use = find_use_for(t, true)) {
    std::optional<std::string> phrase = value_between_tokens(request, t, use->use + 1, use->for_at);
    if (!phrase) return std::nullopt;
    return ModelSwitchChoice{std::move(*phrase), use->target};
  }
  if (const std::optional<SwitchTo> to = find_switch_to(t, true)) {
    std::optional<std::string> phrase = value_from_token(request, t, to->model_at);
    if (!phrase) return std::nullopt;
    return ModelSwitchChoice{std::move(*phrase), to->target};
  }
  return std::nullopt;
}

}  // namespace sivo::operator_
