#include "chat/decide/desktop_route.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/state/chat_state.h"
#include "core/elapsed_ms.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/text/request/aims.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kKeyChars = 400;
constexpr size_t kTaskChars = 1200;
constexpr uint32_t kMaxTokens = 60;

constexpr std::string_view kPrompt =
    "A task has been given to an assistant that runs on the person's own computer. Decide, in any language, "
    "whether carrying it out REQUIRES DRIVING THAT COMPUTER LIKE A PERSON: opening an installed application, "
    "clicking its buttons, typing into its windows, reading what it shows on screen.\n"
    "Answer with ONLY compact JSON: {\"drive_the_computer\":true,\"deliverable\":\"answer\"} - two fields, always "
    "both.\n"
    "deliverable is \"answer\" when the person wants to be told something (what is on screen, which windows are "
    "open, what an app shows): the reply itself is the whole deliverable and no file should be created. It is "
    "\"action\" when something on the machine must actually change or be operated. Most looking-and-telling is "
    "\"answer\".\n"
    "drive_the_computer is true when they want an application on this machine opened and used (a calculator, an "
    "editor, a file manager, a settings window, any installed program), or something clicked, typed or read on "
    "the running desktop. It is false when the work is writing or changing files, building a page or app, running "
    "a command for its output, searching the web, or answering in words. This is the DEFAULT.\n"
    "Judge what the person must SEE HAPPEN, never individual words. 'App' often just means a program to build; a "
    "request to build one is false. When unsure, answer false.";

const char* verdict_text(std::optional<bool> v) { return !v ? "None" : (*v ? "Some(true)" : "Some(false)"); }

// One attempt within `limit`: the answer, the lane's error, or nothing when the time ran out.
struct Attempt {
  std::optional<Result<std::string>> reply;  // none: timed out
};

asio::awaitable<Attempt> attempt(const DesktopRouteAsk& ask, const std::string& task, uint16_t port,
                                 std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::awaitable<Result<std::string>> call = ask(desktop_route_schema(), desktop_route_messages(task), kMaxTokens, port);
  asio::awaitable<void> wait = timer.async_wait(asio::use_awaitable);
  auto race = std::move(call) || std::move(wait);
  std::variant<Result<std::string>, std::monostate> first = co_await std::move(race);
  Attempt out;
  if (first.index() == 0) out.reply = std::get<0>(std::move(first));
  co_return out;
}

}  // namespace

std::string route_cache_key(std::string_view request) {
  const std::string stripped = operator_::strip_operator_request_heading(request);
  return text::utf8_prefix_chars(text::trim(stripped), kKeyChars);
}

void store_desktop_route_decision(DesktopRouteCaches& caches, std::string_view request, bool drive) {
  caches.drive.store(route_cache_key(request), drive);
}

std::optional<bool> lookup_desktop_route_decision(const DesktopRouteCaches& caches,
                                                  std::string_view request) {
  return caches.drive.find(route_cache_key(request));
}

bool cached_desktop_route_decision(const DesktopRouteCaches& caches, std::string_view request) {
  return caches.told.find(route_cache_key(request)).value_or(false);
}

json desktop_route_messages(std::string_view task) {
  return json::array({{{"role", "system"}, {"content", std::string(kPrompt)}},
                      {{"role", "user"}, {"content", "The task is:\n" + std::string(task)}}});
}

json desktop_route_schema() {
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", json::array({"drive_the_computer", "deliverable"})},
              {"properties",
               {{"drive_the_computer", {{"type", "boolean"}}},
                {"deliverable", {{"enum", json::array({"answer", "action"})}}}}}};
}

