// Non-inline parts of the framework-free request and response types: header lookup and the
// small response builders every handler uses.
#include "http/message.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/response_head.h"

namespace sivo::http {
namespace {

// Header names are ASCII tokens, so an ASCII case fold is the whole comparison. Most names a
// look-up meets differ from the one it asks for in length or first letter, and those are told
// apart here without the full comparison (every answer's layers look up a dozen names).
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  if ((static_cast<unsigned char>(a[0]) | 0x20) != (static_cast<unsigned char>(b[0]) | 0x20)) return false;
  return text::ascii_iequals(a, b);
}

}  // namespace

void Headers::set(std::string name, std::string value) {
  if (frozen_) {
    size_t frozen_count = 0;
    bool same_value = false;
    for (const auto& [key, held] : frozen_->items) {
      if (!same_name(key, name)) continue;
      ++frozen_count;
      same_value = held == value;
    }
    const bool own_has = std::any_of(items_.begin(), items_.end(),
                                     [&](const Item& item) { return same_name(item.first, name); });
    if (frozen_count == 1 && same_value && !own_has) return;
    if (frozen_count > 0) thaw();
  }
  remove(name);
  make_room();
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::start_with(std::shared_ptr<const FrozenHeaders> frozen) {
  thaw();
  frozen_ = std::move(frozen);
}

void Headers::remove(std::string_view name) {
  if (frozen_ && std::any_of(frozen_->items.begin(), frozen_->items.end(),
                             [&](const Item& item) { return same_name(item.first, name); }))
    thaw();
  std::erase_if(items_, [&](const auto& item) { return same_name(item.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  if (frozen_)
    for (const auto& [key, value] : frozen_->items)
      if (same_name(key, name)) return std::string_view(value);
  for (const auto& [key, value] : items_)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

const std::vector<Headers::Item>& Headers::items() const {
  thaw();
  return items_;
}

void Headers::thaw() const {
  if (!frozen_) return;
  std::vector<Item> all = frozen_->items;
  all.insert(all.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_ = std::move(all);
  frozen_.reset();
}

std::shared_ptr<const FrozenHeaders> FrozenHeaders::make(const Headers& headers) {
  auto frozen = std::make_shared<FrozenHeaders>();
  headers.visit([&](const std::string& name, const std::string& value) {
    frozen->items.emplace_back(name, value);
    append_header_line(frozen->lines, name, value);
  });
  return frozen;
}

std::shared_ptr<const SealedBytes> SealedBytes::make(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return nullptr;
  const int fd = ::memfd_create("sivo-sealed-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t wrote = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (done != bytes->size() || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const SealedBytes>(std::move(bytes), fd);
}

SealedBytes::~SealedBytes() { ::close(fd_); }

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
