// Token estimates: the character-class heuristic, the measured-block cache and the message
// accessors.
#include "context/token_estimate.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

struct CharClasses {
  uint64_t n = 0;
  uint64_t ws = 0;
  uint64_t sym = 0;
  uint64_t wide = 0;
  uint64_t code = 0;
};

bool is_code_char(UChar32 c) {
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case '(':
    case ')':
    case '/':
    case '_':
    case ';':
      return true;
    default:
      return false;
  }
}

// One pass over the text; most text is ASCII, which never reaches ICU.
CharClasses count_classes(std::string_view text) {
  CharClasses c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  UChar32 prev = -1;  // the first character of a pending two-character sequence, or -1
  while (i < len) {
    UChar32 cp;
    if (s[i] < 0x80) {
      cp = s[i++];
    } else {
      U8_NEXT_OR_FFFD(s, i, len, cp);
    }
    ++c.n;
    bool space, alnum;
    if (cp < 0x80) {
      space = cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
      alnum = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    } else {
      ++c.wide;
      space = u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE);
      alnum = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
    }
    if (space) ++c.ws;
    if (!space && !alnum) ++c.sym;
    if (is_code_char(cp)) ++c.code;
    // Non-overlapping "::" and "=>": a completed pair consumes both characters.
    if ((prev == ':' && cp == ':') || (prev == '=' && cp == '>')) {
      ++c.code;
      prev = -1;
    } else {
      prev = (cp == ':' || cp == '=') ? cp : -1;
    }
  }
  return c;
}

uint32_t heuristic_tokens(std::string_view model, std::string_view text) {
  const CharClasses c = count_classes(text);
  const auto n = static_cast<float>(c.n);
  float ratio;
  if (static_cast<float>(c.wide) > 0.2f * n) {
    ratio = 1.7f;
  } else if (static_cast<float>(c.sym) > 0.14f * n || static_cast<float>(c.code) > 0.02f * n) {
    ratio = 2.8f;
  } else if (static_cast<float>(c.ws) < 0.08f * n) {
    ratio = 3.0f;
  } else {
    ratio = 3.9f;
  }
  const std::string family = strip_engine_prefix(model);
  if (family.find("qwen") != std::string::npos) {
    ratio += 0.2f;
  } else if (family.find("mistral") != std::string::npos || family.find("llama") != std::string::npos) {
    ratio -= 0.1f;
  }
  const float est = std::max(std::ceil(n / ratio), 1.0f);
  if (est >= 4294967040.0f) return kTokenMax;
  return static_cast<uint32_t>(est);
}

bool on_char_boundary(std::string_view s, size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

std::string value_text(const json& v) { return v.is_string() ? v.get<std::string>() : dump_json(v); }

}  // namespace

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > kTokenMax - b ? kTokenMax : a + b; }

std::optional<std::pair<size_t, uint32_t>> MeasuredBlockCache::lookup_prefix(std::string_view text) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  const std::string_view core = text::trim(text);
  if (core.empty()) return std::nullopt;
  const auto lead = static_cast<size_t>(core.data() - text.data());
  const std::string_view rest = text.substr(lead);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->byte_len > rest.size() || !on_char_boundary(rest, it->byte_len)) continue;
    if (hash::fnv1a64(rest.substr(0, it->byte_len)) == it->hash) {
      return std::make_pair(lead + it->byte_len, it->tokens);
    }
  }
  return std::nullopt;
}

