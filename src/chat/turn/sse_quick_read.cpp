#include "chat/turn/sse_quick_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chat/local/local_answer.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "chat/turn/operator_api_handoff.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_request.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/memory/memory_sections.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_runtime_state.h"
#include "providers/thinking.h"
#include "server/app_state.h"
#include "server/world_sense_sample.h"
#include "sivo_chat_turn_embedded.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr uint32_t kQuickReadTokens = 64;
constexpr size_t kLoggedWorkChars = 80;
constexpr uint32_t kSituationMemories = 12;

std::string_view media_word(const std::optional<MediaKind>& m) { return reading_word(m, kQuickReadingWords); }

std::string_view answer_word(SignalAnswer a) { return reading_word(a, kQuickReadingWords); }

std::string_view work_word(const std::optional<WorkKind>& w) {
  return w ? work_kind_word(*w) : kQuickReadingWords.missing;
}

std::optional<std::string> text_member(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void insert_before_last(context::MessageList& list, std::string_view role, std::string_view content) {
  list.insert(list.empty() ? list.end() : list.end() - 1, role_message(role, content));
}

// The device action the pre-think read named, when it named one.
std::optional<DeviceAction> signals_device(const MessageSignals& s) {
  if (!s.device_action) return std::nullopt;
  return DeviceAction{*s.device_action, s.device_target, s.device_argument};
}

}  // namespace

std::string phone_read_rules(const std::optional<std::string>& abilities_sentence) {
  std::string rules(turn_resources::phone_read_rules_txt());
  if (abilities_sentence && !abilities_sentence->empty()) rules += " " + *abilities_sentence;
  return rules;
}

const json& phone_read_schema() {
  static const json schema = [] {
    const json string_or_null = json{{"type", json::array({"string", "null"})}};
    return json{{"type", "object"},
                {"properties",
                 {{"makes_media", {{"type", "string"}, {"enum", {"none", "image", "video", "3d", "audio"}}}},
                  {"asks_about_this_machine", {{"type", "boolean"}}},
                  {"work_kind", {{"type", "string"}, {"enum", {"conversation", "digital_work"}}}},
                  {"device_action", string_or_null},
                  {"device_target", string_or_null},
                  {"device_argument", string_or_null}}},
                {"required",
                 {"makes_media", "asks_about_this_machine", "work_kind", "device_action", "device_target",
                  "device_argument"}},
                {"additionalProperties", false}};
  }();
  return schema;
}

json quick_read_messages(bool cloud, std::string_view user_text, const context::MessageList& fitted,
                         std::string_view rules) {
  json messages = json::array();
  if (cloud) {
    messages.push_back(role_message(
        "system", "You classify one message. Reply with ONLY a JSON object matching the schema. " +
                      std::string(rules)));
    messages.push_back(role_message("user", user_text));
    return messages;
  }
  for (const auto& m : fitted) messages.push_back(m);
  messages.push_back(role_message(
      "user",
      "Before answering, reply with ONLY a JSON object matching the schema, about the message above. " +
          std::string(rules)));
  return messages;
}

json quick_read_body(const std::string& model, json messages, int64_t conversation_id, uint32_t slots) {
  json body = lanes::engine_chat_body({.model = model,
                                       .messages = std::move(messages),
                                       .stream = false,
                                       .temperature = 0,
                                       .max_tokens = kQuickReadTokens});
  body["response_format"] =
      json{{"type", "json_schema"},
           {"json_schema", {{"name", "phone_read"}, {"strict", true}, {"schema", phone_read_schema()}}}};
  providers::apply_thinking_controls(body, false, std::nullopt);
  enable_prompt_cache(body);
  lanes::pin_kv_slot(body, conversation_id, slots);
  return body;
}

QuickReadings parse_phone_read(std::string_view content) {
  QuickReadings r;
  const json o = parse_json_or_discarded(text::trim(content));
  if (!o.is_object()) return r;
  if (const auto media = text_member(o, "makes_media")) {
    r.media = read_media_kind(text::ascii_lower(*media));
  }
  if (const auto it = o.find("asks_about_this_machine"); it != o.end() && it->is_boolean())
    r.machine = it->get<bool>() ? SignalAnswer::yes : SignalAnswer::no;
  if (const auto it = o.find("work_kind"); it != o.end() && it->is_string())
    r.work = read_work_kind(it->get_ref<const std::string&>());
  if (const auto action = text_member(o, "device_action"))
    r.device = DeviceAction{*action, text_member(o, "device_target"), text_member(o, "device_argument")};
  return r;
}

