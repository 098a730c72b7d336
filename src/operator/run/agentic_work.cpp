#include "operator/run/agentic_work.h"

#include <fmt/format.h>

#include "core/env_table.h"
#include "core/finish_within.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_ {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr size_t kLoggedChars = 70;

// The question the lane is asked; its answer is held to `agentic_work_schema`.
constexpr std::string_view kPrompt =
    "Someone has sent a message to an assistant that runs on their own computer. Decide, in any language, "
    "whether carrying it out means DOING WORK on the machine, or whether it is a question to be answered.\n"
    "Answer with ONLY compact JSON: {\"agentic_work\":false}\n"
    "true - they want something produced or changed: a file written, a page or app built, code run or "
    "tested, a setting changed, an installed program driven, a system checked by actually looking at it. "
    "Handing back only words would fail them.\n"
    "false - they want to be TOLD something: an explanation, a recommendation, a calculation, a comparison, "
    "advice on what to buy or how to size something. The reply itself is the whole deliverable. A message "
    "can name files, apps, sites, servers, RAM or CPUs and still be a question about them. This is the "
    "common answer.\n"
    "Judge what the person must END UP WITH, never individual words.";

// The request as the log lines show it: cut, and any key or password in it masked.
std::string shown(std::string_view text) {
  return redact::mask_secrets_in_text(text::utf8_prefix_chars(text, kLoggedChars));
}

}  // namespace

std::chrono::milliseconds agentic_work_window(const Env& env) {
  return env::milliseconds(env, "SIVO_AGENTIC_WORK_WINDOW_MS");
}

std::string agentic_work_text(std::string_view core_request) {
  return text::utf8_prefix_chars(text::trim(core_request), kAgenticWorkTextChars);
}

json agentic_work_messages(std::string_view text) {
  return json::array({{{"role", "system"}, {"content", kPrompt}},
                      {{"role", "user"}, {"content", "Their message:\n" + std::string(text)}}});
}

json agentic_work_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", json::array({"agentic_work"})},
          {"properties", {{"agentic_work", {{"type", "boolean"}}}}}};
}

asio::awaitable<AgenticWork> classify_agentic_work(const AgenticWorkAsk& ask, std::string request,
                                                   std::chrono::milliseconds window) {
  const std::string text = agentic_work_text(request);
  if (text.empty()) co_return AgenticWork::no_answer;
  const auto seconds = std::max<int64_t>(1, (window.count() + 999) / 1000);
  if (!ask) {
    log::out(
        "[AgenticWork] lane error \u2192 word-list agentic detection decides instead: no decision lane "
        "is installed");
    co_return AgenticWork::no_answer;
  }
  // The call owns what it uses: one still going at the window's end is cancelled, and may end
  // after this read has returned.
  std::function<asio::awaitable<Result<std::string>>()> call = [ask, text] {
    return ask(agentic_work_messages(text), agentic_work_schema(), kAgenticWorkMaxTokens);
  };
  auto bounded = finish_within(std::move(call), window, LateWork::cancel);
  const std::optional<Result<std::string>> reply = co_await std::move(bounded);
  if (!reply) {
    log::out(fmt::format(
        "[AgenticWork] lane timed out ({}s) \u2192 word-list agentic detection decides instead", seconds));
    co_return AgenticWork::no_answer;
  }
  if (!*reply) {
    log::out("[AgenticWork] lane error \u2192 word-list agentic detection decides instead: " +
             redact::mask_secrets_in_text(reply->error().message));
    co_return AgenticWork::no_answer;
  }
  // The strict schema makes the answer one object: the whole text is read through the one parse
  // entry, nothing cut out of it.
  const Result<json> parsed = parse_json(**reply);
  if (!parsed) {
    log::out("[AgenticWork] lane response unparseable \u2192 word-list agentic detection decides instead: " +
             parsed.error().message);
    co_return AgenticWork::no_answer;
  }
  const auto member = parsed->is_object() ? parsed->find("agentic_work") : parsed->end();
  if (!parsed->is_object() || member == parsed->end() || !member->is_boolean())
    co_return AgenticWork::no_answer;
  const bool work = member->get<bool>();
  log::out(fmt::format("[AgenticWork] {} for: {}", work, shown(text)));
  co_return work ? AgenticWork::work : AgenticWork::question;
}

asio::awaitable<AgenticWork> classify_agentic_work(const OperatorServices& services, std::string request,
                                                   uint16_t port) {
  const std::chrono::milliseconds window = agentic_work_window(services.environment());
  AgenticWorkAsk ask;
  if (services.decisions) {
    const auto limit_secs = static_cast<uint64_t>(std::max<int64_t>(1, (window.count() + 999) / 1000));
    ask = [lane = services.decisions, port, limit_secs](
              json messages, json schema, uint32_t max_tokens) -> asio::awaitable<Result<std::string>> {
      LaneDecisionAsk question{.schema = std::move(schema),
                               .messages = std::move(messages),
                               .max_tokens = max_tokens,
                               .port = port,
                               .time_limit_secs = limit_secs};
      // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
      asio::awaitable<Result<std::string>> asking = lane->ask_decision(std::move(question));
      co_return co_await std::move(asking);
    };
  }
  asio::awaitable<AgenticWork> reading = classify_agentic_work(ask, std::move(request), window);
  co_return co_await std::move(reading);
}

}  // namespace sivo::operator_
