// A repeated page check of an unchanged file is free: verdicts are kept per path and SHA-256 of
// the file's bytes in the node's table (emptied when it passes 64 entries), and reused for exactly
// as long as the file has not changed. A check that could not run is never kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "operator/run_gates/page_verdict.h"

namespace sivo::operator_::run_gates {

using PageCheck =
    std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, std::string request)>;

inline constexpr size_t kPageVerdictsKept = 64;

// "path|sha256-hex" of the page's bytes; empty when the file cannot be read.
std::string page_verdict_key(const std::filesystem::path& page);

// Verdicts kept by key, the table emptied when it passes `limit` entries. Safe from several threads.
template <class Verdict>
class KeptVerdicts {
 public:
  explicit KeptVerdicts(size_t limit) : limit_(limit) {}
  std::optional<Verdict> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, Verdict verdict) {
    std::lock_guard lock(mutex_);
    if (verdicts_.size() > limit_) verdicts_.clear();
    verdicts_.insert_or_assign(key, std::move(verdict));
  }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Verdict> verdicts_;
};

// The page checks' verdicts of one node (its operator state holds them).
class PageVerdicts final : public KeptVerdicts<PageCheckVerdict> {
 public:
  PageVerdicts() : KeptVerdicts(kPageVerdictsKept) {}
};

// The check with the reuse in front of it, keeping its verdicts in `kept`.
PageCheck check_page_with_reuse(PageCheck check, std::shared_ptr<PageVerdicts> kept);

}  // namespace sivo::operator_::run_gates
