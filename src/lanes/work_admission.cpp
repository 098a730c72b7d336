// Work admission and the background model call.
#include "lanes/work_admission.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "lanes/loopback_socket.h"
#include "lanes/slot_lease.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

constexpr size_t kMaxSlotsAnswer = 262144;

std::optional<uint64_t> parse_unsigned(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string_view t = text::trim(*raw);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

const char* backend_name(ModelBackend b) {
  return b == ModelBackend::local_engine ? "local engine" : "provider";
}

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string non_empty_content(const json& doc, EngineDialect dialect) {
  std::string s = engine_reply_content(dialect, doc);
  return text::trim(s).empty() ? std::string() : s;
}

}  // namespace

uint32_t background_llm_slots(const Env& env) {
  const auto v = parse_unsigned(env.get("SIVO_BACKGROUND_LLM_SLOTS"));
  if (!v || *v == 0) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(*v, 8));
}

uint64_t frontdesk_grace_ms(const Env& env) {
  return parse_unsigned(env.get("SIVO_FRONTDESK_PRIORITY_GRACE_MS")).value_or(700);
}

std::optional<SlotReading> parse_slot_reading(std::string_view raw) {
  const auto split = raw.find("\r\n\r\n");
  const std::string_view body = text::trim(split == std::string_view::npos ? raw : raw.substr(split + 4));
  auto doc = parse_json(body);
  if (!doc || !doc->is_array()) return std::nullopt;
  SlotReading r;
  r.total = static_cast<uint32_t>(doc->size());
  for (const auto& slot : *doc) {
    if (slot.is_object() && slot.value("is_processing", false) == true) ++r.busy;
  }
  return r;
}

WorkAdmission::WorkAdmission(WorkAdmissionConfig config)
    : config_(std::move(config)), background_slots_(background_llm_slots(*config_.env)) {}

uint64_t WorkAdmission::now_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.clock->system_now().time_since_epoch())
          .count());
}

uint32_t WorkAdmission::local_engine_slots() const {
  const uint32_t port = engine_port.load();
  if (port == 0 || port > 65535) return 1;
  const auto record =
      config_.readiness ? config_.readiness->lookup(static_cast<uint16_t>(port)) : std::nullopt;
  if (!record || !record->slots) return 1;
  return std::max<uint32_t>(*record->slots, 1);
}

WorkAdmission::TurnCounts WorkAdmission::count_turns() const {
  TurnCounts c;
  if (!config_.inflight_turns) return c;
  for (const auto& t : config_.inflight_turns()) {
    const bool local = t.backend == ModelBackend::local_engine;
    ++(local ? c.local : c.provider);
    if (t.awaiting_first_token) ++(local ? c.awaiting_local : c.awaiting_provider);
  }
  return c;
}

std::optional<std::string> WorkAdmission::background_yield_reason(ModelBackend backend) const {
  const TurnCounts turns = count_turns();
  const uint64_t awaiting =
      backend == ModelBackend::local_engine ? turns.awaiting_local : turns.awaiting_provider;
  if (awaiting > 0) {
    return fmt::format("somebody is waiting for the first word of their answer on the {}",
                       backend_name(backend));
  }
  if (operator_foreground_active.load() != 0)
    return "an operator run somebody is watching is using the model";
  if (backend == ModelBackend::provider) return std::nullopt;
  const uint64_t slots = local_engine_slots();
  const uint64_t active = background_active.load();
  if (turns.local + active < slots) {
    const uint64_t last =
        std::max(frontdesk_last_ms.load(), config_.frontdesk_stamp ? config_.frontdesk_stamp() : 0);
    if (last == 0) return std::nullopt;
    const uint64_t elapsed = sub0(now_ms(), last);
    if (elapsed >= frontdesk_grace_ms(*config_.env)) return std::nullopt;
    return fmt::format("a turn finished {} ms ago and the slot still holds its context", elapsed);
  }
  return fmt::format("the engine's {} slot(s) are taken: {} answering somebody, {} background", slots,
                     turns.local, active);
}

