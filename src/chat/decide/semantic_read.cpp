#include "chat/decide/semantic_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "chat/decide/lane_busy.h"
#include "chat/decide/schema_grammar.h"
#include "core/elapsed_ms.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "providers/thinking.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

json semantic_lane_body(const json& messages, const std::optional<json>& schema, uint32_t max_tokens,
                        int32_t decision_slot) {
  json body = lanes::engine_chat_body(
      {.messages = messages, .stream = false, .temperature = 0, .max_tokens = max_tokens, .cache_prompt = true});
  if (decision_slot >= 0) body["id_slot"] = decision_slot;
  providers::apply_thinking_controls(body, false, 0);
  if (schema) {
    if (std::optional<std::string> grammar = grammar_from_json_schema(*schema))
      body["grammar"] = std::move(*grammar);
    else
      body["response_format"] = {
          {"type", "json_schema"},
          {"json_schema", {{"name", "turn_read"}, {"strict", true}, {"schema", *schema}}}};
  }
  return body;
}

namespace {

uint64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point since) {
  return ms_between(since, clock.steady_now());
}

std::string status_detail(int status, std::string_view body) {
  return fmt::format("returned {}: {}", status, text::utf8_prefix_chars(body, 200));
}

}  // namespace

asio::awaitable<Result<LaneReadReply>> post_semantic_lane_read(const DecisionLanes& lanes, uint16_t port,
                                                               const json& body, milliseconds limit) {
  HttpClient& http = lanes.reach.http;
  const auto started = http.clock().steady_now();
  if (lanes.holds)
    if (auto held = lane_hold_reason(*lanes.holds, port, started)) co_return fail(*held);
  HttpRequest post = lanes::engine_chat_request(lanes::EngineDialect::openai, lanes.reach.base_url(port),
                                                lanes.reach.api_keys, port, dump_json(body), limit);
  post.connect_timeout = std::min(limit, milliseconds(1000));
  auto sending = post_within_engine_turn(lanes, port, std::move(post), limit);
  Result<std::expected<HttpResponse, HttpError>> sent = co_await std::move(sending);
  if (!sent) co_return fail(sent.error().message);
  std::expected<HttpResponse, HttpError>& response = *sent;
  if (!response) co_return fail(response.error().message);
  if (response->head.status < 200 || response->head.status > 299)
    co_return fail(status_detail(response->head.status, response->body));
  auto parsed = parse_json(response->body);
  if (!parsed) co_return fail(fmt::format("reply was not JSON: {}", parsed.error().message));
  std::string content(text::trim(lanes::engine_reply_content(lanes::EngineDialect::openai, *parsed)));
  if (!content.empty())
    log_semantic_lane_timings(constraint_mode_label(body), port, elapsed_ms(http.clock(), started), *parsed);
  co_return LaneReadReply{.text = std::move(content), .reply = std::move(*parsed)};
}

std::vector<uint16_t> semantic_ollama_ports(const std::optional<std::string>& configured) {
  uint16_t port = 11435;
  if (configured) {
    const std::string_view value = text::trim(*configured);
    uint32_t parsed = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty() && parsed <= 65535)
      port = static_cast<uint16_t>(parsed);
  }
  std::vector<uint16_t> ports;
  for (uint16_t p : {uint16_t(11435), port, uint16_t(11436), uint16_t(11434), uint16_t(11437)})
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  return ports;
}

namespace {

std::string last_content_of(const json& messages, std::string_view role, bool first) {
  std::string found;
  if (!messages.is_array()) return found;
  for (const json& m : messages) {
    if (!m.is_object() || m.value("role", "") != role) continue;
    const json& content = m.contains("content") ? m["content"] : json();
    found = content.is_string() ? content.get<std::string>() : std::string();
    if (first) break;
  }
  return found;
}

// One read in progress: its budget, failure texts and the pieces every attempt shares.
class SemanticRead {
 public:
  SemanticRead(const SemanticReadServices& services, SemanticReadRequest request)
      : s_(services),
        lanes_(services.lanes),
        clock_(lanes_.reach.http.clock()),
        request_(std::move(request)) {
    started_ = clock_.steady_now();
    budget_ = request_.schema ? milliseconds(12000)
                              : (request_.max_tokens <= 120 ? milliseconds(2400) : milliseconds(6000));
  }

  asio::awaitable<SemanticReadOutcome> run();

 private:
  milliseconds remaining() const {
    const auto spent = milliseconds(elapsed_ms(clock_, started_));
    return std::max(milliseconds(1), budget_ - spent);
  }
  bool held(uint16_t port) const {
    return lanes_.holds && lanes_.holds->lane_port_on_hold(port, clock_.steady_now());
  }
  uint16_t llama_port() const;
  asio::awaitable<std::optional<std::string>> ask_llama(uint16_t port, bool busy_check, milliseconds limit,
                                                        std::string_view failure_label,
                                                        std::string_view empty_text);
  asio::awaitable<std::optional<std::string>> ask_ollama(uint16_t port, const std::string& model);

