#include "operator/run/desktop_route.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/elapsed_ms.h"
#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/text/request/aims.h"
#include "server/app_state.h"

namespace sivo::operator_ {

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
    "Answer with ONLY compact JSON: {\"drive_the_computer\":true,\"deliverable\":\"answer\"} - two fields, "
    "always "
    "both.\n"
    "deliverable is \"answer\" when the person wants to be told something (what is on screen, which windows "
    "are "
    "open, what an app shows): the reply itself is the whole deliverable and no file should be created. It "
    "is "
    "\"action\" when something on the machine must actually change or be operated. Most looking-and-telling "
    "is "
    "\"answer\".\n"
    "drive_the_computer is true when they want an application on this machine opened and used (a calculator, "
    "an "
    "editor, a file manager, a settings window, any installed program), or something clicked, typed or read "
    "on "
    "the running desktop. It is false when the work is writing or changing files, building a page or app, "
    "running "
    "a command for its output, searching the web, or answering in words. This is the DEFAULT.\n"
    "Judge what the person must SEE HAPPEN, never individual words. 'App' often just means a program to "
    "build; a "
    "request to build one is false. When unsure, answer false.";

constexpr uint32_t kOneLookMaxTokens = 30;

constexpr std::string_view kOneLookPrompt =
    "Someone has asked an assistant that runs on their own computer to look at that computer and TELL them "
    "something. Decide one thing only, in any language: is the answer already there to be seen, or does the "
    "machine have to be operated first?\n"
    "Answer with ONLY compact JSON: {\"one_look_is_enough\":true}\n"
    "true: the screen as it stands right now already holds the answer. Looking once and reading it is the "
    "whole "
    "job. Nothing has to be opened, started, typed or clicked first.\n"
    "false: the answer does not exist on the screen yet. An application has to be opened, or something typed "
    "or "
    "clicked, and only then can it be read and reported. The person still wants the result told at the end.\n"
    "Looking itself is never an operation: taking a screenshot, capturing the screen or glancing at it IS "
    "the "
    "looking, so a request that only does that is true.\n"
    "Judge the state of the machine the person is describing, never individual words.";

const char* verdict_text(std::optional<bool> v) { return !v ? "None" : (*v ? "Some(true)" : "Some(false)"); }

// One attempt within `limit`: the answer, the lane's error, or nothing when the time ran out.
struct Attempt {
  std::optional<Result<std::string>> reply;  // none: timed out
};

asio::awaitable<Attempt> attempt(const DesktopRouteAsk& ask, json schema, json messages, uint32_t max_tokens,
                                 uint16_t port, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::awaitable<Result<std::string>> call = ask(std::move(schema), std::move(messages), max_tokens, port);
  asio::awaitable<void> wait = timer.async_wait(asio::use_awaitable);
  auto race = std::move(call) || std::move(wait);
  std::variant<Result<std::string>, std::monostate> first = co_await std::move(race);
  Attempt out;
  if (first.index() == 0) out.reply = std::get<0>(std::move(first));
  co_return out;
}

asio::awaitable<Attempt> route_attempt(const DesktopRouteAsk& ask, const std::string& task, uint16_t port,
                                       std::chrono::milliseconds limit) {
  asio::awaitable<Attempt> tried =
      attempt(ask, desktop_route_schema(), desktop_route_messages(task), kMaxTokens, port, limit);
  co_return co_await std::move(tried);
}

}  // namespace

std::string route_cache_key(std::string_view request) {
  const std::string stripped = strip_operator_request_heading(request);
  return text::utf8_prefix_chars(text::trim(stripped), kKeyChars);
}

std::chrono::milliseconds desktop_route_window(const Env& env) {
  return env::milliseconds(env, "SIVO_DESKTOP_ROUTE_WINDOW_MS");
}

void store_desktop_route_decision(DesktopRouteCaches& caches, int64_t account, std::string_view request,
                                  bool drive) {
  caches.drive.store(account, route_cache_key(request), drive);
}

std::optional<bool> lookup_desktop_route_decision(const DesktopRouteCaches& caches, int64_t account,
                                                  std::string_view request) {
  return caches.drive.find(account, route_cache_key(request));
}

bool cached_desktop_route_decision(const DesktopRouteCaches& caches, int64_t account,
                                   std::string_view request) {
  return caches.told.find(account, route_cache_key(request)).value_or(false);
}

int cached_drive_computer_decision(const DesktopRouteCaches& caches, int64_t account, std::string_view request,
                                   std::optional<bool> run_verdict) {
  const std::optional<bool> drive = run_verdict ? run_verdict : lookup_desktop_route_decision(caches, account, request);
  return drive ? (*drive ? 1 : 0) : 2;
}

int lookup_one_look_verdict(const DesktopRouteCaches& caches, int64_t account, std::string_view request) {
  const std::optional<bool> found = caches.one_look.find(account, std::string(text::trim(request)));
  return found ? (*found ? 1 : 0) : 2;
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

json one_look_messages(std::string_view task) {
  return json::array({{{"role", "system"}, {"content", std::string(kOneLookPrompt)}},
                      {{"role", "user"}, {"content", "The task is:\n" + std::string(task)}}});
}

json one_look_schema() {
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", json::array({"one_look_is_enough"})},
              {"properties", {{"one_look_is_enough", {{"type", "boolean"}}}}}};
}

