// Commands typed into the main chat that the server answers itself: "/goal" (a goal-driven
// operator run), "/note" (save a note), "/notes" (read notes back), "/understand" (a code map of
// a project). The same entry refuses requests to carry the product's source or secrets out. The
// replies are written from fact lists; a missing writer falls back to a Markdown table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/tools/facts_reply.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr std::string_view kSourceExportRefusal =
    "I can't reveal, export, email, archive, or copy out protected Sivo source code, secrets, tokens, "
    "databases, or "
    "credentials. I can still help safely: summarize what a file does, make a targeted change, explain a "
    "diff, run "
    "tests, or give you a clean security-safe report.";

// What the commands call beyond the database; an absent one is a hand-off this node cannot make.
struct SlashCommandServices {
  // Starts an operator job for the task text; its job number.
  std::function<boost::asio::awaitable<Result<uint64_t>>(const std::string& task)> launch_operator_job;
  // One short answer of the operator's model to the messages (the goal's decomposition); none when
  // it gave none. Absent: the fixed sub-goals.
  std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages)> decompose_goal;
  // Builds the code map of a folder (blocking); the artifact bundle text, or the error text.
  std::function<Result<std::string>(const std::filesystem::path& folder)> build_code_map;
  // Writes a reply from facts; absent or empty: the facts table.
  SayFromFacts say_from_facts;
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when absent
};

// The node's launcher of "/goal": a queued operator job of the account, which the node's job pump
// is woken to run.
std::function<boost::asio::awaitable<Result<uint64_t>>(const std::string& task)> node_operator_job_launcher(
    server::AppState& state, int64_t account_id);

// The node's decomposer of "/goal": one answer of the operator's lane (temperature 0.2, 320 tokens,
// within `limit`). When that lane is the main lane the request first waits its turn on the engine
// within the limit; none when no turn came in time.
inline constexpr std::chrono::milliseconds kGoalDecomposeLimit = std::chrono::seconds(20);
std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages)>
node_goal_decomposer(server::AppState& state, std::chrono::milliseconds limit = kGoalDecomposeLimit);

// The node's services of the commands for an account, with the reply writer given: "/goal"
// launched as a queued job and decomposed on the operator's lane.
SlashCommandServices node_slash_command_services(server::AppState& state, int64_t account_id,
                                                 SayFromFacts say_from_facts);

// The rest of the message when its first word is the command (ASCII case ignored), alone or
// with a colon glued to it.
std::optional<std::string> match_slash_command(std::string_view message, std::string_view command);
// The note title: quotes and white space trimmed, 72 characters, "…" when cut.
std::string note_title(std::string_view text);
// Up to six lower-cased words of 5+ bytes, stop words left out, each once.
std::vector<std::string> note_tags(std::string_view text);
// The folder "/understand" maps for its argument: a quoted or bare absolute, home, or relative
// path, else the first workspace root.
std::filesystem::path understand_folder(std::string_view argument,
                                        const std::vector<std::filesystem::path>& roots);

// The reply of the turn when the message is a command (or must be refused); nothing otherwise.
boost::asio::awaitable<std::optional<std::string>> run_chat_slash_command(server::AppState& state,
                                                                          const RequestContext& ctx,
                                                                          std::string message,
                                                                          SlashCommandServices services = {});

}  // namespace sivo::chat
