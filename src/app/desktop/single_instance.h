// One window per user: the first start takes an exclusive lock and listens on a Unix socket in a
// private folder (0700); a later start finds the lock held, hands its arguments to the first over
// the socket as JSON and ends. The listener accepts only peers of the same user (SO_PEERCRED).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo::app::desktop {

// $XDG_RUNTIME_DIR/app.sivora.desktop when XDG_RUNTIME_DIR names an absolute folder, else the
// data folder.
std::filesystem::path instance_runtime_dir(const Env& env, const std::filesystem::path& data_dir);

// The hand-over message: {"args":[...],"program":"..."} on one line.
std::string encode_instance_message(const std::string& program, const std::vector<std::string>& args);
// The arguments of a message; nothing when it is not such an object of texts.
std::optional<std::vector<std::string>> decode_instance_message(std::string_view line);

class SingleInstanceListener {
 public:
  using Callback = std::function<void(std::vector<std::string>)>;
  SingleInstanceListener(int lock_fd, int listen_fd);
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

  // Serves hand-overs on a thread of its own, calling `callback` (on that thread) with each
  // second start's arguments.
  void start(Callback callback);

 private:
  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::thread thread_;
};

struct SingleInstanceClaim {
  bool first = false;                                // false: handed over, this process should end
  std::unique_ptr<SingleInstanceListener> listener;  // the first start's listener
};

// Takes the lock in `folder` (created 0700) or hands `args` to the process that holds it.
Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& folder, const std::string& program,
                                                  const std::vector<std::string>& args);

}  // namespace sivo::app::desktop