void MeasuredBlockCache::record(std::string_view text, uint32_t tokens) {
  const std::string_view block = text::trim(text);
  if (tokens == 0 || block.empty()) return;
  const MeasuredBlock entry{block.size(), hash::fnv1a64(block), tokens};
  std::lock_guard lock(mutex_);
  std::erase_if(entries_,
                [&](const MeasuredBlock& e) { return e.byte_len == entry.byte_len && e.hash == entry.hash; });
  entries_.push_back(entry);
  if (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<MeasuredBlock> MeasuredBlockCache::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

uint32_t estimate_text_tokens(std::string_view model, std::string_view text,
                              const MeasuredBlockCache* measured) {
  if (text.empty()) return 0;
  // The lock is released before the rest is estimated (the rest may start with another block).
  if (const auto found = measured ? measured->lookup_prefix(text) : std::nullopt) {
    return saturating_add(found->second, estimate_text_tokens(model, text.substr(found->first), measured));
  }
  return heuristic_tokens(model, text);
}

uint32_t estimate_value_tokens(std::string_view model, const json& value,
                               const MeasuredBlockCache* measured) {
  if (value.is_null()) return 0;
  if (value.is_string()) return estimate_text_tokens(model, value.get_ref<const std::string&>(), measured);
  return estimate_text_tokens(model, dump_json(value), measured);
}

uint32_t estimate_content_tokens(std::string_view model, const json& content,
                                 const MeasuredBlockCache* measured) {
  if (content.is_null()) return 0;
  if (content.is_string())
    return estimate_text_tokens(model, content.get_ref<const std::string&>(), measured);
  if (content.is_array()) {
    uint32_t sum = 0;
    for (const auto& part : content)
      sum = saturating_add(sum, estimate_text_tokens(model, dump_json(part), measured));
    return sum;
  }
  return estimate_text_tokens(model, dump_json(content), measured);
}

uint32_t estimate_message_tokens(std::string_view model, const json& message,
                                 const MeasuredBlockCache* measured) {
  if (!message.is_object()) return 0;
  uint32_t sum = 0;
  if (const auto it = message.find("content"); it != message.end())
    sum = estimate_content_tokens(model, *it, measured);
  for (const char* key : {"tool_calls", "function_call", "name", "tool_call_id"}) {
    if (const auto it = message.find(key); it != message.end()) {
      sum = saturating_add(sum, estimate_value_tokens(model, *it, measured));
    }
  }
  return sum;
}

uint32_t estimate_prompt_tokens(std::string_view model, const MessageList& messages,
                                const MeasuredBlockCache* measured) {
  uint32_t sum = 0;
  for (const auto& m : messages) sum = saturating_add(sum, estimate_message_tokens(model, m, measured));
  return sum;
}

uint32_t sum_turn_tokens(std::string_view model, const MessageList& messages,
                         const std::vector<size_t>& indices) {
  uint32_t sum = 0;
  for (size_t i : indices) sum = saturating_add(sum, estimate_message_tokens(model, messages.at(i)));
  return sum;
}

std::string message_role(const json& message) {
  if (message.is_object()) {
    if (const auto it = message.find("role"); it != message.end() && it->is_string())
      return it->get<std::string>();
  }
  return "unknown";
}

bool message_has_text_content(const json& message) {
  if (!message.is_object()) return false;
  const auto it = message.find("content");
  return it != message.end() && it->is_string();
}

std::string message_content_text(const json& message) {
  return message_has_text_content(message) ? message["content"].get<std::string>() : std::string();
}

std::string message_plain_text(const json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("content");
  if (it == message.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : *it) {
    std::string piece;
    if (part.is_string()) {
      piece = part.get<std::string>();
    } else if (part.is_object()) {
      if (const auto t = part.find("text"); t != part.end() && t->is_string()) {
        piece = t->get<std::string>();
      } else if (const auto ty = part.find("type"); ty != part.end() && ty->is_string()) {
        piece = "[" + ty->get<std::string>() + "]";
      } else {
        continue;
      }
    } else {
      continue;
    }
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

std::string message_fingerprint(const json& message) {
  std::string text = message_role(message) + "\n";
  if (message.is_object()) {
    for (const char* key : {"content", "tool_calls", "tool_call_id", "name", "function_call"}) {
      if (const auto it = message.find(key); it != message.end()) {
        text += key;
        text += '=';
        text += value_text(*it);
        text += '\n';
      }
    }
  }
  return hash::fnv1a64_hex(text);
}

}  // namespace sivo::context
