#include "chat/turn/chat_shell_command.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "chat/prompt/prompt_sources.h"
#include "core/env_table.h"
#include "core/shell_command.h"
#include "core/text.h"
#include "core/workspace_roots.h"
#include "files/paths/path_rule.h"
#include "operator/door/run.h"
#include "sandbox/sandbox.h"
#include "screens/protected_paths.h"
#include "screens/shell_screen.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace fs = std::filesystem;
namespace asio = boost::asio;

bool chat_commands_enabled(const Env& env) { return env::on(env, "SIVO_CHAT_COMMANDS"); }

bool is_chat_command(std::string_view message) { return message.size() >= 2 && message.front() == '!'; }

std::variant<std::vector<std::string>, std::string> screen_chat_command(std::string_view command) {
  if (auto refused = screens::refuse_destructive_shell_command(command)) return *refused;
  if (has_shell_metacharacters(command)) return std::string(kShellMetacharactersRefusal);
  std::optional<std::vector<std::string>> words = split_command_words(command);
  if (!words) return std::string("invalid command syntax");
  if (words->empty()) return std::string("command is required");
  const std::string program = text::ascii_lower(fs::path(words->front()).filename().string());
  if (screens::is_shell_or_interpreter(program)) return "command not allowed: " + program;
  return std::move(*words);
}

fs::path chat_command_folder(const Env& env) {
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (!ec && !current.empty() && current != "/") return current;
  const fs::path home = home_folder(env);
  if (fs::is_directory(home, ec)) return home;
  return "/tmp";
}

std::string chat_command_result(const ProcessOutcome& outcome) {
  if (outcome.timed_out) return "Command refused: command timed out";
  std::string result = text::lossy_utf8(outcome.out);
  if (!outcome.err.empty()) result += "\n" + text::lossy_utf8(outcome.err);
  return result;
}

namespace {

constexpr std::string_view kRefused = "Command refused: ";

void audit_chat_command(server::AppState& state, const ChatCommandCaller& caller, std::string_view summary) {
  const std::string agent = caller.owner ? "owner" : fmt::format("account {}", caller.ctx.account_id);
  server::auth::record_route_audit_entry(state.database.get(), &state.route_audit, agent, "chat_command",
                                         summary, state.auth.now_seconds());
}

// Runs the screened program in the sandbox of `folder` without network; the reply text.
std::string run_screened(server::AppState& state, const ChatCommandCaller& caller, const fs::path& folder,
                         const std::vector<std::string>& argv) {
  sandbox::ShellSandbox* sandbox = operator_::node_shell_sandbox(state);
  if (sandbox == nullptr) return std::string(kRefused) + "the command sandbox is not available on this node";
  if (!find_program(argv.front(), *state.auth.env))
    return std::string(kRefused) + "command not found: " + argv.front();
  sandbox::SandboxedProgram program{.folder = folder,
                                    .account_id = caller.ctx.account_id,
                                    .program = argv.front(),
                                    .args = {argv.begin() + 1, argv.end()},
                                    .limit = kChatCommandLimit,
                                    .read_only = false,
                                    .cancel = caller.ctx.cancel};
  std::optional<ProcessOutcome> ran = sandbox::run_sandboxed_program(*sandbox, program);
  if (!ran) {
    const std::string why = sandbox->unavailable_reason();
    return std::string(kRefused) + (why.empty() ? "the command could not start in the sandbox" : why);
  }
  if (ran->out.size() > kChatCommandOutputCap)
    ran->out = text::utf8_safe_cut_bytes(ran->out, kChatCommandOutputCap);
  if (ran->err.size() > kChatCommandOutputCap)
    ran->err = text::utf8_safe_cut_bytes(ran->err, kChatCommandOutputCap);
  return chat_command_result(*ran);
}

}  // namespace

