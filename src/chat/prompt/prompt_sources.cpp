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

namespace {

// The node's guardian text, local policy, answering-model phrases and MCP configuration.
class NodePromptSources final : public ChatPromptSources {
 public:
  explicit NodePromptSources(server::AppState& state) : app_(&state) {}

  std::string security_contract_text() const override {
    return std::string(operator_::security_contract_text());
  }

  std::string local_policy_text() const override {
    const auto folder = node_data_folder(*app_);
    if (!folder) return {};
    return operator_::format_local_policy_block(
        operator_::load_workspace_local_policy(chat_state(*app_).caches.user_profile_lock, "sivo", *folder));
  }

  std::vector<std::string> answering_model_phrases(int64_t account) const override {
    if (!app_->database) return {};
    return describe_answering_model(*app_->database, account);
  }

  // The servers of the configuration files of the node's working folder and the home folder;
  // listing them starts none.
  std::vector<std::string> mcp_server_names() const override {
    const Env& env = ProcessEnv::instance();
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const tools::McpConfigFolders folders{ec ? std::string() : cwd.string(), env.get("HOME").value_or("")};
    std::vector<std::string> names;
    for (const auto& server : tools::load_mcp_config_files(folders, env)) names.push_back(server.name);
    return names;
  }

 private:
  server::AppState* app_;
};

}  // namespace

ChatPromptSeams production_chat_prompt_seams(server::AppState& state) {
  ChatPromptSeams seams;
  seams.sources = std::make_shared<NodePromptSources>(state);
  return seams;
}

}  // namespace sivo::chat
