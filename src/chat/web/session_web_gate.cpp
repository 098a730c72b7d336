#include "chat/web/session_web_gate.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "chat/decide/intent_routing.h"
#include "chat/web/clock_reading.h"
#include "chat/web/joined_tasks.h"
#include "chat/web/research_context.h"
#include "core/elapsed_ms.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::chat::web {

namespace asio = boost::asio;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 20> kFrustrationPhrases = {
    "doesn't work", "not working",  "still broken",     "why is this",    "this is wrong",
    "you keep",     "already told you", "how many times", "stop doing",   "that's not what",
    "are you stupid", "wtf",        "what the hell",    "come on",        "seriously?",
    "i said",       "i already",    "no that's wrong",  "you broke",      "you messed up"};

std::tm local_tm(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

uint64_t ms_since(std::chrono::steady_clock::time_point start, const Clock& clock) {
  return ms_between(start, clock.steady_now());
}

json role_content(std::string_view role, std::string_view content) {
  json message = json::object();
  message["role"] = std::string(role);
  message["content"] = std::string(content);
  return message;
}

}  // namespace

std::optional<std::string> frustration_hint(std::string_view message) {
  const std::string lower = text::to_lower(message);
  for (std::string_view phrase : kFrustrationPhrases)
    if (lower.find(phrase) != std::string::npos) return std::string(kFrustrationHint);
  return std::nullopt;
}

bool intent_matches(const std::optional<json>& intent, std::string_view label) {
  if (!intent || !intent->is_object()) return false;
  const std::optional<std::string> named = normalize_intent_label(*intent);
  return named && *named == label && read_intent_confidence(*intent) >= kIntentCountsAt;
}

bool web_research_wanted(const TurnWebRequest& request) {
  if (request.observed_action) return false;
  if (request.web_switch || intent_matches(request.intent, "web_research")) return true;
  return request.signals.needs_current_facts;
}

std::string web_in_hand_description(std::chrono::system_clock::time_point now, std::string_view zone, bool recalled) {
  const std::tm tm = local_tm(now);
  std::string out = fmt::format("today's date and the current time ({} {} {} {})", format_tm(tm, "%H:%M on %A"),
                                tm.tm_mday, format_tm(tm, "%B %Y"), zone);
  out += ", the user's timezone, your own general knowledge, and this conversation so far";
  if (recalled) out += ", plus saved memories about the user that matched this question";
  return out;
}

