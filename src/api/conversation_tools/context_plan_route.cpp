#include "api/conversation_tools/context_plan_route.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "api/common/route_access.h"
#include "chat/context/active_model.h"
#include "chat/context/context_budget_report.h"
#include "chat/context/long_context_plan.h"
#include "chat/prompt/fixed_chat_prompt.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/tools/chat_tool_schemas.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/turn_window.h"
#include "context/context_ledger.h"
#include "context/context_plan.h"
#include "context/conversation_index.h"
#include "context/token_estimate.h"
#include "core/json.h"
#include "core/text.h"
#include "http/query_params.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/model.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::conversation_tools {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr size_t kListedReuseMeasurements = 8;

// A serialised record as a plain JSON value: the server writes object keys in ascending order.
json as_value(const nlohmann::ordered_json& ordered) { return json(ordered); }

json optional_number(const std::optional<uint32_t>& v) { return v ? json(*v) : json(nullptr); }

bool query_flag(const http::QueryParams& params, std::string_view name) {
  const std::optional<std::string> value = params.get(name);
  return value && chat::is_truthy_json_value(json(*value));
}

std::optional<int64_t> snapshot_conversation(std::string_view name) {
  if (!name.starts_with("cid_") || !name.ends_with(".slot")) return std::nullopt;
  const std::string_view digits = name.substr(4, name.size() - 4 - 5);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

json lease_json(const std::optional<LeaseReading>& lease) {
  if (!lease) return nullptr;
  if (lease->held) return json{{"open", true}};
  if (!lease->has_record) return nullptr;
  return json{{"attempt", lease->attempt},
              {"conversation_id", lease->conversation_id},
              {"engine", lease->engine ? json(*lease->engine) : json(nullptr)},
              {"open", false},
              {"reason", lease->reason}};
}

}  // namespace

ContextPlanQuery read_context_plan_query(std::string_view query) {
  const http::QueryParams params{std::string(query)};
  ContextPlanQuery q;
  q.model = std::string(text::trim(params.get("model").value_or("")));
  q.task = params.get("task").value_or("");
  q.mode = params.get("mode");
  q.has_reference_image = query_flag(params, "has_reference_image");
  q.tools = query_flag(params, "tools");
  if (const std::optional<std::string> raw = params.get("prompt_tokens")) {
    const std::string_view digits = text::trim(*raw);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) q.prompt_tokens = n;
  }
  return q;
}

