// The chat system prompt: the persona, security contract, session and reminder texts, the stable
// paragraphs (identity rules, user-name rule, hardware, capabilities, self-model, language rule),
// the measured capability section, and the date last, assembled into one block. Values that
// change from minute to minute stay out of its front so the engine's prompt cache keeps the
// prefix: the clock time never reaches it and the date comes last.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/prompt/chat_persona.h"
#include "chat/prompt/chat_prompt_pieces.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/request_context.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The texts and lists that later subsystems give the prompt: the guardian text, the workspace's
// local policy block, the phrases naming the answering model, the configured MCP servers.
class ChatPromptSources {
 public:
  virtual ~ChatPromptSources() = default;
  virtual std::string security_contract_text() const = 0;
  virtual std::string local_policy_text() const = 0;
  virtual std::vector<std::string> answering_model_phrases(int64_t account) const = 0;
  virtual std::vector<std::string> mcp_server_names() const = 0;
};

// What later subsystems provide. An absent one drops what it would have produced (the prompt's own
// failure rule for a probe that fails).
struct ChatPromptSeams {
  std::shared_ptr<const ChatPromptSources> sources;  // absent: no guardian, policy, phrases or servers
  std::function<bool()> media_runtime_available;     // absent: no image generation
};

struct StableParagraphInputs {
  std::string user_name;  // "User" when unknown
  std::string date;       // "%A, %B %e, %Y"
  std::string time;       // "%I:%M %p %Z"
  std::string hardware_line;
  bool web_search_capability = false;  // SIVO_SEARXNG_ENABLED "1" or the marker file
  std::optional<std::string> self_model;
};
// The stable paragraphs joined by blank lines, the clock time left out, ending with the language
// rule and "Today is {date}.".
std::string build_stable_paragraphs(const StableParagraphInputs& in);

// The user-name rule for a name ("User" or blank: the name-unknown rule).
std::string user_name_rule(std::string_view name);

// Fills `session` and `block` from the other pieces (and appends the mid-answer search text when
// the tool loop is on).
void assemble_chat_prompt(ChatPromptPieces& pieces, bool tool_loop);

// The mid-answer search text appended when the tool loop is on (begins with a blank line).
std::string_view mid_answer_search_text();

// The fixed texts the chat system prompt is written from (the persona and tools paragraph for an
// unnamed user, the identity rules, the reminder rule, the capability section's texts, the
// mid-answer search text): what the node writes for itself and no answer may show.
std::vector<std::string> chat_prompt_fixed_texts();

struct ChatPromptOptions {
  const Env* env = nullptr;      // the process environment when null
  const Clock* clock = nullptr;  // the system clock when null
  uint16_t vision_port = 18099;
  std::filesystem::path searxng_marker = "/etc/sivora/searxng.enabled";
  std::vector<std::filesystem::path> ui_folders;  // the default folders when empty
  // The turn names a provider's model: the prompt is sized for it, never for the main lane's.
  bool provider_answers = false;
};

// Never fails: a probe that errors only drops its sentence. Database and file reads run off the
// io threads. The seams and options are kept by value, so the awaitable may outlive the call.
boost::asio::awaitable<ChatPromptPieces> build_chat_system_prompt(server::AppState& state, HttpClient& client,
                                                                  const RequestContext* ctx,
                                                                  ChatPromptSeams seams = {},
                                                                  ChatPromptOptions options = {});

}  // namespace sivo::chat
