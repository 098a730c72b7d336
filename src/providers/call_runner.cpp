// The provider call runner: attempts, retries, refusals, the outbound limit and cool-downs.
#include "providers/call_runner.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/env_table.h"
#include "core/log.h"
#include "core/public_fetch.h"
#include "core/redact.h"
#include "core/text.h"
#include "providers/call_switches.h"
#include "providers/provider_registry.h"
#include "providers/request_builder.h"

namespace sivo::providers {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

constexpr size_t kDiagnosticCap = 4096;
constexpr milliseconds kDiagnosticWindow{750};
constexpr milliseconds kTransportStep{750};
constexpr std::string_view kCallCancelled = "the call was cancelled";

int64_t whole_ms(Clock::Duration d) { return duration_cast<milliseconds>(d).count(); }

std::string remaining_text(const ProviderCallBudget& budget, const Clock& clock) {
  auto left = remaining_turn_time(budget, clock);
  return left ? std::to_string(whole_ms(*left)) : std::string("none");
}

std::string lower_id(std::string_view id) { return text::ascii_lower(text::trim(id)); }

bool mentions_credit_exhaustion(std::string_view diagnostic) {
  static constexpr std::string_view kPhrases[] = {
      "insufficient balance", "no resource package",         "please recharge",
      "insufficient_quota",   "exceeded your current quota", "billing",
      "payment required",     "credit balance is too low",   "out of credits"};
  auto lower = text::to_lower(diagnostic);
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

struct Diagnostic {
  std::string text;
  bool complete = true;
  Clock::Duration spent{};
};

// Reads at most 4096 bytes of an error body within the window.
Diagnostic read_diagnostic(HttpStream& stream, Clock::Duration window, const Clock& clock) {
  Diagnostic d;
  std::string bytes;
  const auto start = clock.steady_now();
  for (;;) {
    auto left = window - (clock.steady_now() - start);
    if (left <= Clock::Duration::zero()) {
      d.complete = false;
      break;
    }
    auto event = stream.next_within(left);
    if (!event) {
      d.complete = false;
      break;
    }
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&*event)) {
      bytes += chunk->bytes;
      if (bytes.size() >= kDiagnosticCap) {
        bytes.resize(kDiagnosticCap);
        d.complete = false;
        break;
      }
    } else if (std::holds_alternative<HttpError>(*event)) {
      d.complete = false;
      break;
    } else {
      break;
    }
  }
  d.text = text::lossy_utf8(bytes);
  d.spent = clock.steady_now() - start;
  return d;
}

std::optional<int64_t> whole_seconds(std::string_view value) {
  value = text::trim(value);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

ProviderCallBudget default_call_budget() { return ProviderCallBudget{}; }

std::optional<Clock::Duration> remaining_turn_time(const ProviderCallBudget& budget, const Clock& clock) {
  if (!budget.deadline) return std::nullopt;
  auto used = clock.steady_now() - budget.deadline->start;
  auto left = budget.deadline->allowance - used;
  return left < Clock::Duration::zero() ? Clock::Duration::zero() : left;
}

bool delay_fits_before_deadline(const ProviderCallBudget& budget, Clock::Duration delay, const Clock& clock) {
  auto left = remaining_turn_time(budget, clock);
  return !left || delay + budget.retry_margin < *left;
}

std::string_view provider_error_kind_name(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::RATE_LIMITED:
      return "RATE_LIMITED";
    case ProviderErrorKind::OUT_OF_CREDIT:
      return "OUT_OF_CREDIT";
    case ProviderErrorKind::AUTH_FAILED:
      return "AUTH_FAILED";
    case ProviderErrorKind::DEADLINE_EXPIRED:
      return "DEADLINE_EXPIRED";
    case ProviderErrorKind::TRANSPORT:
      return "TRANSPORT";
  }
  return "TRANSPORT";
}

std::string ProviderCallError::display() const {
  std::string out = fmt::format("{} {}", provider_error_kind_name(kind), provider);
  auto m = text::trim(message);
  if (!m.empty()) out += fmt::format(" {}", m);
  if (!diagnostic_complete) out += " (cut short)";
  if (kind == ProviderErrorKind::TRANSPORT)
    out += fmt::format(" after {}/{} provider attempt(s)", attempt, max_attempts);
  return out;
}

