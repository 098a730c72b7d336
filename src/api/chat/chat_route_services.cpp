#include "api/chat/chat_route_services.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "api/chat/python_compile_check.h"
#include "core/env.h"
#include "core/text.h"
#include "core/time.h"
#include "http/blocking_pool.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kReminderOpen = "<system-reminder>\n";
constexpr std::string_view kReminderClose = "\n</system-reminder>";

// SIVO_CHAT_REPLY_BUDGET_SECS as an unsigned integer; 60 when unset, unreadable or outside 5..300.
std::chrono::seconds reply_budget_from_env() {
  const std::optional<std::string> raw = env::trimmed(ProcessEnv::instance(), "SIVO_CHAT_REPLY_BUDGET_SECS");
  uint64_t secs = 0;
  if (raw) {
    const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), secs);
    if (ec != std::errc() || end != raw->data() + raw->size()) secs = 0;
  }
  return std::chrono::seconds(secs >= 5 && secs <= 300 ? secs : 60);
}

asio::awaitable<void> steady_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The health probe of the main lane blocks: it runs on the blocking pool and the caller goes on.
void ensure_lane_in_background(server::AppState& state, std::string_view reason) {
  std::shared_ptr<lanes::LaneSupervisor> supervisor = lanes::lane_supervisor();
  if (!supervisor) return;
  auto job = [supervisor, reason = std::string(reason)] { supervisor->ensure_chat_lane_running(reason); };
  if (http::BlockingPool* pool = state.blocking_pool.load())
    pool->submit(std::move(job));
  else
    job();
}

// The directive wrapped as a system reminder and added once to the latest user message (a new
// user message when there is none).
json inject_directive(const json& messages, std::string_view directive) {
  const std::string_view trimmed = text::trim(directive);
  if (trimmed.empty() || !messages.is_array()) return messages;
  for (const json& m : messages)
    if (m.is_object() && m.contains("content") && m["content"].is_string() &&
        m["content"].get_ref<const std::string&>().find(trimmed) != std::string::npos)
      return messages;
  const std::string wrapped = std::string(kReminderOpen) + std::string(trimmed) + std::string(kReminderClose);
  json out = messages;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (!it->is_object() || it->value("role", json()) != "user") continue;
    json& content = (*it)["content"];
    const std::string existing = content.is_string() ? content.get<std::string>() : std::string();
    content = text::trim(existing).empty() ? wrapped : existing + "\n\n" + wrapped;
    return out;
  }
  out.push_back(json{{"content", wrapped}, {"role", "user"}});
  return out;
}

}  // namespace

std::shared_ptr<const ChatRouteServices> default_chat_route_services() {
  auto s = std::make_shared<ChatRouteServices>();
  s->complete_chat_without_streaming = [](server::AppState&, const RequestContext&,
                                          const CompletionRequest&) -> asio::awaitable<Result<ChatReply>> {
    co_return fail("all llm backends unavailable");
  };
  s->resolve_active_model = [](server::AppState&) -> asio::awaitable<std::string> {
    co_return std::string();
  };
  s->ensure_chat_lane_running = ensure_lane_in_background;
  s->note_frontdesk_turn = [] {};
  s->register_inflight_chat_turn = [] { return std::shared_ptr<void>(); };
  s->inject_into_last_user_message = inject_directive;
  s->add_coding_agent_quality_guard = [](const json& messages) { return messages; };
  s->python_compile_error = [](std::string_view source) { return python_compile_error(source); };
  s->chat_reply_budget = reply_budget_from_env;
  s->sleep_for = steady_sleep;
  return s;
}

std::optional<std::string> last_user_text(const json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || *role != "user") continue;
    auto content = it->find("content");
    if (content == it->end() || !content->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(content->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

int64_t unix_now_ms() { return unix_millis(SystemClock::instance().system_now()); }

}  // namespace sivo::api::chat