json context_plan_answer(const ContextPlanInputs& in) {
  const std::string& model = in.model;
  const uint32_t effective = in.window.context_window;
  const context::ContextSettings settings{in.settings.mode, in.settings.window_override};
  context::ContextPlan plan = context::make_context_plan(model, in.gpus, in.prompt_tokens, settings);
  context::replan_context_window(plan, effective);

  context::MessageList messages;
  messages.push_back(json{{"role", "system"}, {"content", chat::fixed_chat_system_prompt()}});
  messages.push_back(json{{"role", "user"}, {"content", in.task}});
  const context::ContextBudget budget{.window = plan.window_tokens,
                                      .prompt_tokens = in.prompt_tokens,
                                      .reply_room = plan.reply_reserve_tokens,
                                      .safety_fraction = plan.safety_margin};
  const context::ContextLedger ledger =
      context::plan_context_sections(model, budget, context::message_sections(messages));
  const context::ConversationIndex index = context::build_conversation_index(messages, model);

  // Outside an operator run there is no request read: only the mode and the image flag speak.
  const std::optional<std::string_view> hint =
      in.mode ? std::optional<std::string_view>(*in.mode) : std::nullopt;
  const chat::ContextWorkload workload = chat::parse_context_workload(
      hint, in.has_reference_image, chat::TriState::unknown, chat::TriState::unknown, std::nullopt);

  chat::LongContextInputs long_in;
  long_in.model = model;
  long_in.usable_vram_mb = context::usable_vram_mb(in.gpus);
  long_in.workload = workload;
  long_in.prompt_tokens = in.prompt_tokens;
  long_in.desired_context_window = in.window.desired_context_window;
  long_in.backend_context_window = in.window.backend_context_window;
  long_in.context_window = effective;
  chat::take_budget_report(long_in, ledger);
  const chat::AgenticLongContextPlan long_plan = chat::plan_long_context(long_in);

  json body = json::object();
  body["messages"] = json::array();
  for (const auto& m : messages) body["messages"].push_back(m);
  if (in.tools) body["tools"] = chat::tools::build_chat_tool_schemas();
  const uint32_t messages_tokens = context::estimate_prompt_tokens(model, messages);
  const uint32_t tool_tokens = operator_::estimate_tool_field_tokens(model, body);
  uint32_t request_tokens = messages_tokens;
  if (body.contains("system"))
    request_tokens =
        context::saturating_add(request_tokens, context::estimate_value_tokens(model, body["system"]));
  request_tokens = context::saturating_add(request_tokens, tool_tokens);

  const chat::ContextTurboPackPolicy& pack = long_plan.turbo_pack_policy;
  json capacity = json::object();
  capacity["active_pack"] = json{{"exact_evidence_tokens", pack.exact_evidence_tokens},
                                 {"growth_stage", long_plan.acceleration_profile.growth_stage},
                                 {"key_cache_type", pack.key_cache_type},
                                 {"policy", pack.policy_name},
                                 {"target_tokens", pack.active_pack_target_tokens},
                                 {"value_cache_type", pack.value_cache_type}};
  capacity["confirmed_slot_limit"] = json{{"backend_source", in.window.backend_context_source},
                                          {"configured_chat_slots", in.configured_chat_slots},
                                          {"confirmed", in.engine_slot_tokens.has_value()},
                                          {"effective_window_tokens", effective},
                                          {"engine_per_slot_tokens", optional_number(in.engine_slot_tokens)}};
  capacity["output_reserve"] = json{{"for_window", context::reply_reserve_for_window(effective)},
                                    {"tokens", plan.reply_reserve_tokens}};
  capacity["serialized_request"] = json{{"includes_tool_schemas", in.tools},
                                        {"messages_tokens", messages_tokens},
                                        {"request_tokens", request_tokens},
                                        {"tool_schema_tokens", tool_tokens}};
  capacity["cache"] = in.cache.is_object() ? in.cache : json::object();

  const uint32_t total = index.total_tokens;
  json memory_index =
      json{{"addressable_tokens", index.addressable_tokens},
           {"index_density", total == 0 ? 0.0 : static_cast<double>(index.indexed_terms) / total},
           {"indexed_terms", index.indexed_terms},
           {"segment_count", index.segment_count},
           {"stable_prefix_hash", index.stable_prefix_hash ? json(*index.stable_prefix_hash) : json(nullptr)},
           {"total_tokens", total}};

  json runtime = json{{"adaptive_num_ctx", optional_number(in.window.adaptive_num_ctx)},
                      {"backend_context_window", optional_number(in.window.backend_context_window)},
                      {"backend_source", in.window.backend_context_source},
                      {"desired_context_window", in.window.desired_context_window},
                      {"effective_context_window", effective},
                      {"theoretical_context_window", in.window.theoretical_context_window}};

  json answer = json::object();
  answer["agentic_context_plan"] = as_value(chat::serialize_long_context_plan(long_plan));
  answer["context_capacity"] = std::move(capacity);
  answer["context_ledger"] = as_value(chat::serialize_context_budget(ledger));
  answer["context_memory_index"] = std::move(memory_index);
  answer["model"] = model;
  answer["runtime_context"] = std::move(runtime);
  answer["workload"] = std::string(chat::context_workload_name(workload));
  return answer;
}

json context_plan_cache(const CacheReading& reading) {
  std::set<int32_t> slots;
  for (const auto& [slot, owner] : reading.slot_owners) slots.insert(slot);
  const uint32_t count = reading.engine_reported_slots == 0 ? 1 : reading.engine_reported_slots;
  for (uint32_t s = 0; s < count; ++s) slots.insert(static_cast<int32_t>(s));
  json slot_list = json::array();
  for (const int32_t slot : slots) {
    const auto owner = reading.slot_owners.find(slot);
    const std::optional<LeaseReading> lease = reading.lease ? reading.lease(slot) : std::nullopt;
    slot_list.push_back(
        json{{"conversation_id", owner == reading.slot_owners.end() ? json(nullptr) : json(owner->second)},
             {"lease", lease_json(lease)},
             {"slot", slot}});
  }
  std::vector<ReuseReading> reuse = reading.reuse;
  std::stable_sort(reuse.begin(), reuse.end(),
                   [](const auto& a, const auto& b) { return a.age_ms < b.age_ms; });
  if (reuse.size() > kListedReuseMeasurements) reuse.resize(kListedReuseMeasurements);
  json measured = json::array();
  for (const auto& r : reuse) measured.push_back(r.item);
  return json{{"engine_reported_slots",
               reading.engine_reported_slots == 0 ? json(nullptr) : json(reading.engine_reported_slots)},
              {"measured_reuse", std::move(measured)},
              {"slots", std::move(slot_list)},
              {"snapshots", reading.snapshots}};
}

