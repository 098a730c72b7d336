// The node's one long-lived browser helper (a Node script on playwright-core driving Chromium on
// a persistent, signed-in profile): staged into the private temporary root, started on first use,
// one JSON command a line and one reply a line with time limits, kept between calls, closed at
// the node's stop. One job at a time holds the browser (a claim that lapses after a while of
// disuse); an action is refused until the same job has read the page, and carries the page
// identity it read, so the helper acts on nothing it was not shown. A step that never answered
// is reported as an effect unknown, never as a failure that did nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "core/env.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::browser {

struct BrowserSessionSettings {
  std::filesystem::path node;         // the Node interpreter
  std::filesystem::path modules_dir;  // where playwright-core is installed
  std::filesystem::path chromium;     // SIVO_CHROMIUM_PATH
  std::filesystem::path temp_root;    // the node's private temporary root (the staged script)
  std::filesystem::path profile_dir;  // SIVO_BROWSER_PROFILE_DIR, else <roaming data>/sivora/browser-profile
  bool throwaway_profile =
      false;              // SIVO_BROWSER_DISPOSABLE_PROFILE: a new folder each start, removed at close
  bool headless = false;  // SIVO_BROWSER_HEADLESS
  std::chrono::seconds ready_limit{120};   // SIVO_BROWSER_READY_TIMEOUT_SECS
  std::chrono::seconds reply_limit{90};    // SIVO_BROWSER_REPLY_TIMEOUT_SECS
  std::chrono::seconds claim_window{120};  // SIVO_BROWSER_CLAIM_SECS
};

BrowserSessionSettings browser_session_settings(const Env& env, const std::filesystem::path& temp_root,
                                                const std::filesystem::path& modules_dir);

// "click", "type", "select", "upload", "press_key".
bool is_acting_browser_op(std::string_view op);
// "read", "goto", "locate", "wait_for", "status".
bool is_looking_browser_op(std::string_view op);

class BrowserSession {
 public:
  // `clock` (the node's) times the replies' limits and the claim's lapse.
  BrowserSession(BrowserSessionSettings settings, const Clock& clock);
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  ~BrowserSession();

  // One command for `owner` (a job's identity; empty outside any job): the helper's reply, or the
  // error text (each ends with the note that this is the node's own browser). Blocks while another
  // call is in the helper.
  Result<nlohmann::json> call(const std::string& owner, nlohmann::json command);

  // Why `owner` may not act on the page now (another job holds the browser, a step never
  // answered, or this job has read no page yet), or nothing; starts nothing.
  std::optional<std::string> acting_refusal(const std::string& owner) const;

  // Ends the helper (a polite close, then the whole process group) and removes a throwaway profile.
  void close();

  bool running() const;
  // The helper's process id while it runs.
  std::optional<int> helper_pid() const;

 private:
  struct Helper;
  struct Claim {
    std::string owner;
    std::string page_id;
    std::optional<std::string> pending_step;
    std::chrono::steady_clock::time_point last_used;
  };

  // Under the held lock: another job's live claim, and this job's unread or unanswered page.
  std::optional<std::string> busy_refusal(const std::string& owner) const;
  std::optional<std::string> unread_refusal() const;
  static std::optional<std::string> unread_refusal_for_fresh();
  Result<std::unique_ptr<Helper>> start();
  Result<nlohmann::json> read_reply(Helper& helper, std::chrono::seconds limit);
  void close_helper(std::unique_ptr<Helper> helper);

  BrowserSessionSettings settings_;
  const Clock& clock_;
  mutable std::mutex mutex_;  // held for one whole call: commands reach the helper one at a time
  std::unique_ptr<Helper> helper_;
  std::optional<Claim> claim_;
};

}  // namespace sivo::browser
