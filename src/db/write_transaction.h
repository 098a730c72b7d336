// One immediate write transaction on the held writer: begun on construction, rolled back when it
// ends without a commit (a failed statement, an early return).
#pragma once

#include "core/result.h"
#include "db/connection_guard.h"
#include "db/statement.h"

namespace sivo::db {

class WriteTransaction {
 public:
  explicit WriteTransaction(ConnectionGuard& writer) : writer_(writer) {
    auto begun = exec_batch(writer_.get(), "BEGIN IMMEDIATE");
    open_ = begun.has_value();
    if (!begun) begin_error_ = begun.error().message;
  }
  ~WriteTransaction() {
    if (open_) exec_guarded(writer_.get(), "ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // False when BEGIN failed.
  bool began() const { return open_; }
  // The database's text for a BEGIN that failed; empty otherwise.
  const std::string& begin_error() const { return begin_error_; }
  Status commit() {
    if (!open_) return {};
    open_ = false;
    if (auto done = exec_batch(writer_.get(), "COMMIT"); !done) {
      exec_guarded(writer_.get(), "ROLLBACK");
      return done;
    }
    return {};
  }

 private:
  ConnectionGuard& writer_;
  bool open_ = false;
  std::string begin_error_;
};

}  // namespace sivo::db
