// RequestContext: what one request or task runs under. Passed explicitly (never thread-local:
// coroutines move between threads). Stores take the account from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace sivo {

// The owner account of the device; also what "account 1" passed to a store means.
inline constexpr int64_t kOwnerAccountId = 1;

struct CancelToken {
  std::atomic<bool> cancelled{false};
  void cancel() { cancelled.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
};

struct RequestContext {
  int64_t account_id = kOwnerAccountId;  // set by account resolution; owner when none
  std::string request_id;
  std::string peer;  // "ip:port" of the client
  // The paired device whose token the request came with, on a row that lets such a device read
  // files here; empty for every other credential.
  std::string paired_device;
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
};

// The account of the running request or task, or the owner when there is none.
inline int64_t current_account_id(const RequestContext* ctx) { return ctx ? ctx->account_id : kOwnerAccountId; }

// Account 1 passed to a store stands for the current account; any other id is used as given.
inline int64_t resolve_account_id(int64_t account_id, const RequestContext* ctx) {
  return account_id == kOwnerAccountId ? current_account_id(ctx) : account_id;
}

}  // namespace sivo
