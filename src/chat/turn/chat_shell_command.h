// Two conveniences of the chat session that reach this machine. A message that begins with "!"
// runs the rest as one program with its arguments (never through a shell) and answers with its
// output: only when the node's switch allows it, only for the owner, after the command screens,
// inside the command sandbox without network, for at most two minutes, with its output capped and
// an audit row per run. A message that mentions files with "@path" gets those files' text appended
// before the chat lanes take it; every mention passes the workspace gate of the account that sent
// it, and nothing in a dot-folder or a key file is ever read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/process.h"
#include "core/request_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// How long one command may run, and the bytes kept of each of its output streams.
inline constexpr std::chrono::seconds kChatCommandLimit{120};
inline constexpr size_t kChatCommandOutputCap = 64 * 1024;
// The most bytes of one mentioned file that join the message.
inline constexpr size_t kFileMentionCap = 50000;

// Whether the node's switch lets the owner run commands from the chat (off unless set).
bool chat_commands_enabled(const Env& env);

// A message of at least two characters that begins with "!".
bool is_chat_command(std::string_view message);

// The screens a command passes before anything runs, in order: a destructive pattern (its reason),
// a shell metacharacter, words that cannot be split by the shell's quoting rules, no words, and a
// shell or an interpreter as the program. The program and its arguments, or the error text.
std::variant<std::vector<std::string>, std::string> screen_chat_command(std::string_view command);

// The folder a command runs in: the process's current folder unless it is empty or "/"; else the
// home folder when it exists; else "/tmp".
std::filesystem::path chat_command_folder(const Env& env);

// What the chat shows of a finished run: the standard output, then a line break and the standard
// error when there is any; "command timed out" for a run the limit ended.
std::string chat_command_result(const ProcessOutcome& outcome);

// Who sent the command.
struct ChatCommandCaller {
  RequestContext ctx;
  bool owner = false;
};

// The whole "!" turn's reply for `command` (the message without its "!"): the result, or
// "Command refused: <why>". Runs the program on the blocking pool. Never throws.
boost::asio::awaitable<std::string> run_chat_command(server::AppState& state, ChatCommandCaller caller,
                                                     std::string command);

// The candidates written after each "@" (up to the next blank, "," or ")") that hold "/" or ".".
std::vector<std::string> file_mentions_of(std::string_view message);

// The path read for a mention: unchanged when it begins with "/", else "./<mention>" taken in
// `current_folder`.
std::filesystem::path mention_path(std::string_view mention, const std::filesystem::path& current_folder);

// Why a mentioned file is never read, whatever the account's roots: a dot-folder or dot-file on
// its way, or a key or secret file. Nothing when it may be read.
std::optional<std::string> refused_mention(const std::filesystem::path& path);

// The message with a block "--- File: <path> ---" per mentioned file the account may read (its
// own folders; for the owner the node's workspace gate), each cut to `kFileMentionCap` bytes of
// whole characters; the message unchanged when no file was read. Blocking.
std::string with_file_mentions(server::AppState& state, int64_t account_id, bool owner,
                               const std::string& message);

}  // namespace sivo::chat
