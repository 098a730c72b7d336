#include "chat/turn/env_unsigned.h"

#include <charconv>

namespace sivo::chat {

std::optional<uint64_t> read_env_unsigned(const Env& env, std::string_view name) {
  auto value = env::trimmed(env, name);
  if (!value || value->empty()) return std::nullopt;
  uint64_t out = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  auto [end, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || end != last) return std::nullopt;
  return out;
}

}  // namespace sivo::chat
