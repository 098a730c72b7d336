// Small routines the chat system prompt builder and the turn planning use while they assemble
// the system prompt, fit the history and key their caches. The "next_*" routines are lazy: each
// call consumes entries from `pos` until one qualifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/token_estimate.h"
#include "core/log.h"

namespace sivo::lanes {

// Sum of the estimates of the messages whose role is not "system".
uint32_t non_system_message_tokens(std::string_view model, const context::MessageList& messages);
// Appends the trimmed section (after "\n\n" when the text is not empty); a blank one adds nothing.
void append_prompt_section(std::string& text, std::string_view section);
// The first 48 characters of the trimmed text, lower-cased.
std::string short_lower_key(std::string_view text);

// A parsed "name: value" fact line (key "user_<slug>", value); the parser is the chat turn's.
using UserFactParser = std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)>;
struct UserFactLine {
  std::string line;
  std::pair<std::string, std::string> fact;
};
std::optional<UserFactLine> next_user_fact(const std::vector<std::string>& lines, size_t& pos,
                                           const UserFactParser& parse);
// The next text that is not blank (untrimmed), looking at no more than `remaining` texts in all.
std::optional<std::string> next_nonblank_line(const std::vector<std::string>& texts, size_t& pos,
                                              size_t& remaining);
// "/function/name", else "name", of the next schema that has a text there.
std::optional<std::string> next_tool_name(const std::vector<nlohmann::json>& schemas, size_t& pos);
// The next "<name>.html" entry as a page name ("index" is "chat"; names with "demo" or "test" and
// the empty name are skipped).
std::optional<std::string> next_page_name(const std::vector<std::filesystem::path>& entries, size_t& pos);

// The value of a future that must already be complete; anything else is a fault of this program.
template <class T>
T expect_completed(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    log::err("expected completed future");
    std::abort();
  }
  return future.get();
}

}  // namespace sivo::lanes