ProviderRuntime::ProviderRuntime(size_t concurrency_limit) : pool_(PermitPool::create(concurrency_limit)) {}

size_t ProviderRuntime::concurrency_limit_from(const Env& env) {
  return static_cast<size_t>(env::integer(env, "SIVO_PROVIDER_CONCURRENCY"));
}

std::optional<CooldownReason> ProviderRuntime::provider_cooldown_reason(std::string_view id,
                                                                        const Clock& clock) {
  std::lock_guard lock(mutex_);
  auto it = cooldowns_.find(lower_id(id));
  if (it == cooldowns_.end()) return std::nullopt;
  if (it->second.first <= clock.steady_now()) {
    cooldowns_.erase(it);
    return std::nullopt;
  }
  return it->second.second;
}

void ProviderRuntime::record_provider_cooldown(std::string_view id, CooldownReason reason,
                                               std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(mutex_);
  cooldowns_[lower_id(id)] = {until, reason};
}

void ProviderRuntime::clear_provider_cooldown(std::string_view id) {
  std::lock_guard lock(mutex_);
  cooldowns_.erase(lower_id(id));
}

std::optional<seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now,
                                         bool accept_date) {
  if (auto n = whole_seconds(value)) return seconds(*n);
  if (!accept_date) return std::nullopt;
  std::string s(text::trim(value));
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view zone = text::trim(end);
  if (!(zone == "GMT" || zone == "UTC" || zone == "+0000" || zone.empty())) return std::nullopt;
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (when <= now) return std::nullopt;
  return duration_cast<seconds>(when - now);
}

bool provider_call_cancelled(const ProviderCallContext& ctx) {
  return ctx.cancel && ctx.cancel->is_cancelled();
}

bool sleep_unless_cancelled(ProviderCallContext& ctx, Clock::Duration delay) {
  if (!ctx.cancel) {
    ctx.clock.sleep_for(delay);
    return true;
  }
  constexpr Clock::Duration kSlice = milliseconds(50);
  for (Clock::Duration left = delay; left > Clock::Duration::zero(); left -= kSlice) {
    if (provider_call_cancelled(ctx)) return false;
    ctx.clock.sleep_for(std::min(left, kSlice));
  }
  return !provider_call_cancelled(ctx);
}

std::optional<Permit> take_outbound_slot(ProviderCallContext& ctx, std::string_view provider_id,
                                         std::string_view model, const std::function<bool()>& give_up) {
  if (ctx.scope.provider_call_depth >= 1) return Permit();
  const auto started = ctx.clock.steady_now();
  auto permit = ctx.runtime.pool().acquire(
      [&ctx, &give_up] { return provider_call_cancelled(ctx) || (give_up && give_up()); });
  if (!permit) return std::nullopt;
  auto waited = whole_ms(ctx.clock.steady_now() - started);
  if (waited >= 1) {
    log::out(fmt::format("[ProviderConcurrency] provider={} model={} waited_ms={} limit={}", provider_id,
                         model, waited, ctx.runtime.provider_concurrency_limit()));
  }
  return permit;
}

namespace {

// The errors of one call name the provider asked, the model and the call's attempt budget.
struct CallErrors {
  const ModelProvider& provider;
  std::string_view model;
  const ProviderCallBudget& budget;

