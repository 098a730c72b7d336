#include "core/env.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo {

std::optional<std::string> Env::get(std::string_view name) const {
  if (!env::find_variable(name)) unlisted(name);
  return read(name);
}

void Env::unlisted(std::string_view name) const {
  log::err(std::string("[Sivo Env] read of ") + std::string(name) +
           ", which the environment table does not list");
}

std::optional<std::string> ProcessEnv::read(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

const ProcessEnv& ProcessEnv::instance() {
  static const ProcessEnv env;
  return env;
}

void MapEnv::unlisted(std::string_view name) const {
  throw std::logic_error(
      std::string(name) + " is read but not listed in the environment table: add its row to " +
      "src/core/env_table.cpp and regenerate the docs (" + std::string(env::kDocsCommand) + ")");
}

std::optional<std::string> MapEnv::read(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace env {

std::optional<std::string> trimmed(const Env& e, std::string_view name) {
  auto v = e.get(name);
  if (!v) return std::nullopt;
  return std::string(text::trim(*v));
}

std::optional<std::string> non_blank(const Env& e, std::string_view name) {
  auto v = trimmed(e, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view value) {
  const std::string v = text::ascii_lower(text::trim(value));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "off" || v == "no") return false;
  return std::nullopt;
}

bool flag(const Env& e, std::string_view name, bool fallback) {
  auto v = e.get(name);
  if (!v) return fallback;
  auto b = parse_bool(*v);
  return b.value_or(fallback);
}

bool only_one(const Env& e, std::string_view name) {
  auto v = trimmed(e, name);
  return v && *v == "1";
}

bool present(const Env& e, std::string_view name) { return e.get(name).has_value(); }

bool on_unless_off(const Env& e, std::string_view name) {
  auto v = e.get(name);
  if (!v) return true;
  auto b = parse_bool(*v);
  return !(b && !*b);
}

std::optional<uint64_t> whole_number(const Env& e, std::string_view name) {
  auto v = trimmed(e, name);
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  const char* last = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), last, n);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return n;
}

int64_t clamped_int(const Env& e, std::string_view name, int64_t fallback, int64_t lo, int64_t hi) {
  auto v = trimmed(e, name);
  if (!v || v->empty()) return fallback;
  int64_t n = 0;
  const char* first = v->data();
  const char* last = v->data() + v->size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) {
    // A number too large for the type is still a number: clamp it to the matching bound.
    return v->front() == '-' ? lo : hi;
  }
  if (ec != std::errc() || ptr != last) return fallback;
  if (n < lo) return lo;
  if (n > hi) return hi;
  return n;
}

double clamped_double(const Env& e, std::string_view name, double fallback, double lo, double hi) {
  auto v = trimmed(e, name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v->c_str(), &end);
  if (end != v->c_str() + v->size() || !std::isfinite(d)) return fallback;
  if (d < lo) return lo;
  if (d > hi) return hi;
  return d;
}

}  // namespace env
}  // namespace sivo
