// The continuous-work loop of a standing mandate: once the operator run of the message that gave
// the mandate (pass 1) has concluded, further improvement passes run, each an operator run of the
// mandate with this pass's instructions, until the person speaks again or a stop rule fires (two
// passes that changed nothing, two that found nothing left, two failures alike). Between passes it
// judges from the tracked artifact's fingerprint whether the pass moved it forward, posts short
// assistant messages into the conversation and logs "[Continuous]" lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn/off_io.h"
#include "core/time.h"
#include "server/task_runner.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The first word of the mandate (stripped of all but letters, digits, "_", "-" and ".") that ends in
// ".html", ".md", ".js" or ".py".
std::optional<std::string> mandate_file_name(std::string_view mandate);
// The entry of the artifacts roots whose <entry>/<file name> is newest (the first on a tie, roots in
// order); none without a file name, a readable root or a readable time. The roots are the folders
// that hold the operator's build folders: the reserved ones of the private temporary folder and the
// titled ones of the person's "Sivo" folder.
std::optional<std::filesystem::path> find_mandate_artifact_folder(std::string_view mandate,
                                                                  const std::vector<std::filesystem::path>& roots);
// The first page of the folder, in listing order, that is neither a screenshot nor a kept best copy.
std::optional<std::filesystem::path> tracked_artifact_in(const std::filesystem::path& folder);
// The byte length XOR the hash h = h * 31 + byte (wrapping); none for an unreadable file.
std::optional<uint64_t> artifact_fingerprint(const std::filesystem::path& file);

// The task of improvement pass `pass`.
std::string improvement_pass_prompt(std::string_view mandate, uint32_t pass,
                                    const std::optional<std::string>& focus, bool unchanged_note);
// What a pass's summary asks of the next one: its focus (first line, 200 characters), a wait (at
// most 600 seconds), and whether it found nothing left to improve.
std::optional<std::string> next_pass_focus(std::string_view summary);
std::optional<uint64_t> requested_wait_secs(std::string_view summary);
bool says_nothing_left(std::string_view summary);
// The summary without its digits, 300 characters.
std::string failure_signature(std::string_view summary);
// True when one of the newest messages is an assistant reply that concluded pass 1.
bool pass_one_replied(const std::vector<nlohmann::json>& newest);

struct ContinuousPassOutcome {
  std::string summary;
  size_t files_written = 0;
  std::string status;
};

// What the loop reads, writes and waits on: the conversation's rows and mandate, the artifacts
// folders, the operator's passes and a timer. The node's (node_continuous_services) reads its
// database and runs its operator; the blocking members run through the services' `off_io`.
class ContinuousWork {
 public:
  virtual ~ContinuousWork() = default;
  virtual int64_t last_user_message_id() = 0;
  virtual std::vector<nlohmann::json> recent_messages(int64_t count) = 0;
  virtual bool finished_session_since(const std::string& since) = 0;
  // The database's clock now, in SQLite's text form.
  virtual std::string database_now() = 0;
  virtual void post(const std::string& text) = 0;
  virtual void clear_mandate() = 0;
  virtual std::vector<std::filesystem::path> artifacts_roots() = 0;
  virtual boost::asio::awaitable<ContinuousPassOutcome> run_pass(std::string session, std::string prompt,
                                                                 std::optional<std::string> folder) = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::seconds d) = 0;
};

struct ContinuousServices {
  std::shared_ptr<ContinuousWork> work;  // none: the loop ends at once
  // Where its blocking steps run: the node's blocking pool; none: inline.
  BlockingSteps off_io;
  std::chrono::seconds pass_one_poll{20};
  std::chrono::seconds unchanged_pause{60};
  const Clock* clock = &SystemClock::instance();  // the loop's log of how long pass one took
};

struct ContinuousLoop {
  int64_t conversation_id = 0;
  std::string mandate;
  int64_t recorded_user_message_id = 0;
  bool resumed = false;
};

boost::asio::awaitable<void> run_continuous_work_loop(ContinuousLoop loop, ContinuousServices services);

// SIVO_CONTINUOUS_POLL_SECS (20) and SIVO_CONTINUOUS_PAUSE_SECS (60) shape the node's waits.
ContinuousServices node_continuous_services(server::AppState& state, int64_t account_id,
                                            int64_t conversation_id);

// Starts the loop as a background task of the node for the account, the conversation's last user
// message id as it is now (the message that gave the mandate) recorded; returns at once.
void spawn_continuous_work_loop(server::AppState& state, int64_t account_id, int64_t conversation_id,
                                std::string mandate, bool resumed, int64_t recorded_user_message_id);

// The node start's task that picks the stored mandates back up: one the person spoke after is
// dropped with a message saying so; any other resumes (skipping the wait for pass 1).
server::BackgroundTask continuous_mandates_resume_task();

}  // namespace sivo::chat