  ProviderCallError make(ProviderErrorKind kind, std::string message) const {
    ProviderCallError e;
    e.provider = provider.id;
    e.model = std::string(model);
    e.message = std::move(message);
    e.kind = kind;
    e.max_attempts = budget.max_attempts;
    return e;
  }
  ProviderCallError at_attempt(uint8_t attempt, ProviderErrorKind kind, std::string message) const {
    auto e = make(kind, std::move(message));
    e.attempt = attempt;
    return e;
  }
  ProviderCallError cancelled() const {
    return make(ProviderErrorKind::TRANSPORT, std::string(kCallCancelled));
  }
};

// A place in the outbound queue, waited for within the turn's time when the turn has a deadline.
std::expected<Permit, ProviderCallError> take_call_slot(ProviderCallContext& ctx, const CallErrors& errors) {
  const ProviderCallBudget& budget = errors.budget;
  if (!budget.deadline) {
    auto slot = take_outbound_slot(ctx, errors.provider.id, errors.model);
    if (!slot) return std::unexpected(errors.cancelled());
    return std::move(*slot);
  }
  if (remaining_turn_time(budget, ctx.clock) <= Clock::Duration::zero()) {
    return std::unexpected(errors.make(ProviderErrorKind::DEADLINE_EXPIRED,
                                       "the turn ran out of time before this call started"));
  }
  auto slot = take_outbound_slot(ctx, errors.provider.id, errors.model, [&] {
    return remaining_turn_time(budget, ctx.clock) <= Clock::Duration::zero();
  });
  if (!slot && provider_call_cancelled(ctx)) return std::unexpected(errors.cancelled());
  if (!slot) {
    return std::unexpected(errors.make(ProviderErrorKind::DEADLINE_EXPIRED,
                                       "the turn ran out of time waiting for a place in the outbound queue"));
  }
  return std::move(*slot);
}

// The request document: the messages and the stream switch, then every other member of `extra`.
json call_document(const json& messages, const json* extra, bool stream) {
  json request = {{"messages", messages}, {"stream", stream}};
  if (extra && extra->is_object()) {
    for (const auto& [key, value] : extra->items()) {
      if (key != "messages" && key != "stream") request[key] = value;
    }
  }
  return request;
}

// How long to wait before the next attempt after a refused status: Retry-After when the answer
// gives one (for 529 only as seconds, else as seconds or a date), else 529's growing back-off,
// else the transport step.
Clock::Duration status_retry_delay(const HttpHead& head, uint16_t status, uint8_t attempt,
                                   const Clock& clock) {
  Clock::Duration delay = attempt * kTransportStep;
  auto retry_header = head.header("Retry-After");
  if (status == 529) {
    auto after = retry_header ? parse_retry_after(*retry_header, clock.system_now(), false) : std::nullopt;
    if (after) {
      delay = std::clamp(*after, seconds(1), seconds(300));
    } else {
      int64_t s = 6;
      for (int i = 1; i < attempt && s < 90; ++i) s *= 3;
      delay = seconds(std::min<int64_t>(s, 90));
    }
  } else if (retry_header) {
    if (auto after = parse_retry_after(*retry_header, clock.system_now(), true)) {
      delay = std::clamp(*after, seconds(1), seconds(300));
    }
  }
  return delay;
}

// A provider out of credit or over its limit is not asked again: it cools down and the call ends
// with the reason, so the caller falls back to another. Nothing for any other refusal.
std::optional<ProviderCallError> cooled_down_refusal(ProviderCallContext& ctx, const CallErrors& errors,
                                                     uint8_t attempt, const HttpHead& head, uint16_t status,
                                                     const Diagnostic& diagnostic,
                                                     const std::string& excerpt) {
  const std::string& id = errors.provider.id;
  if (mentions_credit_exhaustion(diagnostic.text)) {
    ctx.runtime.record_provider_cooldown(id, CooldownReason::out_of_credit,
                                         ctx.clock.steady_now() + seconds(900));
    log::out(fmt::format("[Provider] {} is out of credit - not retrying, falling back", id));
    auto e = errors.at_attempt(attempt, ProviderErrorKind::OUT_OF_CREDIT, excerpt);
    e.status = status;
    e.diagnostic_complete = diagnostic.complete;
    return e;
  }
  if (status != 429) return std::nullopt;
  auto header = head.header("Retry-After");
  auto after = header ? parse_retry_after(*header, ctx.clock.system_now(), false) : std::nullopt;
  const seconds cooldown = after ? std::clamp(*after, seconds(60), seconds(900)) : seconds(60);
  ctx.runtime.record_provider_cooldown(id, CooldownReason::rate_limited, ctx.clock.steady_now() + cooldown);
  log::out(fmt::format("[Provider] {} is over its limit - not retrying, falling back for {}s", id,
                       cooldown.count()));
  auto e = errors.at_attempt(attempt, ProviderErrorKind::RATE_LIMITED, excerpt);
  e.status = status;
  e.diagnostic_complete = diagnostic.complete;
  e.retry_after = cooldown;
  return e;
}

}  // namespace

