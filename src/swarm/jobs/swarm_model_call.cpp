#include "swarm/jobs/swarm_model_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "providers/app_provider_runtime.h"
#include "providers/model_provider.h"
#include "providers/provider_fallbacks.h"
#include "providers/reply_readers.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::swarm {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::string loopback(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// What one local request gave: a transport failure or an error status moves on; a body that is
// not JSON ends the call; otherwise the reply's text.
struct LocalReply {
  enum class Kind { unreachable, unreadable, answered } kind = Kind::unreachable;
  std::string text;  // the failure text, or the answer
  int status = 0;
};

LocalReply post_local(server::AppState& state, const SwarmModelCall& call, lanes::EngineDialect dialect,
                      uint16_t port, const json& body) {
  if (call.cancel->is_cancelled()) return {LocalReply::Kind::unreachable, "cancelled", 0};
  std::string text = dump_json(body);
  // The main lane's engine takes one prompt per slot: the request waits for its turn within its own
  // limit (or until the call is cut off) and holds the turn until its answer is read. A request not
  // given its turn in time fails as an unreachable server does, so the next server is asked.
  const Clock& clock = state.http_client->clock();
  const std::chrono::steady_clock::time_point until = clock.steady_now() + call.local_limit;
  const lanes::GatedPort gated{&state.lanes->turn_gates, state.lanes->ports.main};
  const std::optional<lanes::EngineTurn> turn = lanes::acquire_turn_for_body(
      gated, port, text, [&] { return call.cancel->is_cancelled() || clock.steady_now() >= until; });
  if (!turn) {
    if (call.cancel->is_cancelled()) return {LocalReply::Kind::unreachable, "cancelled", 0};
    const std::string failure = fmt::format("the lane on port {} gave no turn within {} ms", port,
                                            call.local_limit.count());
    log::out("[Swarm] " + failure);
    return {LocalReply::Kind::unreachable, failure, 0};
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest request =
      lanes::engine_chat_request(dialect, loopback(port), &state.lanes->api_keys, port, std::move(text), left);
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  request.no_proxy = true;
  request.cancel = call.cancel;
  auto reply = state.http_client->fetch(std::move(request));
  if (!reply) return {LocalReply::Kind::unreachable, reply.error().message, 0};
  Result<json> parsed = parse_json(reply->body);
  if (!parsed) return {LocalReply::Kind::unreadable, parsed.error().message, reply->head.status};
  return {LocalReply::Kind::answered, lanes::engine_reply_content(dialect, *parsed), reply->head.status};
}

bool good_status(int status) { return status >= 200 && status <= 299; }

// The configured providers of the chain for the model `spec` names; none when no candidate gave a
// non-blank reply (the local servers are asked then), else the answer or the failure that ends the
// call.
std::optional<Result<std::string>> ask_providers(server::AppState& state, const SwarmModelCall& call,
                                                 const std::string& spec) {
  RequestContext rctx;
  rctx.account_id = call.account_id;
  rctx.cancel = call.cancel;
  const auto fallbacks = providers::load_provider_fallbacks(*state.database, &rctx);
  const std::vector<std::string> chain = providers::build_model_fallback_chain(spec, fallbacks);
  const Env& env = ProcessEnv::instance();
  auto runtime = providers::provider_runtime(state, env);
  const auto list = providers::load_model_providers(*state.database, &rctx, env, state.lanes->ports.main);
  for (const auto& candidate : chain) {
    if (call.cancel->is_cancelled()) return Result<std::string>(fail("cancelled"));
    const auto [provider_name, model] = split_provider_model(candidate);
    const auto provider = providers::find_enabled_provider(list, provider_name);
    if (!provider) continue;
    providers::ProviderCallContext ctx =
        providers::provider_call_context(state, *runtime, env, *state.auth.clock);
    ctx.cancel = call.cancel;
    auto response = providers::await_provider_call(ctx, *provider, model, call.messages, nullptr, false);
    if (!response)
      return Result<std::string>(
          fail(fmt::format("Provider {} failed: {}", provider_name, response.error().message)));
    if (!good_status(response->status)) {
      auto [failed, body] = providers::read_provider_response_text(*response);
      if (failed) body.clear();
      return Result<std::string>(
          fail(fmt::format("Provider {} returned {} {}: {}", provider_name, response->status,
                           http_reason_phrase(response->status), text::utf8_prefix_chars(body, 200))));
    }
    Result<json> answer = providers::read_json_body(*response);
    if (!answer)
      return Result<std::string>(fail("Provider response parse failed: " + answer.error().message));
    std::string reply = providers::extract_reply_text(provider->provider_type, *answer);
    if (!text::trim(reply).empty()) return Result<std::string>(std::move(reply));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> call_swarm_model_blocking(server::AppState& state, const SwarmModelCall& call) {
  std::string spec(kDefaultSwarmModel);
  if (state.database) {
    const auto value = db::get_setting(*state.database, nullptr, call.account_id, "active_model");
    if (value && !text::trim(*value).empty()) spec = *value;
  }
  const auto [provider, model_part] = split_provider_model(spec);
  if (spec.find('/') != std::string::npos && state.database) {
    if (auto remote = ask_providers(state, call, spec)) return std::move(*remote);
  }
  const std::string model = model_part.empty() ? std::string(kDefaultSwarmModel) : model_part;
  const json lane_body{
      {"messages", call.messages}, {"model", model}, {"stream", false}, {"temperature", 0.7}};
  const json ollama_body{{"messages", call.messages},
                         {"model", model},
                         {"options", {{"temperature", 0.7}}},
                         {"stream", false},
                         {"think", false}};
  const bool ollama_first = provider == "ollama";
  auto lane_failure = [](const LocalReply& r) -> Result<std::string> {
    if (r.kind == LocalReply::Kind::unreachable) return fail("LLM request failed: " + r.text);
    return fail("LLM response parse failed: " + r.text);
  };
  if (!ollama_first) {
    const LocalReply r = post_local(state, call, lanes::EngineDialect::openai, call.lane_port, lane_body);
    if (r.kind == LocalReply::Kind::unreadable && good_status(r.status)) return lane_failure(r);
    if (r.kind == LocalReply::Kind::answered && good_status(r.status) && !text::trim(r.text).empty())
      return r.text;
  }
  for (const uint16_t port : state.service_ports.ollama) {
    const LocalReply r = post_local(state, call, lanes::EngineDialect::ollama, port, ollama_body);
    if (r.kind == LocalReply::Kind::unreadable && good_status(r.status))
      return fail("Ollama response parse failed: " + r.text);
    if (r.kind == LocalReply::Kind::answered && good_status(r.status) && !text::trim(r.text).empty())
      return r.text;
  }
  if (!ollama_first) return fail("No compatible LLM backend returned content");
  // Last resort: the lane's answer whatever its status, even an empty one.
  const LocalReply r = post_local(state, call, lanes::EngineDialect::openai, call.lane_port, lane_body);
  if (r.kind != LocalReply::Kind::answered) return lane_failure(r);
  return r.text;
}

asio::awaitable<Result<std::string>> call_swarm_model(server::AppState& state, SwarmModelCall call) {
  auto work = [&state, call = std::move(call)] { return call_swarm_model_blocking(state, call); };
  auto running = server::run_blocking_work(state, std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<Result<std::string>>> call_swarm_model_within(server::AppState& state,
                                                                            SwarmModelCall call,
                                                                            std::chrono::seconds limit) {
  // The timer raises the call's token at the limit: the request in flight is closed and no further
  // fallback is tried, so nothing of a cut-off call keeps running behind the caller.
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([timed_out, cancel = call.cancel](const boost::system::error_code& ec) {
    if (ec) return;
    timed_out->store(true);
    cancel->cancel();
  });
  auto calling = call_swarm_model(state, std::move(call));
  Result<std::string> result = co_await std::move(calling);
  timer->cancel();
  if (timed_out->load()) co_return std::nullopt;
  co_return result;
}

}  // namespace sivo::swarm