std::optional<SlotReading> read_lane_slots(const LaneApiKeys* keys, uint16_t port) {
  auto socket = LoopbackSocket::connect(port, std::chrono::milliseconds(500));
  if (!socket) return std::nullopt;
  socket->set_read_timeout(std::chrono::milliseconds(900));
  socket->set_write_timeout(std::chrono::milliseconds(300));
  if (!socket->write_all(probe_request("GET", "/slots", "HTTP/1.1", port, lane_api_key(keys, port),
                                       "Connection: close\r\n"))) {
    return std::nullopt;
  }
  std::string answer;
  while (answer.size() <= kMaxSlotsAnswer) {
    auto piece = socket->read_some(4096);
    if (!piece || piece->empty()) break;
    answer += *piece;
  }
  if (answer.size() > kMaxSlotsAnswer) answer.resize(kMaxSlotsAnswer);
  return parse_slot_reading(answer);
}

bool lane_is_processing(const LaneApiKeys* keys, uint16_t port) {
  auto reading = read_lane_slots(keys, port);
  return reading && reading->busy > 0;
}

std::optional<SlotReading> WorkAdmission::engine_slot_reading(uint16_t port) {
  const auto now = config_.clock->steady_now();
  {
    std::lock_guard lock(reading_mutex_);
    if (reading_ && now - reading_->first < kReadingTtl) return reading_->second;
  }
  auto reading = read_lane_slots(config_.api_keys, port);
  if (reading) {
    std::lock_guard lock(reading_mutex_);
    reading_ = std::make_pair(now, *reading);
  }
  return reading;
}

Result<std::string> WorkAdmission::post_chat(HttpClient& client, const context::MessageList& messages,
                                             double temperature, std::optional<uint32_t> max_tokens,
                                             uint16_t port, std::chrono::milliseconds timeout) {
  // One slot: a long background reply would hold the person's turn.
  const json allowance = max_tokens ? json(*max_tokens) : local_engine_slots() == 1 ? json(512) : json();
  const json body = engine_chat_body(
      {.messages = messages, .stream = false, .temperature = temperature, .max_tokens = allowance, .thinking_off = true});
  HttpRequest request = engine_chat_request(EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port),
                                            config_.api_keys, port, dump_json(body), timeout);
  const uint32_t engine = engine_port.load();
  const GatedPort gated{config_.turn_gates, engine <= 65535 ? static_cast<uint16_t>(engine) : uint16_t{0}};
  Clock& clock = *config_.clock;
  const auto until = clock.steady_now() + config_.admission_wait;
  // The wait runs on the admission's clock, between its own polls.
  std::optional<EngineTurn> turn = acquire_turn_for_body(gated, port, request.body, [&clock, until] {
    if (clock.steady_now() >= until) return true;
    clock.sleep_for(kPoll);
    return false;
  });
  if (!turn) {
    background_deferred.fetch_add(1);
    log::out("[Autonomy] background model call stood down: the engine stayed busy with other work");
    return fail("background model call stood down: the engine stayed busy with other work");
  }
  auto resp = client.fetch(std::move(request));
  turn->release();
  std::string first_failure;
  if (!resp) {
    first_failure = fmt::format("llama-server request failed: {}", resp.error().message);
  } else if (resp->head.status < 200 || resp->head.status > 299) {
    first_failure = fmt::format("llama-server returned {}: {}", resp->head.status, resp->body);
  } else {
    auto doc = parse_json(resp->body);
    if (!doc) return fail(fmt::format("llama-server response parse failed: {}", doc.error().message));
    std::string content = non_empty_content(*doc, EngineDialect::openai);
    if (content.empty()) return fail("llama-server returned an empty response");
    return content;
  }

  const auto fallback = config_.find_ollama_fallback ? config_.find_ollama_fallback() : std::nullopt;
  if (!fallback) return fail(fmt::format("no Ollama backend available ({})", first_failure));
  const auto& [ollama_port, model] = *fallback;
  auto oresp = client.fetch(engine_chat_request(
      EngineDialect::ollama, fmt::format("http://127.0.0.1:{}", ollama_port), nullptr, ollama_port,
      dump_json(json{{"model", model},
                     {"messages", messages},
                     {"stream", false},
                     {"think", false},
                     {"options", {{"temperature", temperature}}}}),
      timeout));
  if (!oresp)
    return fail(fmt::format("{}; Ollama fallback on :{} failed: {}", first_failure, ollama_port,
                            oresp.error().message));
  if (oresp->head.status < 200 || oresp->head.status > 299) {
    return fail(fmt::format("{}; Ollama fallback on :{} returned {}: {}", first_failure, ollama_port,
                            oresp->head.status, oresp->body));
  }
  auto odoc = parse_json(oresp->body);
  if (!odoc) return fail(fmt::format("Ollama fallback response parse failed: {}", odoc.error().message));
  std::string content = non_empty_content(*odoc, EngineDialect::ollama);
  if (content.empty())
    return fail(
        fmt::format("{}; Ollama fallback on :{} returned an empty response", first_failure, ollama_port));
  return content;
}