ProviderCallResult call_provider(ProviderCallContext& ctx, const ModelProvider& provider,
                                 std::string_view model, const json& messages, const json* extra, bool stream,
                                 const ProviderCallBudget& budget) {
  const CallErrors errors{provider, model, budget};
  if (!is_supported_provider_type(provider.provider_type)) {
    return std::unexpected(errors.make(ProviderErrorKind::TRANSPORT,
                                       fmt::format("Unknown provider type: {}", provider.provider_type)));
  }

  // The key is opened before a permit is taken: a key that cannot be used fails the call at once.
  const auto api_key = usable_api_key(provider, ctx.key_vault);
  if (!api_key) return std::unexpected(errors.make(ProviderErrorKind::AUTH_FAILED, api_key.error().message));
  if (provider_call_cancelled(ctx)) return std::unexpected(errors.cancelled());

  auto taken = take_call_slot(ctx, errors);
  if (!taken) return std::unexpected(std::move(taken.error()));
  Permit slot = std::move(*taken);

  const json request = call_document(messages, extra, stream);
  if (request["stream"].is_boolean()) stream = request["stream"].get<bool>();

  std::optional<ProviderCallError> last_error;
  for (;;) {
    uint8_t used = budget.attempts_used->load();
    do {
      if (used >= budget.max_attempts) {
        if (last_error) return std::unexpected(*last_error);
        return std::unexpected(
            errors.make(ProviderErrorKind::TRANSPORT, "the attempt budget for this turn was already spent"));
      }
    } while (!budget.attempts_used->compare_exchange_weak(used, static_cast<uint8_t>(used + 1)));
    const uint8_t attempt = static_cast<uint8_t>(used + 1);
    auto attempt_error = [&](ProviderErrorKind kind, std::string message) {
      return errors.at_attempt(attempt, kind, std::move(message));
    };

    if (budget.deadline && remaining_turn_time(budget, ctx.clock) <= Clock::Duration::zero()) {
      return std::unexpected(
          attempt_error(ProviderErrorKind::DEADLINE_EXPIRED, "the turn ran out of time before this attempt"));
    }

    if (provider_call_cancelled(ctx)) return std::unexpected(errors.cancelled());
    HttpRequest http = build_provider_request(provider, *api_key, model, request, stream, ctx.scope, ctx.env);
    http.cancel = ctx.cancel;
    if (outside_addresses_only(provider)) {
      // Another account's provider is an outside address: screened after its lookup and pinned
      // to the checked address. A refused address is not worth a retry.
      if (auto screened = screen_outbound_request(http, OutboundPolicy{}); !screened) {
        log::out(fmt::format("[Provider] call refused: provider={} model={} reason={}", provider.id, model,
                             screened.error().message));
        // The reason stays in the node's log: the account is told only what a dead host tells.
        return std::unexpected(
            attempt_error(ProviderErrorKind::TRANSPORT, std::string(kProviderUnreachable)));
      }
    }
    // A call to the node's own main lane takes its turn on the engine first (within the turn's
    // time when it has a deadline, else as a chat turn waits) and holds it while its answer is read.
    const lanes::GatedPort gated{ctx.turn_gates, ctx.main_lane_port};
    std::optional<lanes::EngineTurn> turn =
        lanes::acquire_turn_for_body(gated, lanes::loopback_port_of(http.url).value_or(0), http.body, [&] {
          return provider_call_cancelled(ctx) ||
                 (budget.deadline && remaining_turn_time(budget, ctx.clock) <= Clock::Duration::zero());
        });
    if (!turn && provider_call_cancelled(ctx)) return std::unexpected(errors.cancelled());
    if (!turn) {
      return std::unexpected(attempt_error(ProviderErrorKind::DEADLINE_EXPIRED,
                                           "the turn ran out of time waiting for the local engine"));
    }
    const auto attempt_started = ctx.clock.steady_now();
    auto body = ctx.http.open(std::move(http));
    auto head = body->wait_head();

    if (!head) {
      const HttpError& failure = head.error();
      const auto delay = attempt * kTransportStep;
      if (failure.kind == HttpErrorKind::cancelled || provider_call_cancelled(ctx))
        return std::unexpected(errors.cancelled());
      const bool retrying = failure.is_retryable_transport() &&
                            budget.attempts_used->load() < budget.max_attempts &&
                            delay_fits_before_deadline(budget, delay, ctx.clock);
      log::out(
          fmt::format("[ProviderRetry] provider={} model={} attempt={}/{} status=transport reason=TRANSPORT "
                      "planned_delay_ms={} "
                      "retrying={} remaining_ms={} error={}",
                      provider.id, model, attempt, budget.max_attempts, whole_ms(delay), retrying,
                      remaining_text(budget, ctx.clock), failure.message));
      auto e = attempt_error(ProviderErrorKind::TRANSPORT, failure.message);
      if (!retrying) return std::unexpected(e);
      last_error = e;
      if (!sleep_unless_cancelled(ctx, delay)) return std::unexpected(errors.cancelled());
      continue;
    }

    const uint16_t status = static_cast<uint16_t>(head->status);
    const uint64_t header_ms = static_cast<uint64_t>(whole_ms(ctx.clock.steady_now() - attempt_started));
    auto respond = [&](std::optional<std::string> diagnostic) {
      ProviderResponse r;
      r.status = status;
      r.head = *head;
      if (diagnostic) {
        r.diagnostic = std::move(diagnostic);
        body.reset();
      } else {
        r.body = std::move(body);
      }
      r.provider_id = provider.id;
      r.attempt_started = attempt_started;
      r.header_ms = header_ms;
      r.attempt = attempt;
      r.slot = std::move(slot);
      r.engine_turn = std::move(*turn);
      return r;
    };
    if (status >= 200 && status <= 299) return respond(std::nullopt);

    std::optional<ProviderErrorKind> reason;
    if (status == 401 || status == 403) reason = ProviderErrorKind::AUTH_FAILED;
    if (status == 429) reason = ProviderErrorKind::RATE_LIMITED;

    Clock::Duration window = kDiagnosticWindow;
    if (auto left = remaining_turn_time(budget, ctx.clock)) window = std::min(window, *left);
    auto diagnostic = read_diagnostic(*body, window, ctx.clock);
    body.reset();
    // The body's redacted first line: the error text reaches logs and answers.
    const std::string excerpt = redact::redacted_first_line(diagnostic.text, 200);
    if (auto refusal = cooled_down_refusal(ctx, errors, attempt, *head, status, diagnostic, excerpt))
      return std::unexpected(std::move(*refusal));

    const bool retryable_status = status == 408 || status == 409 || (status >= 500 && status <= 599);
    const Clock::Duration delay = status_retry_delay(*head, status, attempt, ctx.clock);
    const bool retrying = retryable_status && budget.attempts_used->load() < budget.max_attempts &&
                          delay_fits_before_deadline(budget, delay, ctx.clock);
    std::string reason_name = reason             ? std::string(provider_error_kind_name(*reason))
                              : retryable_status ? std::string("RETRYABLE_STATUS")
                                                 : std::string("REFUSED");
    log::out(
        fmt::format("[ProviderRetry] provider={} model={} attempt={}/{} status={} reason={} header_ms={} "
                    "diagnostic_ms={} "
                    "diagnostic_complete={} planned_delay_ms={} retrying={} remaining_ms={}",
                    provider.id, model, attempt, budget.max_attempts, status, reason_name, header_ms,
                    whole_ms(diagnostic.spent), diagnostic.complete, whole_ms(delay), retrying,
                    remaining_text(budget, ctx.clock)));
    if (!retrying) return respond(std::move(diagnostic.text));
    auto e = attempt_error(ProviderErrorKind::TRANSPORT, excerpt);
    e.status = status;
    e.diagnostic_complete = diagnostic.complete;
    last_error = e;
    if (!sleep_unless_cancelled(ctx, delay)) return std::unexpected(errors.cancelled());
  }
}

ProviderCallResult await_provider_call(ProviderCallContext& ctx, const ModelProvider& provider,
                                       std::string_view model, const json& messages, const json* extra,
                                       bool stream) {
  return call_provider(ctx, provider, model, messages, extra, stream, default_call_budget());
}

}  // namespace sivo::providers
