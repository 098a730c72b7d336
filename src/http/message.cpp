// Non-inline parts of the framework-free request and response types: header lookup and the
// small response builders every handler uses.
#include "http/message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::http {
namespace {

// Header names are ASCII tokens, so an ASCII case fold is the whole comparison.
bool same_name(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

}  // namespace

void Headers::set(std::string name, std::string value) {
  remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return same_name(item.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : items_)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

Response Response::json(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::text(int status, std::string text, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(text);
  return r;
}

Response Response::error(int status, std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  // Messages can carry model or file text with broken UTF-8; replace rather than throw.
  return json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace sivo::http
