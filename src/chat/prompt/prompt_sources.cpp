// Filling the chat system prompt's seams from the node.
#include "chat/prompt/prompt_sources.h"

#include "chat/prompt/answering_model.h"
#include "chat/state/chat_state.h"
#include "db/database.h"
#include "operator/door/model.h"
#include "server/app_state.h"
#include "tools/mcp/mcp_config.h"

namespace sivo::chat {

std::optional<std::filesystem::path> node_data_folder(const server::AppState& state) {
  if (!state.database) return std::nullopt;
  return std::filesystem::path(state.database->path()).parent_path();
}

ChatPromptSeams production_chat_prompt_seams(server::AppState& state) {
  ChatPromptSeams seams;
  server::AppState* app = &state;
  seams.security_contract_text = [] { return std::string(operator_::security_contract_text()); };
  seams.local_policy_text = [app]() -> std::string {
    const auto folder = node_data_folder(*app);
    if (!folder) return {};
    return operator_::format_local_policy_block(
        operator_::load_workspace_local_policy(chat_state(*app).caches.user_profile_lock, "sivo", *folder));
  };
  seams.answering_model_phrases = [app](int64_t account) -> std::vector<std::string> {
    if (!app->database) return {};
    return describe_answering_model(*app->database, account);
  };
  // The servers of the configuration files of the node's working folder and the home folder;
  // listing them starts none.
  seams.mcp_server_names = []() -> std::vector<std::string> {
    const Env& env = ProcessEnv::instance();
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const tools::McpConfigFolders folders{ec ? std::string() : cwd.string(), env.get("HOME").value_or("")};
    std::vector<std::string> names;
    for (const auto& server : tools::load_mcp_config_files(folders, env)) names.push_back(server.name);
    return names;
  };
  return seams;
}

}  // namespace sivo::chat