json list_slot_snapshots(const std::filesystem::path& folder,
                         const std::function<std::optional<std::string>(int64_t)>& engine_of,
                         const std::function<bool(int64_t)>& refused) {
  json out = json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::optional<int64_t> cid = snapshot_conversation(it->path().filename().string());
    if (!cid) continue;
    std::error_code size_ec;
    const uintmax_t size = std::filesystem::file_size(it->path(), size_ec);
    const std::optional<std::string> engine = engine_of ? engine_of(*cid) : std::nullopt;
    out.push_back(json{{"bytes", size_ec ? json(nullptr) : json(static_cast<uint64_t>(size))},
                       {"conversation_id", *cid},
                       {"refused", refused ? refused(*cid) : false},
                       {"written_by_engine", engine ? json(*engine) : json(nullptr)}});
  }
  return out;
}

asio::awaitable<http::Response> get_context_plan(http::Request& request, const ConversationToolsDeps& deps) {
  server::AppState& state = *deps.state;
  const ContextPlanQuery query = read_context_plan_query(request.query);
  std::string model = query.model;
  if (model.empty()) {
    // Awaited values are named first: g++ 12 may destroy a temporary of a co_await expression
    // twice.
    asio::awaitable<std::string> resolving = chat::resolve_active_model(state);
    model = co_await std::move(resolving);
  }
  const RequestContext ctx = request.context;
  std::function<json()> plan_now = [&state, &query, model, ctx] {
    ContextPlanInputs in;
    in.model = model;
    in.task = query.task;
    in.mode = query.mode;
    in.has_reference_image = query.has_reference_image;
    in.tools = query.tools;
    in.prompt_tokens = query.prompt_tokens.value_or(context::estimate_text_tokens(model, query.task));
    in.gpus = lanes::gpu_memory_of(lanes::read_gpu_inventory_cached(*state.lanes));
    if (state.database) in.settings = chat::read_chat_context_settings(*state.database);
    const uint16_t port = state.lanes->ports.main;
    in.window = chat::resolve_turn_window(state, model, in.prompt_tokens, port, ctx);
    const std::shared_ptr<chat::ChatLaneSlots> slots = chat::chat_lane_slots(state);
    in.engine_slot_tokens = slots->window_probes.fetch_llama_props_n_ctx(port);
    in.configured_chat_slots = chat::plan_chat_slots(state);

    CacheReading cache;
    if (const std::shared_ptr<lanes::KvSlotPersistence> kv = slots->kv) {
      lanes::KvSlotPersistence* store = kv.get();
      cache.slot_owners = store->owned_slots();
      cache.engine_reported_slots = store->engine_slot_count();
      cache.lease = [store, port](int32_t slot) -> std::optional<LeaseReading> {
        const std::optional<lanes::SlotLeaseGlance> glance = store->leases().glance(port, slot);
        if (!glance) return std::nullopt;
        LeaseReading reading;
        reading.held = glance->held;
        if (glance->last_use) {
          reading.has_record = true;
          reading.conversation_id = glance->last_use->cid;
          reading.attempt = glance->last_use->attempt;
          reading.engine = glance->last_use->engine_tag;
          reading.reason = glance->last_use->reason;
        }
        return reading;
      };
      cache.snapshots = list_slot_snapshots(
          store->slot_dir(), [store](int64_t cid) { return store->read_slot_snapshot_engine(cid); },
          [store](int64_t cid) { return store->is_snapshot_refused(cid); });
    }
    const auto now = state.auth.clock->steady_now();
    for (const auto& [cid, reuse] :
         chat::chat_state(state).caches.measured_reuse.youngest(kListedReuseMeasurements)) {
      const auto age =
          now > reuse.recorded_at ? now - reuse.recorded_at : std::chrono::steady_clock::duration::zero();
      cache.reuse.push_back(ReuseReading{
          .conversation_id = cid,
          .item = as_value(chat::measured_reuse_item(cid, reuse, now)),
          .age_ms =
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count())});
    }
    in.cache = context_plan_cache(cache);
    return context_plan_answer(in);
  };
  json answer = co_await server::run_blocking_work(state, std::move(plan_now));
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::conversation_tools