std::string live_telemetry_note(std::string_view world_line, const std::vector<std::string>& noticed) {
  std::string part;
  if (noticed.empty()) {
    part =
        "You have noticed no notable situation changes recently — if asked whether anything is up, say so "
        "plainly "
        "and naturally.";
  } else {
    part = "Things you noticed recently:\n- ";
    for (size_t i = 0; i < noticed.size(); ++i) part += (i ? "\n- " : "") + noticed[i];
  }
  return fmt::format(
      "LIVE WORLD-SENSE (your own real telemetry, gathered moments ago — answer from THIS, first person, "
      "conversationally; never disclaim access): {}\n{}",
      world_line, part);
}

std::string device_action_note(std::string_view described_call) {
  return fmt::format(
      "[Internal note - never quote or paraphrase this text to the user.]\nThe person's device is now "
      "carrying out "
      "what they asked. The facts:\n{}\nReply with TWO TO SIX WORDS in the person's own language that name "
      "the "
      "thing being done, the way a person says it - never the ability's identifier, nothing about yourself, "
      "no "
      "claim about the result, which is not known yet - and then stop. What happened will be said separately "
      "once "
      "the device reports back.",
      described_call);
}

std::chrono::milliseconds quick_read_limit(const Env& env) {
  const std::optional<uint64_t> ms = env::whole_number(env, "SIVO_CHAT_QUICK_READ_MS");
  if (!ms) return kQuickReadLimit;
  return std::chrono::milliseconds(std::clamp<uint64_t>(*ms, 100, 120'000));
}

asio::awaitable<LateRouteOutcome> run_quick_read_and_late_routes(const SseTurnRequest& req,
                                                                 context::MessageList& list,
                                                                 const LateRouteServices& s) {
  LateRouteOutcome out;
  if (!s.routes) co_return out;
  LateRoutes& r = *s.routes;
  const DeviceAbilities abilities = describe_device_abilities(
      req.device_abilities.abilities.is_null() ? nullptr : &req.device_abilities.abilities,
      req.device_abilities.devices.is_null() ? nullptr : &req.device_abilities.devices);

  // What the pre-think read has said so far, without waiting for it.
  const MessageSignals signals = r.finished_signals().value_or(MessageSignals{});

  // The read runs unless the pre-think read already named a media kind, or a picture was handed
  // on already (then its readings would route nothing but a machine question's telemetry).
  QuickReadings& readings = out.readings;
  if (signals.ran && signals.makes_media) {
    readings.media = signals.makes_media;
  } else if (!req.media_handed_on) {
    out.read_sent = true;
    const bool cloud = !is_local_model_id(req.model_spec);
    auto fallback = r.fallback_model();
    const std::string model = co_await std::move(fallback);
    const std::string rules = phone_read_rules(render_device_abilities(abilities));
    json messages = quick_read_messages(cloud, req.user_text, list, rules);
    uint32_t slots = 1;
    std::function<void()> count = [&slots, &r] { slots = r.chat_slots(); };
    co_await run_step_off_io(s, std::move(count));
    json body = quick_read_body(model, std::move(messages), req.conversation_id, slots);
    if (s.pinned_slot) body["id_slot"] = *s.pinned_slot;
    const auto started = s.clock->steady_now();
    auto post = r.post_read(req.lane_port, std::move(body), s.limit);
    const QuickReadReply reply = co_await std::move(post);
    const auto ended = s.clock->steady_now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
    if (reply.timed_out) {
      log::out(fmt::format("[Signals] sse read on the prompt ran out of its {}ms - nothing decided by it",
                           s.limit.count()));
    } else if (reply.error) {
      log::out(
          fmt::format("[Signals] sse read on the prompt failed ({}) - nothing decided by it", *reply.error));
    } else {
      const json answer = parse_json_or_discarded(reply.body);
      const json* content = nullptr;
      if (answer.is_object()) {
        const json::json_pointer where("/choices/0/message/content");
        if (answer.contains(where) && answer.at(where).is_string()) content = &answer.at(where);
      }
      const json parsed = content
                              ? parse_json_or_discarded(text::trim(content->get_ref<const std::string&>()))
                              : json(nullptr);
      if (parsed.is_object()) {
        readings = parse_phone_read(content->get_ref<const std::string&>());
        log::out(fmt::format("[Signals] sse read on {}: media={} machine={} work={} device={} in {}ms",
                             cloud ? "a short prompt (a cloud model answers this turn)" : "the prompt",
                             media_word(readings.media), answer_word(readings.machine),
                             work_word(readings.work),
                             readings.device ? readings.device->action : std::string("none"), elapsed));
      }
    }
  }

  // A media job for what the message asks to make.
  if (readings.media && !out.media_route && !req.media_handed_on) {
    auto dispatch = r.dispatch_media(*readings.media, req.user_text);
    std::optional<std::string> note = co_await std::move(dispatch);
    if (note) {
      insert_before_last(list, "system", *note);
      out.media_route = readings.media;
    }
  }

  // Live telemetry for a question about this machine.
  if (readings.machine == SignalAnswer::yes || signals.asks_about_this_machine == SignalAnswer::yes) {
    std::optional<std::string> line;
    std::vector<std::string> noticed;
    std::function<void()> gather = [&] {
      line = r.world_sense();
      if (line) noticed = r.situation_memories();
    };
    co_await run_step_off_io(s, std::move(gather));
    if (line) {
      insert_before_last(list, "system", live_telemetry_note(*line, noticed));
      out.telemetry_added = true;
    }
  }

  // A device action, the pre-think read's before the quick read's.
  if (!out.media_route && !req.media_handed_on && !out.operator_job) {
    std::optional<DeviceAction> call = signals_device(signals);
    if (!call) call = readings.device;
    if (call) {
      auto route = r.route_device(*call, abilities, req.user_text, req.conversation_id);
      std::optional<std::string> described = co_await std::move(route);
      if (described) {
        insert_before_last(list, "system", device_action_note(*described));
        out.device_action_started = true;
      }
    }
  }

  // Workspace work the reading found goes to the operator (unless the turn handed it on
  // already).
  if (!out.media_route && !out.operator_job && !out.device_action_started && !req.operator_job) {
    const std::optional<WorkKind> work = signals.work_kind ? signals.work_kind : readings.work;
    if (work == WorkKind::digital_work) {
      auto dispatch = r.dispatch_workspace(req.user_text);
      const std::optional<std::pair<int64_t, std::string>> job = co_await std::move(dispatch);
      if (job) {
        log::out(fmt::format("[SSE] work the read found dispatched to Operator (job #{})", job->first));
        insert_before_last(list, "system", job->second);
        out.operator_job = job->first;
      } else {
        log::out(fmt::format("[SSE] work the read found NOT dispatched (lane busy or dispatch failed): {}",
                             text::utf8_prefix_chars(req.user_text, kLoggedWorkChars)));
      }
    }
  }
  co_return out;
}

namespace {

// The node's lane read, settings, device state and hand-offs for one stream turn.
class NodeLateRoutes final : public LateRoutes {
 public:
  NodeLateRoutes(server::AppState* app, RequestContext ctx, SseEventSender events)
      : app_(app), ctx_(std::move(ctx)), events_(std::move(events)) {}

  asio::awaitable<QuickReadReply> post_read(uint16_t port, json body,
                                            std::chrono::milliseconds limit) override {
    server::AppState* app = app_;
    std::function<QuickReadReply()> post = [app, port, body = std::move(body), limit] {
      HttpRequest request = lanes::lane_post_request(&app->lanes->api_keys, port,
                                                     lanes::engine_chat_path(lanes::EngineDialect::openai),
                                                     dump_json(body), limit);
      QuickReadReply reply;
      // The read takes its slot's turn on the engine (or the whole port when it is not pinned)
      // within its own time limit; a slot that stays busy is a read that ran out of time.
      const Clock& clock = *app->auth.clock;
      const auto until = clock.steady_now() + limit;
      const std::optional<lanes::EngineTurn> turn = app->lanes->turn_gates.gate(port)->acquire(
          lanes::engine_claim_of_body(request.body), [&clock, until] { return clock.steady_now() >= until; });
      if (!turn) {
        reply.timed_out = true;
        return reply;
      }
      auto answer = app->http_client->fetch(std::move(request));
      if (!answer) {
        if (answer.error().is_timeout())
          reply.timed_out = true;
        else
          reply.error = answer.error().message;
        return reply;
      }
      // An engine that refuses the request (a prompt over the slot's context, a bad grammar) has
      // not read the message: that is a failed read, not an answer.
      if (answer->head.status < 200 || answer->head.status > 299) {
        reply.error = fmt::format("llama-server returned {}: {}", answer->head.status,
                                  text::utf8_prefix_chars(answer->body, 200));
        return reply;
      }
      reply.body = std::move(answer->body);
      return reply;
    };
    co_return co_await off_io(app, std::move(post));
  }

  asio::awaitable<std::string> fallback_model() override {
    server::AppState* app = app_;
    std::function<std::string()> job = [app] {
      return app->database ? fallback_chat_model(*app->database) : std::string(kFallbackChatModel);
    };
    co_return co_await off_io(app, std::move(job));
  }

  uint32_t chat_slots() override { return plan_chat_slots(*app_); }

  // The node hands the stream turn's routes no finished pre-think read: they go on the quick read.
  std::optional<MessageSignals> finished_signals() override { return std::nullopt; }

  std::optional<std::string> world_sense() override { return server::device_situation_line(*app_); }

  std::vector<std::string> situation_memories() override {
    server::AppState* app = app_;
    const RequestContext& ctx = ctx_;
    std::vector<std::string> texts;
    if (!app->database) return texts;
    const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
    const auto wheel = db::load_memory_wheel(memory, "sivo");
    if (!wheel || !wheel->contains("sections")) return texts;
    for (const auto& section : (*wheel)["sections"]) {
      if (section.value("name", "") != "situation") continue;
      const auto branch = db::load_memory_wheel_branch(memory, kOwnerAccountId, std::nullopt, std::nullopt,
                                                       section.value("id", int64_t{0}), kSituationMemories);
      if (!branch) break;
      for (const auto& record : *branch)
        if (record.contains("value") && record["value"].is_string()) texts.push_back(record["value"]);
      break;
    }
    return texts;
  }

  asio::awaitable<std::optional<std::string>> route_device(DeviceAction call, DeviceAbilities abilities,
                                                           std::string user_text, int64_t cid) override {
    server::AppState* app = app_;
    const SseEventSender events = events_;
    const int64_t account = ctx_.account_id;
    std::function<asio::awaitable<bool>(json)> send = [events](json frame) -> asio::awaitable<bool> {
      if (!events) co_return false;
      std::string data = dump_json(frame);
      auto sending = events(std::move(data));
      const bool delivered = co_await std::move(sending);
      co_return delivered;
    };
    const DeviceRoutingServices routing = node_device_routing_services(*app, account, std::move(send));
    auto route = route_device_action(call, abilities, std::move(user_text), cid, routing);
    co_return co_await std::move(route);
  }

  // Media and workspace work go to the operator through the node's own API, as the account.
  asio::awaitable<std::optional<std::string>> dispatch_media(MediaKind kind, std::string user_text) override {
    server::AppState* app = app_;
    const int64_t account = ctx_.account_id;
    const uint8_t code = kind == MediaKind::image      ? 1
                         : kind == MediaKind::video    ? 2
                         : kind == MediaKind::model_3d ? 3
                                                       : 0;
    const LocalApi api = node_local_api(*app, account);
    asio::awaitable<std::optional<int64_t>> dispatching =
        dispatch_media_job_over_local_api(api, code, std::move(user_text));
    const std::optional<int64_t> job = co_await std::move(dispatching);
    if (!job) co_return std::nullopt;
    co_return media_dispatch_note(code, *job)["content"].get<std::string>();
  }

  asio::awaitable<std::optional<std::pair<int64_t, std::string>>> dispatch_workspace(
      std::string user_text) override {
    server::AppState* app = app_;
    const int64_t account = ctx_.account_id;
    const LocalApi api = node_local_api(*app, account);
    asio::awaitable<std::optional<int64_t>> dispatching =
        dispatch_workspace_job_over_local_api(api, std::move(user_text));
    const std::optional<int64_t> job = co_await std::move(dispatching);
    if (!job) co_return std::nullopt;
    co_return std::pair<int64_t, std::string>{*job, workspace_job_note(*job)["content"].get<std::string>()};
  }

 private:
  server::AppState* app_;
  RequestContext ctx_;
  SseEventSender events_;
};

}  // namespace

LateRouteServices node_late_route_services(server::AppState& state, const SseTurnRequest& req) {
  LateRouteServices s;
  server::AppState* app = &state;
  s.clock = state.auth.clock;
  s.routes = std::make_shared<NodeLateRoutes>(app, req.context, req.events);
  s.off_io = off_io_runner(app);
  return s;
}

}  // namespace sivo::chat