  const SemanticReadServices& s_;
  const DecisionLanes& lanes_;
  const Clock& clock_;
  SemanticReadRequest request_;
  std::chrono::steady_clock::time_point started_;
  milliseconds budget_{0};
  std::vector<std::string> failures_;
};

uint16_t SemanticRead::llama_port() const {
  const uint16_t chat = request_.chat_port;
  const SiblingLane choice =
      lanes_.select_sibling ? lanes_.select_sibling(chat) : select_decision_lane_port(lanes_, chat);
  if (choice.usable && choice.port != chat && s_.chat_lane_kv_unified && s_.lane_healthy &&
      s_.lane_healthy(choice.port))
    return choice.port;
  return chat;
}

asio::awaitable<std::optional<std::string>> SemanticRead::ask_llama(uint16_t port, bool busy_check,
                                                                    milliseconds limit,
                                                                    std::string_view failure_label,
                                                                    std::string_view empty_text) {
  if (busy_check && port == request_.chat_port) {
    auto probe = probe_lane_slots_busy(lanes_.reach, lanes_.decision_slot, port);
    std::optional<std::string> busy = co_await std::move(probe);
    if (busy) {
      failures_.push_back(fmt::format("{} {}: {}", failure_label, port, *busy));
      co_return std::nullopt;
    }
  }
  const json body =
      semantic_lane_body(request_.messages, request_.schema, request_.max_tokens, lanes_.decision_slot);
  auto post = post_semantic_lane_read(lanes_, port, body, limit);
  Result<LaneReadReply> reply = co_await std::move(post);
  if (!reply) {
    failures_.push_back(fmt::format("{} {}: {}", failure_label, port, reply.error().message));
    co_return std::nullopt;
  }
  if (reply->text.empty()) {
    failures_.push_back(fmt::format(fmt::runtime(empty_text), port));
    co_return std::nullopt;
  }
  co_return std::move(reply->text);
}

asio::awaitable<std::optional<std::string>> SemanticRead::ask_ollama(uint16_t port,
                                                                     const std::string& model) {
  const std::string prompt =
      fmt::format("{}\n\n{}\nAnswer:", last_content_of(request_.messages, "system", true),
                  last_content_of(request_.messages, "user", false));
  json body = {{"model", model},
               {"prompt", prompt},
               {"format", request_.schema ? *request_.schema : json("json")},
               {"stream", false},
               {"think", false},
               {"keep_alive", "8h"},
               {"options",
                {{"temperature", 0},
                 {"num_predict", std::max<uint32_t>(request_.max_tokens, 64)},
                 {"num_ctx", 4096}}}};
  milliseconds limit = remaining();
  if (!request_.schema && request_.max_tokens <= 120) limit = std::min(limit, milliseconds(220));
  const auto sent = clock_.steady_now();
  HttpRequest post =
      json_post(lanes_.reach.base_url(port) + "/api/generate", dump_json(body), std::chrono::seconds(1));
  post.total_timeout = limit;
  post.connect_timeout = std::min(limit, milliseconds(1000));
  auto fetch = fetch_awaitable(lanes_.reach.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response) {
    failures_.push_back(fmt::format(":{}/{} {}", port, model, response.error().message));
    co_return std::nullopt;
  }
  const int status = response->head.status;
  if (status < 200 || status > 299) {
    if (status == 404 && lanes_.holds)
      lanes_.holds->hold_lane_port(port, std::chrono::seconds(600), clock_.steady_now());
    failures_.push_back(fmt::format(":{}/{} returned {}: {}", port, model, status,
                                    text::utf8_prefix_chars(response->body, 200)));
    co_return std::nullopt;
  }
  auto parsed = parse_json(response->body);
  if (!parsed) {
    failures_.push_back(fmt::format("semantic Ollama response parse failed: {}", parsed.error().message));
    co_return std::nullopt;
  }
  std::string content;
  if (parsed->contains("response") && (*parsed)["response"].is_string())
    content = (*parsed)["response"].get<std::string>();
  else
    content = lanes::engine_reply_content(lanes::EngineDialect::ollama, *parsed);
  std::string answer(text::trim(content));
  if (answer.empty()) {
    failures_.push_back(fmt::format(":{}/{} returned empty content", port, model));
    co_return std::nullopt;
  }
  const auto count = [&](const char* key) {
    return parsed->contains(key) && (*parsed)[key].is_number() ? (*parsed)[key].get<int64_t>() : int64_t(-1);
  };
  log::out(fmt::format(
      "[SemanticLane] path=ollama port={} model={} wall_ms={} prompt_n={} prompt_ms={:.0f} predicted_n={} "
      "predicted_ms={:.0f}",
      port, model, elapsed_ms(clock_, sent), count("prompt_eval_count"),
      ollama_duration_ms(*parsed, "prompt_eval_duration"), count("eval_count"),
      ollama_duration_ms(*parsed, "eval_duration")));
  co_return answer;
}

asio::awaitable<SemanticReadOutcome> SemanticRead::run() {
  const auto setting = [&](std::string_view key) -> std::optional<std::string> {
    return s_.read_setting ? s_.read_setting(key) : std::nullopt;
  };
  const std::optional<std::string> intent_model = setting("semantic_intent_model");
  const std::optional<std::string> active_model = setting("active_model");
  std::vector<std::string> names;
  for (const auto& value : {intent_model, active_model}) {
    if (!value) continue;
    std::string name(text::trim(*value));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  const std::string intent_name = intent_model ? std::string(text::trim(*intent_model)) : std::string();
  const bool ollama_set = !intent_name.empty() && !intent_name.ends_with(".gguf");
  const bool llama_active =
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".gguf"); });
  const std::vector<uint16_t> ollama_ports = semantic_ollama_ports(setting("semantic_intent_port"));
  const bool free_ollama =
      std::any_of(ollama_ports.begin(), ollama_ports.end(), [&](uint16_t p) { return !held(p); });
  const bool two_slots = s_.chat_slot_count && s_.chat_slot_count() >= 2;

  if (!free_ollama && !two_slots) {
    if (s_.no_lane_logged && !s_.no_lane_logged->exchange(true))
      log::out(
          "[SemanticLane] no lane can run a decision read this session - the chat lane has one slot and "
          "every other "
          "lane is on hold; gates take their fallback without spending a budget");
    co_return SemanticReadOutcome{.answered = false, .text = "no lane available for a decision read"};
  }

  const bool llama_first = llama_active && two_slots && !(free_ollama && ollama_set);
  if (llama_first) {
    const uint16_t port = llama_port();
    auto ask =
        ask_llama(port, true, remaining(), "llama lane", "llama lane returned an empty classification");
    std::optional<std::string> answer = co_await std::move(ask);
    if (answer) co_return SemanticReadOutcome{.answered = true, .text = std::move(*answer)};
  }

  for (uint16_t port : ollama_ports) {
    if (elapsed_ms(clock_, started_) >= static_cast<uint64_t>(budget_.count())) break;
    for (const std::string& model : names) {
      if (held(port)) {
        failures_.push_back(
            fmt::format(":{}/{} {}", port, model,
                        lane_hold_reason(*lanes_.holds, port, clock_.steady_now()).value_or("on hold")));
        continue;
      }
      auto ask = ask_ollama(port, model);
      std::optional<std::string> answer = co_await std::move(ask);
      if (answer) co_return SemanticReadOutcome{.answered = true, .text = std::move(*answer)};
    }
  }

  if (ollama_set && two_slots && llama_active) {
    const uint16_t port = llama_port();
    log::out(fmt::format(
        "[SemanticLane] ollama tiny-lane unavailable, falling back to llama-server on port {}", port));
    auto ask = ask_llama(port, true, remaining(), "llama lane fallback",
                         "llama lane fallback returned an empty classification");
    std::optional<std::string> answer = co_await std::move(ask);
    if (answer) co_return SemanticReadOutcome{.answered = true, .text = std::move(*answer)};
  }

  if (s_.background_call && env::on(*lanes_.env, "SIVO_SEMANTIC_ALLOW_MAIN_LANE")) {
    auto call = s_.background_call(request_.messages);
    std::optional<std::string> answer = co_await std::move(call);
    if (answer && !text::trim(*answer).empty())
      co_return SemanticReadOutcome{.answered = true, .text = std::string(text::trim(*answer))};
  }

  if (!llama_first && llama_active) {
    const uint16_t port = request_.chat_port;
    auto ask = ask_llama(port, false, milliseconds(120000), "chat lane", "chat lane {}: empty content");
    std::optional<std::string> answer = co_await std::move(ask);
    if (answer) {
      log::out(
          fmt::format("[SemanticLane] every tiny lane failed; classified on the chat lane {} instead of "
                      "losing the turn's gates",
                      port));
      co_return SemanticReadOutcome{.answered = true, .text = std::move(*answer)};
    }
  }

  std::string text = failures_.empty() ? std::string("semantic intent lane unavailable within 280ms")
                                       : fmt::format("{}", fmt::join(failures_, "; "));
  log::out(
      fmt::format("[SemanticLane] no lane could answer, so this read is UNKNOWN and each caller takes its "
                  "own unknown branch - "
                  "no gate reads the person's words to decide: {}",
                  text));
  co_return SemanticReadOutcome{.answered = false, .text = std::move(text)};
}

}  // namespace

asio::awaitable<SemanticReadOutcome> run_semantic_decision_read(const SemanticReadServices& services,
                                                                SemanticReadRequest request) {
  auto read = std::make_unique<SemanticRead>(services, std::move(request));
  auto run = read->run();
  SemanticReadOutcome outcome = co_await std::move(run);
  co_return outcome;
}

}  // namespace sivo::chat
