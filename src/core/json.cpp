// JSON helpers.
#include "core/json.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json_depth.h"
#include "core/json_key_order.h"
#include "core/json_watch.h"

namespace sivo {

namespace {

using ordered_json = nlohmann::ordered_json;
using KeyOrderRules = std::vector<JsonKeyOrder::Member>;

struct KeptKeyOrders {
  std::atomic<bool> any{false};
  std::mutex mutex;
  std::shared_ptr<const KeyOrderRules> rules = std::make_shared<const KeyOrderRules>();
};

KeptKeyOrders& kept_key_orders() {
  static KeptKeyOrders kept;
  return kept;
}

const JsonKeyOrder* order_of(const KeyOrderRules& rules, std::string_view member) {
  for (const auto& [name, order] : rules)
    if (name == member) return &order;
  return nullptr;
}

// True when some object member of `value` has a kept order.
bool holds_kept_member(const nlohmann::json& value, const KeyOrderRules& rules) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if ((it->is_object() || it->is_array()) &&
          (order_of(rules, it.key()) != nullptr || holds_kept_member(*it, rules)))
        return true;
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (holds_kept_member(item, rules)) return true;
  }
  return false;
}

ordered_json scalar_copy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::binary:
      return ordered_json::binary(value.get_binary());
    default:
      return nullptr;
  }
}

// The value copied member by member; an object with an order (given, or kept for the member that
// holds it) gets its listed keys first.
ordered_json in_kept_order(const nlohmann::json& value, const JsonKeyOrder* order,
                           const KeyOrderRules& rules) {
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(in_kept_order(item, order, rules));
    return out;
  }
  if (!value.is_object()) return scalar_copy(value);
  ordered_json out = ordered_json::object();
  const auto member_order = [&](std::string_view key) -> const JsonKeyOrder* {
    if (order)
      if (const JsonKeyOrder* own = order_of(order->members, key)) return own;
    return order_of(rules, key);
  };
  if (order)
    for (const std::string& key : order->keys)
      if (const auto it = value.find(key); it != value.end())
        out[key] = in_kept_order(*it, member_order(key), rules);
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = in_kept_order(*it, member_order(it.key()), rules);
  return out;
}

}  // namespace

std::string dump_json(const nlohmann::json& value) {
  KeptKeyOrders& kept = kept_key_orders();
  if (kept.any.load(std::memory_order_acquire)) {
    std::shared_ptr<const KeyOrderRules> rules;
    {
      std::lock_guard lock(kept.mutex);
      rules = kept.rules;
    }
    if (holds_kept_member(value, *rules))
      return in_kept_order(value, nullptr, *rules)
          .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json ordered_json_copy(const nlohmann::json& value) {
  KeptKeyOrders& kept = kept_key_orders();
  std::shared_ptr<const KeyOrderRules> rules;
  {
    std::lock_guard lock(kept.mutex);
    rules = kept.rules;
  }
  return in_kept_order(value, nullptr, *rules);
}

void keep_json_key_order(std::string member, JsonKeyOrder order) {
  KeptKeyOrders& kept = kept_key_orders();
  std::lock_guard lock(kept.mutex);
  auto rules = std::make_shared<KeyOrderRules>(*kept.rules);
  std::erase_if(*rules, [&](const auto& rule) { return rule.name == member; });
  rules->push_back({std::move(member), std::move(order)});
  kept.rules = std::move(rules);
  kept.any.store(true, std::memory_order_release);
}

size_t json_nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) break;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// Why the text is refused before the library reads it; nothing when it may read it.
std::optional<std::string> refusal_of(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input and would accept "{}\0" plus
  // anything after it; a NUL is never valid in JSON text (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return "parse error: the JSON text holds a NUL byte";
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return std::string(kJsonTooDeepMessage);
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  if (auto refused = refusal_of(text)) return fail(std::move(*refused));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A parse error, or a number too large for a double ("1e400"), which nlohmann reports as
    // out_of_range: both mean the text is not usable JSON, and neither may escape as a throw.
    return fail(e.what());
  }
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::json parse_json_watched(std::string_view text, const nlohmann::json::parser_callback_t& watch) {
  if (refusal_of(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  try {
    return nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

bool is_json_too_deep(const Error& error) { return error.message == kJsonTooDeepMessage; }

double float_for_json(float value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
  *written.ptr = '\0';
  return std::strtod(buffer, nullptr);
}

}  // namespace sivo