asio::awaitable<std::string> run_chat_command(server::AppState& state, ChatCommandCaller caller,
                                              std::string command) {
  auto run = [&state, caller, command]() -> std::string {
    try {
      if (!caller.owner) {
        audit_chat_command(state, caller, "refused (not the owner): " + command);
        return std::string(kRefused) + "only the owner may run commands from the chat";
      }
      auto screened = screen_chat_command(command);
      if (auto* error = std::get_if<std::string>(&screened)) {
        audit_chat_command(state, caller, "refused: " + command);
        return std::string(kRefused) + *error;
      }
      const auto& argv = std::get<std::vector<std::string>>(screened);
      const fs::path folder = chat_command_folder(*state.auth.env);
      const std::optional<fs::path> data = node_data_folder(state);
      const files::PathRule rule{state.auth.env, data.value_or(fs::path())};
      auto allowed = files::resolve_workspace_path(folder.string(), WorkspaceAccess::execute, rule);
      if (!allowed) {
        audit_chat_command(state, caller, "refused: " + command);
        return std::string(kRefused) + allowed.error().message;
      }
      audit_chat_command(state, caller, command);
      return run_screened(state, caller, allowed->path(), argv);
    } catch (const std::exception& e) {
      return std::string(kRefused) + e.what();
    }
  };
  auto running = server::run_blocking_work(state, std::move(run));
  std::string reply = co_await std::move(running);
  co_return reply;
}

std::vector<std::string> file_mentions_of(std::string_view message) {
  std::vector<std::string> mentions;
  size_t at = message.find('@');
  while (at != std::string_view::npos) {
    size_t end = at + 1;
    while (end < message.size() && message[end] != ' ' && message[end] != '\t' && message[end] != '\n' &&
           message[end] != '\r' && message[end] != ',' && message[end] != ')')
      ++end;
    const std::string_view candidate = message.substr(at + 1, end - at - 1);
    if (candidate.find('/') != std::string_view::npos || candidate.find('.') != std::string_view::npos)
      mentions.emplace_back(candidate);
    at = message.find('@', end);
  }
  return mentions;
}

fs::path mention_path(std::string_view mention, const fs::path& current_folder) {
  if (mention.starts_with('/')) return fs::path(mention);
  return current_folder / fs::path(mention);
}

std::optional<std::string> refused_mention(const fs::path& path) {
  for (const fs::path& part : path) {
    const std::string name = part.string();
    if (name.size() > 1 && name.front() == '.' && name != "..") return "a hidden file or folder: " + name;
  }
  if (auto secret = screens::check_protected_write_path(path.string())) return *secret;
  return std::nullopt;
}

namespace {

// The accepted path of a mention for the account, or nothing: the owner's workspace gate, another
// account's own folders.
std::optional<fs::path> mention_allowed(server::AppState& state, int64_t account_id, bool owner,
                                        const fs::path& path) {
  const fs::path data = node_data_folder(state).value_or(fs::path());
  if (owner) {
    const files::PathRule rule{state.auth.env, data};
    auto allowed = files::resolve_workspace_path(path.string(), WorkspaceAccess::read, rule);
    if (!allowed) return std::nullopt;
    return allowed->path();
  }
  const AccountFolders own = account_folders(account_id, *state.auth.env, data);
  auto inside = resolve_inside_roots(path.string(), {own.projects, own.runs});
  if (!inside) return std::nullopt;
  return *inside;
}

std::optional<std::string> read_text_prefix(const fs::path& path, size_t cap) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(cap + 4, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.find('\0') != std::string::npos) return std::nullopt;  // not text
  return bytes.size() > cap ? text::utf8_safe_cut_bytes(bytes, cap) : bytes;
}

}  // namespace

std::string with_file_mentions(server::AppState& state, int64_t account_id, bool owner,
                               const std::string& message) {
  const std::vector<std::string> mentions = file_mentions_of(message);
  if (mentions.empty()) return message;
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  std::string blocks;
  for (const std::string& mention : mentions) {
    const std::string shown = mention.starts_with('/') ? mention : "./" + mention;
    const fs::path path = mention_path(mention, current);
    if (refused_mention(path)) continue;
    const std::optional<fs::path> allowed = mention_allowed(state, account_id, owner, path);
    // The canonical path is tested again: a link may lead into a hidden folder.
    if (!allowed || refused_mention(*allowed)) continue;
    const std::optional<std::string> contents = read_text_prefix(*allowed, kFileMentionCap);
    if (!contents) continue;
    blocks += fmt::format("\n\n--- File: {} ---\n{}\n--- End {} ---\n", shown, *contents, shown);
  }
  if (blocks.empty()) return message;
  return message + "\n" + blocks;
}

}  // namespace sivo::chat