Result<std::string> WorkAdmission::schedule_background_call(
    HttpClient& client, const context::MessageList& messages, double temperature,
    std::optional<uint32_t> max_tokens, uint16_t lane_port, std::chrono::milliseconds timeout) {
  if (lane_port == 0) return std::string("health check only; LLM call skipped");
  Clock& clock = *config_.clock;
  const auto start = clock.steady_now();
  const auto deadline = start + config_.admission_wait;
  auto stand_down = [&](const std::string& reason) -> Result<std::string> {
    background_deferred.fetch_add(1);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
    log::out(fmt::format("[Autonomy] background model call stood down after {} ms: {}", waited, reason));
    return fail(fmt::format("background model call stood down: {}", reason));
  };

  std::optional<std::string> last_reason;
  while (true) {
    last_reason = background_yield_reason(ModelBackend::local_engine);
    if (!last_reason) {
      const TurnCounts turns = count_turns();
      uint64_t free = sub0(sub0(local_engine_slots(), turns.local), background_active.load());
      const uint32_t port = engine_port.load();
      if (port >= 1 && port <= 65535) {
        if (const auto reading = engine_slot_reading(static_cast<uint16_t>(port))) {
          free = std::min(free, sub0(sub0(reading->total, reading->busy), turns.local));
        }
      }
      if (free > 0) break;
    }
    if (clock.steady_now() >= deadline) {
      return stand_down(
          last_reason.value_or(fmt::format("the {} has no free capacity right now", "local engine")));
    }
    clock.sleep_for(kPoll);
  }

  // The permit: two calls may pass the engine test together and then compete here.
  while (true) {
    {
      std::lock_guard lock(permits_mutex_);
      if (permits_used_ < background_slots_) {
        ++permits_used_;
        break;
      }
    }
    if (clock.steady_now() >= deadline) {
      return stand_down("other background work is already using this app's background slots");
    }
    clock.sleep_for(kPoll);
  }
  background_active.fetch_add(1);
  background_admitted.fetch_add(1);
  struct Release {
    WorkAdmission& self;
    ~Release() {
      self.background_active.fetch_sub(1);
      std::lock_guard lock(self.permits_mutex_);
      --self.permits_used_;
    }
  } release{*this};
  return post_chat(client, messages, temperature, max_tokens, lane_port, timeout);
}

json WorkAdmission::report() const {
  const TurnCounts turns = count_turns();
  return {{"background_slots", background_slots_},
          {"background_active", background_active.load()},
          {"background_admitted", background_admitted.load()},
          {"background_deferred", background_deferred.load()},
          {"frontdesk_last_ms", frontdesk_last_ms.load()},
          {"operator_foreground_active", operator_foreground_active.load()},
          {"foreground_turns_local", turns.local},
          {"foreground_turns_provider", turns.provider},
          {"turns_awaiting_first_token", turns.awaiting_local + turns.awaiting_provider}};
}

}  // namespace sivo::lanes