asio::awaitable<std::optional<bool>> classify_desktop_route(const DesktopRouteAsk& ask, std::string request,
                                                            std::chrono::milliseconds budget, uint16_t port,
                                                            DesktopRouteCaches& caches, const Clock& clock) {
  const auto started = clock.steady_now();
  const std::string task = text::utf8_prefix_chars(text::trim(request), kTaskChars);
  if (task.empty() || !ask) co_return std::nullopt;
  const auto deadline = started + budget;

  asio::awaitable<Attempt> first_try = attempt(ask, task, port, budget);
  Attempt tried = co_await std::move(first_try);
  if (!tried.reply || !*tried.reply) {
    const auto now = clock.steady_now();
    const uint64_t left = now >= deadline ? 0
                                          : static_cast<uint64_t>(
                                                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (!tried.reply)
      log::out(fmt::format("[DesktopRoute] first read timed out after {}ms", budget.count()));
    else
      log::out(fmt::format("[DesktopRoute] first read failed ({}) - {}ms left, retrying", tried.reply->error().message,
                           left));
    if (left == 0) {
      log::out("[DesktopRoute] no budget left after the first attempt - falling back to word lists");
      co_return std::nullopt;
    }
    asio::awaitable<Attempt> second_try = attempt(ask, task, port, std::chrono::milliseconds(left));
    tried = co_await std::move(second_try);
    if (!tried.reply) {
      log::out("[DesktopRoute] timed out twice - falling back to word lists");
      co_return std::nullopt;
    }
    if (!*tried.reply) {
      log::out(fmt::format("[DesktopRoute] lane failed twice ({}) - falling back to word lists",
                           tried.reply->error().message));
      co_return std::nullopt;
    }
  }

  const std::string& answer = **tried.reply;
  json parsed;
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    parsed = parse_json_or_discarded(answer.substr(open, close - open + 1));
  const std::string key = route_cache_key(request);
  if (parsed.is_object()) {
    const auto deliverable = parsed.find("deliverable");
    if (deliverable != parsed.end() && deliverable->is_string()) {
      const std::string_view d = text::trim(deliverable->get_ref<const std::string&>());
      if (d == "answer" || d == "action") caches.told.store(key, d == "answer");
    }
  }
  std::optional<bool> verdict;
  const auto drive = parsed.is_object() ? parsed.find("drive_the_computer") : parsed.end();
  if (parsed.is_object() && drive != parsed.end() && drive->is_boolean()) {
    verdict = drive->get<bool>();
    caches.drive.store(key, *verdict);
  } else {
    log::out(fmt::format("[DesktopRoute] unparsed answer: {}", text::utf8_prefix_chars(answer, 160)));
  }
  log::out(fmt::format("[DesktopRoute] decided={} in {}ms for task: {}", verdict_text(verdict),
                       ms_between(started, clock.steady_now()), text::utf8_prefix_chars(task, 80)));
  co_return verdict;
}

DesktopRouteAsk node_desktop_route_ask(server::AppState& state) {
  server::AppState* app = &state;
  return [app](json schema, json messages, uint32_t max_tokens, uint16_t port) -> asio::awaitable<Result<std::string>> {
    std::function<DecisionLanes()> gather = [app] { return node_decision_lanes(*app); };
    asio::awaitable<DecisionLanes> gathering = server::run_blocking_work(*app, std::move(gather));
    const DecisionLanes lanes = co_await std::move(gathering);
    asio::awaitable<Result<std::string>> call =
        ask_lane_for_decision(lanes, std::move(schema), std::move(messages), max_tokens, port);
    Result<std::string> answer = co_await std::move(call);
    co_return answer;
  };
}

void prefetch_desktop_route(server::AppState& state, const asio::any_io_executor& executor, uint16_t port,
                            std::string task) {
  DesktopRouteAsk ask = node_desktop_route_ask(state);
  // The node's caches, like its lanes the ask reaches, outlive the read (it ends within its budget).
  DesktopRouteCaches* caches = &chat_state(state).desktop_route;
  asio::co_spawn(
      executor,
      [ask = std::move(ask), task = std::move(task), port, caches,
       clock = state.auth.clock]() -> asio::awaitable<void> {
        asio::awaitable<std::optional<bool>> read =
            classify_desktop_route(ask, task, kDesktopRoutePrefetchBudget, port, *caches, *clock);
        (void)co_await std::move(read);
      },
      asio::detached);
}

}  // namespace sivo::chat