asio::awaitable<std::optional<bool>> classify_desktop_route(const DesktopRouteAsk& ask, std::string request,
                                                            std::chrono::milliseconds budget, uint16_t port,
                                                            DesktopRouteCaches& caches, int64_t account,
                                                            const Clock& clock) {
  const auto started = clock.steady_now();
  const std::string task = text::utf8_prefix_chars(text::trim(request), kTaskChars);
  if (task.empty() || !ask) co_return std::nullopt;
  const auto deadline = started + budget;

  asio::awaitable<Attempt> first_try = route_attempt(ask, task, port, budget);
  Attempt tried = co_await std::move(first_try);
  if (!tried.reply || !*tried.reply) {
    const auto now = clock.steady_now();
    const uint64_t left =
        now >= deadline ? 0
                        : static_cast<uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (!tried.reply)
      log::out(fmt::format("[DesktopRoute] first read timed out after {}ms", budget.count()));
    else
      log::out(fmt::format("[DesktopRoute] first read failed ({}) - {}ms left, retrying",
                           tried.reply->error().message, left));
    if (left == 0) {
      log::out("[DesktopRoute] no budget left after the first attempt - falling back to word lists");
      co_return std::nullopt;
    }
    asio::awaitable<Attempt> second_try = route_attempt(ask, task, port, std::chrono::milliseconds(left));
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
      if (d == "answer" || d == "action") caches.told.store(account, key, d == "answer");
    }
  }
  std::optional<bool> verdict;
  const auto drive = parsed.is_object() ? parsed.find("drive_the_computer") : parsed.end();
  if (parsed.is_object() && drive != parsed.end() && drive->is_boolean()) {
    verdict = drive->get<bool>();
    caches.drive.store(account, key, *verdict);
  } else {
    log::out(fmt::format("[DesktopRoute] unparsed answer: {}",
                         redact::mask_secrets_in_text(text::utf8_prefix_chars(answer, 160))));
  }
  log::out(fmt::format("[DesktopRoute] decided={} in {}ms for task: {}", verdict_text(verdict),
                       ms_between(started, clock.steady_now()),
                       redact::mask_secrets_in_text(text::utf8_prefix_chars(task, 80))));
  co_return verdict;
}

asio::awaitable<std::optional<bool>> classify_one_look(const DesktopRouteAsk& ask, std::string request,
                                                       uint16_t port, DesktopRouteCaches& caches,
                                                       int64_t account, std::chrono::milliseconds limit) {
  const std::string trimmed(text::trim(request));
  const std::string task = text::utf8_prefix_chars(trimmed, kTaskChars);
  if (task.empty() || !ask) co_return std::nullopt;
  asio::awaitable<Attempt> trying =
      attempt(ask, one_look_schema(), one_look_messages(task), kOneLookMaxTokens, port, limit);
  const Attempt tried = co_await std::move(trying);
  if (!tried.reply) {
    log::out("[OneLook] timed out - no shortcut will be taken");
    co_return std::nullopt;
  }
  if (!*tried.reply) {
    log::out(
        fmt::format("[OneLook] lane failed ({}) - no shortcut will be taken", tried.reply->error().message));
    co_return std::nullopt;
  }
  // The strict schema makes the answer one object: the whole text is read, nothing cut out of it.
  const std::string& answer = **tried.reply;
  const json parsed = parse_json_or_discarded(answer);
  const auto enough = parsed.is_object() ? parsed.find("one_look_is_enough") : parsed.end();
  if (!parsed.is_object() || enough == parsed.end() || !enough->is_boolean()) {
    log::out(fmt::format("[OneLook] unparsed answer: {}",
                         redact::mask_secrets_in_text(text::utf8_prefix_chars(answer, 160))));
    co_return std::nullopt;
  }
  const bool verdict = enough->get<bool>();
  caches.one_look.store(account, trimmed, verdict);
  log::out(fmt::format("[OneLook] one_look_is_enough={} for task: {}", verdict,
                       redact::mask_secrets_in_text(text::utf8_prefix_chars(task, 80))));
  co_return verdict;
}

DesktopRouteCaches& desktop_route_caches(server::AppState& state) {
  return operator_runs(state).desktop_routes;
}

asio::awaitable<void> decide_run_desktop_route(const OperatorServices& services, RunContext& run,
                                               uint16_t port) {
  DesktopRouteCaches& caches = services.node.runs->desktop_routes;
  const std::string& core = run.core_request;
  if (text::trim(core).empty()) co_return;
  std::optional<bool> verdict = lookup_desktop_route_decision(caches, run.account_id, core);
  if (verdict) {
    // Read before, for this account (an earlier run, or the chat's read in the background): the
    // verdict is not asked for again.
    log::out(fmt::format("[DesktopRoute] cached={} for task: {}", verdict_text(verdict),
                         redact::mask_secrets_in_text(text::utf8_prefix_chars(text::trim(core), 80))));
  } else if (services.decisions) {
    std::shared_ptr<DecisionLane> lane = services.decisions;
    DesktopRouteAsk ask = [lane](json schema, json messages, uint32_t max_tokens,
                                 uint16_t lane_port) -> asio::awaitable<Result<std::string>> {
      LaneDecisionAsk question{.schema = std::move(schema),
                               .messages = std::move(messages),
                               .max_tokens = max_tokens,
                               .port = lane_port};
      asio::awaitable<Result<std::string>> asking = lane->ask_decision(std::move(question));
      co_return co_await std::move(asking);
    };
    asio::awaitable<std::optional<bool>> reading =
        classify_desktop_route(ask, core, desktop_route_window(services.environment()), port, caches,
                               run.account_id, services.node.clock());
    verdict = co_await std::move(reading);
    if (verdict) store_desktop_route_decision(caches, run.account_id, core, *verdict);
    if (verdict.value_or(false) && cached_desktop_route_decision(caches, run.account_id, core) &&
        lookup_one_look_verdict(caches, run.account_id, core) == 2) {
      asio::awaitable<std::optional<bool>> looking =
          classify_one_look(ask, core, port, caches, run.account_id);
      (void)co_await std::move(looking);
    }
  }
  run.desktop_route = verdict;
}

}  // namespace sivo::operator_