asio::awaitable<TurnWebResult> run_session_web_gate(const SessionWebServices& services, TurnWebRequest request) {
  TurnWebResult result;
  const Clock& clock = services.clock != nullptr ? *services.clock : SystemClock::instance();
  auto emit = [&request, &result](const ordered& event) -> asio::awaitable<bool> {
    if (result.ended || !request.send) co_return false;
    const bool sent = co_await request.send(event);
    if (!sent) result.ended = true;
    co_return sent;
  };

  // Frustration.
  result.frustration_hint = frustration_hint(request.message);
  if (!services.reads) co_return result;
  WebGateReads& reads = *services.reads;

  // Web wanted (the intent is read only when it could change the answer).
  if (!request.observed_action && !request.web_switch && !request.intent &&
      !request.signals.needs_current_facts) {
    json intent = co_await reads.classify_intent(request);
    request.intent = std::move(intent);
  }
  const bool wanted = web_research_wanted(request);

  // Recall suppression.
  std::optional<json> recalled;
  recalled = co_await reads.check_recall(request);
  bool kept = wanted;
  if (recalled && request.signals.asks_about_own_past && wanted) {
    log::out("[Recall] personal facts matched - suppressing web research this turn");
    kept = false;
  }

  // The notice.
  if (kept && !request.web_switch) {
    ordered notice = ordered::object();
    notice["type"] = "info";
    notice["content"] = std::string(kAutoEnableNotice);
    co_await emit(notice);
    if (result.ended) co_return result;
  }

  // Weather and clock, together.
  const auto readers_started = clock.steady_now();
  std::vector<TaskMaker<std::optional<std::string>>> readers;
  // A reader still running at the limit finishes in the background: it holds its own copies.
  const auto svc = std::make_shared<const SessionWebServices>(services);
  const auto req = std::make_shared<const TurnWebRequest>(request);
  readers.push_back([svc, req]() -> asio::awaitable<std::optional<std::string>> {
    co_return co_await svc->reads->weather(*req);
  });
  const bool judge_clock = request.signals.ask_time != SignalAnswer::no;
  readers.push_back([svc, req, judge_clock]() -> asio::awaitable<std::optional<std::string>> {
    if (!judge_clock) co_return std::nullopt;
    co_return co_await svc->reads->clock_judge(*req);
  });
  auto read = co_await run_joined<std::optional<std::string>>(std::move(readers), services.readers_limit);
  log::out(fmt::format("[Route] weather+clock judged together in {}ms", ms_since(readers_started, clock)));
  constexpr std::array<std::string_view, 2> kReaderNames = {"weather reading", "clock judge"};
  for (size_t i = 0; i < read.size() && i < kReaderNames.size(); ++i)
    if (!read[i])
      log::out(fmt::format("[Route] the {} took longer than the turn waits for it ({}ms) - the answer goes without it",
                           kReaderNames[i], services.readers_limit.count()));

  std::optional<std::string> weather_reading;
  if (read.size() > 0 && read[0] && *read[0]) {
    WeatherParts parts = split_weather_reading(**read[0]);
    weather_reading = std::move(parts.reading);
    result.weather_card = std::move(parts.card);
  }
  if (read.size() > 1 && read[1] && *read[1]) {
    if (std::optional<std::string> zone = parse_clock_zone(**read[1])) {
      if (std::optional<ClockReading> reading = clock_reading_for_zone(*zone, clock.system_now())) {
        log::out(fmt::format("[Clock] {} -> {} (computed, no search)", reading->zone, reading->time));
        result.message_note = reading->note;
        result.clock_answer = reading->answer;
        result.clock_time = reading->time;
        result.clock_card = reading->card;
      }
    }
  }
  const bool in_hand = weather_reading.has_value() || result.clock_answer.has_value();
  if (in_hand) log::out("[Weather] structured reading in hand - skipping web research for this turn");

  // The web-need gate.
  bool says_search = false;
  if (kept && !in_hand) {
    const std::string zone = reads.local_zone();
    std::string described = web_in_hand_description(clock.system_now(), zone, recalled.has_value());
    const WebNeed need = co_await reads.judge_web_need(request, std::move(described));
    if (need == WebNeed::no_search) {
      log::out("[Route] web search skipped - answerable from what is already in hand");
    } else if (need == WebNeed::undecided) {
      const bool signal = request.signals.needs_current_facts;
      log::out(std::string("[Route] web-need gate unavailable - ") +
               (signal ? "the pre-think signal says SEARCH" : "no search"));
      says_search = signal;
    } else {
      says_search = true;
    }
    if (says_search && reads.mentions_file_path(request.message)) {
      log::out("[Route] web-need gate says search, but the message names a local path - the operator handles it");
      says_search = false;
    }
  }

  // A short thought before the search.
  if (kept && says_search && !in_hand && !result.thinking_opened) {
    json messages = json::array();
    for (const json& m : request.conversation) messages.push_back(m);
    const bool ends_with_message = !messages.empty() && messages.back().is_object() &&
                                   messages.back().value("content", json()).is_string() &&
                                   messages.back()["content"].get<std::string>() == request.message;
    if (!ends_with_message) messages.push_back(role_content("user", request.message));
    const auto started = clock.steady_now();
    std::optional<std::string> thought = co_await reads.pre_read_thought(request, std::move(messages));
    if (thought) {
      ordered start = ordered::object();
      start["type"] = "thinking_start";
      co_await emit(start);
      result.thinking_opened = true;
      ordered delta = ordered::object();
      delta["type"] = "thinking_delta";
      delta["text"] = *thought;
      co_await emit(delta);
      log::out(fmt::format("[PreRead] research: {}ms before the search: {}", ms_since(started, clock),
                           text::utf8_prefix_chars(*thought, 80)));
      if (result.ended) co_return result;
    }
  }

  // The research run, or the weather reading as the live context.
  if (kept && says_search && !in_hand) {
    const std::tm tm = local_tm(clock.system_now());
    const int year = tm.tm_year + 1900;
    const bool pictures = request.signals.wants_pictures == SignalAnswer::yes;
    SessionResearch run = co_await run_session_research(services.research, request.message, request.conversation,
                                                        pictures, year, request.send, request.cancel);
    result.researched = true;
    if (run.ended) {
      result.ended = true;
      co_return result;
    }
    result.source_cards = std::move(run.cards);
    result.images = std::move(run.images);
    if (run.outcome) {
      ResearchContextInput input;
      input.outcome = &*run.outcome;
      input.ranked = &run.ranked;
      input.picture_count = result.images.size();
      input.message = request.message;
      input.local_date = fmt::format("{} {}, {}", format_tm(tm, "%A, %B"), tm.tm_mday, year);
      std::string block = build_research_context(input);
      if (!text::trim(block).empty()) result.live_context = std::move(block);
    }
  } else if (weather_reading) {
    result.live_context = std::move(weather_reading);
  }
  co_return result;
}

}  // namespace sivo::chat::web
