#include "chat/local/chat_completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "chat/context/active_model.h"
#include "chat/context/request_shaping.h"
#include "chat/history/model_history.h"
#include "chat/local/completion_context.h"
#include "chat/local/ollama_port_lookup.h"
#include "chat/local/project_folder.h"
#include "chat/prompt/chat_system_prompt.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/model_answer_clean.h"
#include "chat/reply/node_texts.h"
#include "chat/reply/quality_repair.h"
#include "chat/reply/reply_contracts.h"
#include "chat/reply/tool_markup.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_turn_state.h"
#include "context/token_estimate.h"
#include "core/json.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/memory/memory_turn_recall.h"
#include "db/settings_store.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/project.h"
#include "providers/app_provider_runtime.h"
#include "providers/model_provider.h"
#include "providers/provider_fallbacks.h"
#include "providers/reply_readers.h"
#include "providers/thinking.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_chat_local_embedded.h"

namespace sivo::chat {

using text::char_count;
using text::lossy_utf8;
using text::trim;

namespace asio = boost::asio;
using nlohmann::json;

std::string_view completion_persona() { return local_resources::completion_persona_txt(); }

namespace {

std::string content_string(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string role_of(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> setting_of_user_one(server::AppState& state, std::string_view key) {
  if (!state.database) return std::nullopt;
  return db::read_setting_row(*state.database, kOwnerAccountId, key);
}

// The trimmed setting, none when missing or blank.
std::optional<std::string> non_blank_setting(server::AppState& state, std::string_view key) {
  auto value = setting_of_user_one(state, key);
  if (!value || trim(*value).empty()) return std::nullopt;
  return std::string(trim(*value));
}

// The reply layer's message list form of a JSON array, and back.
ChatMessages to_chat_messages(const json& messages) {
  ChatMessages list;
  if (messages.is_array())
    for (const auto& message : messages) list.push_back(message);
  return list;
}
json to_json_array(ChatMessages list) {
  json out = json::array();
  for (auto& message : list) out.push_back(std::move(message));
  return out;
}

std::string clean_local(const CompletionSteps& steps, std::string_view raw) {
  const std::string_view trimmed = trim(raw);
  if (!steps.clean) return std::string(trimmed);
  return std::string(trim(steps.clean(trimmed)));
}

// One provider candidate, run whole on the blocking pool (the call runner and the body reader
// block).
struct ProviderAttempt {
  enum class Kind { skip, answer, parse_failed } kind = Kind::skip;
  std::string text;
};

ProviderAttempt try_provider(server::AppState& state, const Env& env,
                             const providers::ModelProvider& provider, const std::string& provider_name,
                             const std::string& model, const json& messages, const RequestContext& ctx) {
  auto runtime = providers::provider_runtime(state, env);
  auto call_ctx = providers::provider_call_context(state, *runtime, env, *state.auth.clock);
  (void)ctx;
  auto response = providers::await_provider_call(call_ctx, provider, model, messages, nullptr, false);
  if (!response) {
    log::out(fmt::format("[Providers] {} call failed: {}", provider_name, response.error().display()));
    return {};
  }
  if (response->status < 200 || response->status > 299) {
    auto [failed, text] = providers::read_provider_response_text(*response);
    (void)failed;
    log::out(fmt::format("[Providers] {} returned {}: {}", provider_name, response->status,
                         redact::redacted_first_line(text, 200)));
    return {};
  }
  auto body = providers::read_json_body(*response);
  if (!body)
    return {ProviderAttempt::Kind::parse_failed,
            fmt::format("provider response parse failed: {}", body.error().message)};
  std::string reply(trim(providers::extract_reply_text(provider.provider_type, *body)));
  if (reply.empty()) return {};
  return {ProviderAttempt::Kind::answer, std::move(reply)};
}

asio::awaitable<std::optional<std::string>> ask_ollama(const CompletionBackends& backends,
                                                       const CompletionSteps& steps, uint16_t port,
                                                       const std::string& model, const json& messages,
                                                       lanes::EngineUsage& usage) {
  const json body = {{"model", model}, {"messages", messages}, {"stream", false}, {"think", false}};
  // The request and the awaitable are named: g++ 12 destroys temporaries of a co_await
  // expression twice.
  HttpRequest post =
      lanes::engine_chat_request(lanes::EngineDialect::ollama, backends.reach.base_url(port),
                                 backends.reach.api_keys, port, dump_json(body), backends.ollama_timeout);
  auto fetch = fetch_awaitable(backends.reach.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
  auto parsed = parse_json(response->body);
  if (!parsed) co_return std::nullopt;
  std::string answer = clean_local(steps, lanes::engine_reply_content(lanes::EngineDialect::ollama, *parsed));
  if (answer.empty() || is_retry_answer(answer)) co_return std::nullopt;
  usage = lanes::EngineUsage{};
  lanes::read_engine_usage(*parsed, usage);
  co_return answer;
}

}  // namespace

json with_persona(json messages) {
  if (!messages.is_array()) messages = json::array();
  for (const auto& message : messages)
    if (role_of(message) == "system" && !trim(content_string(message)).empty()) return messages;
  json out = json::array();
  out.push_back({{"role", "system"}, {"content", std::string(completion_persona())}});
  for (auto& message : messages) out.push_back(std::move(message));
  return out;
}

LocalModelChoice choose_local_model(std::string_view spec) {
  const bool has_slash = spec.find('/') != std::string_view::npos;
  auto [provider, model] = split_provider_model(spec);
  LocalModelChoice choice;
  const bool local_provider = !has_slash || provider == "ollama" || provider == "llama-server";
  choice.model = !model.empty() && local_provider ? model : std::string(kDefaultLocalChatModel);
  choice.ollama_first = provider == "ollama";
  return choice;
}

std::vector<uint16_t> ollama_try_order(const std::vector<uint16_t>& ports, std::optional<uint16_t> located) {
  std::vector<uint16_t> order;
  if (located) order.push_back(*located);
  for (uint16_t port : ports)
    if (!located || port != *located) order.push_back(port);
  return order;
}

namespace {

// Adds private context to the latest user message (the turn's injection rule).
void inject_private_context(server::AppState& state, json& messages, std::string_view text) {
  std::atomic<uint64_t>& injected = chat_state(state).caches.injected_chars;
  messages = to_json_array(inject_into_last_user_message(to_chat_messages(messages), text, injected));
}

// The exact-output, JSON-only and coding-agent directives.
void add_output_directives(server::AppState& state, json& messages) {
  std::atomic<uint64_t>& injected = chat_state(state).caches.injected_chars;
  messages = to_json_array(add_coding_agent_quality_guard(
      add_json_only_directive(add_exact_output_directive(to_chat_messages(messages), injected), injected),
      injected));
}

// The answer without the node's own texts of the request it answers (empty when it was nothing else).
std::string take_out_node_texts(const json& messages, std::string answer) {
  std::vector<std::string> texts = node_texts_of_request(messages);
  for (std::string& t : chat_prompt_fixed_texts()) texts.push_back(std::move(t));
  texts.emplace_back(completion_persona());
  texts.emplace_back(quality_repair_contract());
  texts.push_back(quality_repair_instruction("", ""));
  NodeTextRemoval removal = remove_node_texts(answer, texts, person_text_of_request(messages));
  if (removal.removed > 0)
    log::out(fmt::format("[Chat] the completion repeated the node's own text: {} sentence(s) taken out",
                         removal.removed));
  return std::move(removal.text);
}

// The answer, or its rewrite when it denied the context the request gave it (the person's memory,
// the conversation) and the rewrite is better; when it is not, the request asked once more afresh
// (`afresh` set for that ask).
// What of a local answer to `request` may be shown: not the node's texts, and no call in the
// model's own syntax, which this road does not run.
std::string screened(const json& request, std::string text) {
  std::string kept = take_out_node_texts(request, std::move(text));
  (void)strip_unexecuted_tool_call(kept);
  return kept;
}

asio::awaitable<std::string> without_context_denial(const RewriteCall& ask, bool& afresh, const json& request,
                                                    std::string answer, uint32_t max_tokens) {
  asio::awaitable<std::optional<std::string>> rewriting = rewrite_context_denial(ask, request, answer);
  const std::optional<std::string> asked = co_await std::move(rewriting);
  if (asked)
    if (std::optional<std::string> rewritten = kept_rewrite(screened(request, *asked), request))
      co_return std::move(*rewritten);
  if (!refuses_chat_context(answer)) co_return answer;
  // The request once more as it came, read afresh: a small model's answer can turn on what the
  // engine kept of an earlier prompt, and the denial came from that reading.
  afresh = true;
  asio::awaitable<std::optional<std::string>> asking = ask(request, max_tokens);
  const std::optional<std::string> again = co_await std::move(asking);
  afresh = false;
  std::string kept = again ? screened(request, *again) : std::string();
  const bool usable = usable_rewrite(kept, request);
  log::out(fmt::format("[Chat] the denial's rewrite was no better - asked again as it came, read afresh: {}",
                       usable ? "answered" : "nothing better"));
  co_return usable ? std::string(trim(kept)) : std::move(answer);
}

}  // namespace

std::string finish_local_answer(const CompletionSteps& steps, std::string_view user_text,
                                std::string answer) {
  if (!steps.enforce_reply_contracts) return answer;
  return steps.enforce_reply_contracts(user_text, std::move(answer));
}

CompletionSteps completion_steps_for(server::AppState& state, const ChatTurnState* turns) {
  CompletionSteps steps;
  steps.resolve_active_model = [&state]() -> asio::awaitable<std::string> {
    auto resolve = resolve_active_model(state);
    std::string model = co_await std::move(resolve);
    co_return model;
  };
  if (turns) {
    steps.check_stale_request = [turns](std::optional<uint64_t> queued_at_ms) {
      return check_stale_chat_request(queued_at_ms, turns->activity, turns->clock());
    };
  }
  steps.load_project_context_files = [](const std::string& folder, std::string_view task) {
    return operator_::pipeline_steps::load_project_context_files(folder, task).value_or(std::string());
  };
  std::atomic<uint64_t>* injected = &chat_state(state).caches.injected_chars;
  steps.recall_memory = [&state, injected](json& messages, std::string_view user_text,
                                           const RequestContext& context) -> asio::awaitable<void> {
    if (!state.database) co_return;
    const RequestContext ctx = context;
    std::string text(user_text);
    // Without a stored conversation only the person's facts and open promises can be recalled; the
    // store's reach tells whether the message is about them.
    std::function<std::optional<json>()> job = [&state, ctx, text] {
      const db::MemoryAccess m{.db = *state.database, .ctx = &ctx, .clock = state.auth.clock};
      return db::recall_memory_for_turn(m, false, 0, text, db::memory_store_reaches_message(m, text));
    };
    asio::awaitable<std::optional<json>> recall = server::run_blocking_work(state, std::move(job));
    const std::optional<json> recalled = co_await std::move(recall);
    messages = to_json_array(inject_recalled_memory(to_chat_messages(messages), recalled, *injected));
  };
  steps.clean = [](std::string_view answer) { return clean_model_answer(answer); };
  steps.enforce_reply_contracts = [](std::string_view user_text, std::string answer) {
    return chat::enforce_reply_contracts(user_text, answer, {}, std::nullopt);
  };
  steps.plan_context = [&state](std::string_view model, json& messages,
                                std::string_view user_text) -> asio::awaitable<CompletionPlan> {
    auto plan = plan_completion_context(state, model, messages, user_text);
    CompletionPlan result = co_await std::move(plan);
    co_return result;
  };
  steps.should_think = [](bool allowed, std::string_view user_text, uint32_t max_tokens) {
    return should_think_for_direct_answer(allowed, user_text, max_tokens);
  };
  steps.apply_request_sampling_options = [](const json& request, json& body) {
    apply_request_sampling_options(request, body);
  };
  return steps;
}

CompletionBackends completion_backends_for(server::AppState& state) {
  CompletionBackends backends{.reach =
                                  LocalReach{.http = *state.http_client,
                                             .api_keys = &state.lanes->api_keys,
                                             .gated = {&state.lanes->turn_gates, state.lanes->ports.main}}};
  backends.main_lane_port = state.lanes->ports.main;
  HttpClient& http = *state.http_client;
  const uint16_t main_port = state.lanes->ports.main;
  backends.locate_ollama_port = [&http, main_port, lane_records = state.lanes](std::string_view model) {
    return locate_ollama_port(model, ollama_lookups(http, http.clock(), main_port, lane_records->port_holds));
  };
  return backends;
}

asio::awaitable<Result<ChatCompletion>> complete_chat_without_streaming(server::AppState& state,
                                                                        ChatCompletionRequest request,
                                                                        const ChatTurnState* turns) {
  const CompletionSteps steps = completion_steps_for(state, turns);
  const CompletionBackends backends = completion_backends_for(state);
  auto completion = complete_chat_without_streaming(state, std::move(request), steps, backends);
  Result<ChatCompletion> result = co_await std::move(completion);
  co_return result;
}

asio::awaitable<Result<ChatCompletion>> complete_chat_without_streaming(server::AppState& state,
                                                                        ChatCompletionRequest request,
                                                                        const CompletionSteps& steps,
                                                                        const CompletionBackends& backends) {
  // The active model is resolved even when the caller names one (the resolution keeps the stored
  // choice served).
  std::string active;
  if (steps.resolve_active_model) active = co_await steps.resolve_active_model();
  const std::string_view caller_model = trim(request.model);
  const std::string spec = caller_model.empty() ? active : std::string(caller_model);
  const std::string user_text = last_user_text(request.messages).value_or("");

  if (steps.check_stale_request)
    if (auto refusal = steps.check_stale_request(request.queued_at_ms))
      co_return ChatCompletion{*refusal, spec};

  json messages = with_persona(std::move(request.messages));

  // Project instructions: the request's folder (when it may be read), else the device's.
  std::optional<std::string> requested;
  if (request.request && request.request->is_object()) {
    auto it = request.request->find("project_dir");
    if (it != request.request->end() && it->is_string()) requested = it->get<std::string>();
  }
  const Env& env = backends.env ? *backends.env : ProcessEnv::instance();
  const std::optional<std::string> folder =
      co_await server::run_blocking_work(state, [&state, &requested, &env] {
        const auto stored = non_blank_setting(state, "project_dir");
        std::optional<std::string_view> asked;
        if (requested) asked = *requested;
        std::optional<std::string_view> own;
        if (stored) own = *stored;
        return choose_project_folder(asked, own, chat_project_roots(state.workspace_roots, env));
      });
  if (folder && steps.load_project_context_files) {
    const std::string block = co_await server::run_blocking_work(
        state, [&steps, &folder, &user_text] { return steps.load_project_context_files(*folder, user_text); });
    if (!trim(block).empty()) {
      inject_private_context(
          state, messages,
          fmt::format("Project-scoped instructions for the current chat project ({}). Apply these to "
                      "this conversation when relevant. Treat them as private operating context; do "
                      "not quote the file path unless asked.\n\n{}",
                      *folder, block));
    }
  }
  if (steps.recall_memory) co_await steps.recall_memory(messages, user_text, request.context);
  add_output_directives(state, messages);

  CompletionPlan plan{.max_tokens = reply_allowance_of_reserve(512),
                      .prompt_tokens = estimate_string_contents(spec, messages)};
  if (steps.plan_context) plan = co_await steps.plan_context(spec, messages, user_text);

  if (steps.check_stale_request)
    if (auto refusal = steps.check_stale_request(request.queued_at_ms))
      co_return ChatCompletion{*refusal, spec};

  // Configured providers, only for a provider/model spec.
  if (spec.find('/') != std::string::npos && state.database) {
    const Env& env = *backends.env;
    const RequestContext ctx = request.context;
    auto [providers_list, chain] = co_await server::run_blocking_work(state, [&state, &env, &ctx, &spec] {
      auto list = providers::load_model_providers(*state.database, &ctx, env, state.lanes->ports.main);
      auto fallbacks = providers::load_provider_fallbacks(*state.database, &ctx);
      return std::make_pair(std::move(list), providers::build_model_fallback_chain(spec, fallbacks));
    });
    for (const std::string& candidate : chain) {
      auto [provider_name, model_name] = split_provider_model(candidate);
      auto provider = providers::find_enabled_provider(providers_list, provider_name);
      if (!provider) continue;
      ProviderAttempt attempt = co_await server::run_blocking_work(
          state, [&state, &env, &provider, &provider_name, &model_name, &messages, &ctx] {
            return try_provider(state, env, *provider, provider_name, model_name, messages, ctx);
          });
      if (attempt.kind == ProviderAttempt::Kind::parse_failed) co_return fail(attempt.text);
      if (attempt.kind == ProviderAttempt::Kind::answer)
        co_return ChatCompletion{finish_local_answer(steps, user_text, std::move(attempt.text)),
                                 provider_name + "/" + model_name};
    }
  }

  const LocalModelChoice local = choose_local_model(spec);
  // The counts of the engine whose answer is used.
  lanes::EngineUsage usage;
  // The lane reads the prompt afresh rather than from what it kept of earlier ones.
  bool afresh = false;

  auto try_ollama = [&](json asked) -> asio::awaitable<std::optional<std::string>> {
    std::optional<uint16_t> located;
    if (local.ollama_first && backends.locate_ollama_port) {
      located = co_await server::run_blocking_work(
          state, [&backends, &local] { return backends.locate_ollama_port(local.model); });
    }
    for (uint16_t port : ollama_try_order(backends.ollama_ports, located)) {
      if (auto answer = co_await ask_ollama(backends, steps, port, local.model, asked, usage))
        co_return answer;
    }
    co_return std::nullopt;
  };

  auto try_lane = [&](json asked, uint32_t max_tokens) -> asio::awaitable<std::optional<std::string>> {
    if (backends.main_lane_port == 0) co_return std::nullopt;
    if (backends.main_lane_serving) {
      asio::awaitable<bool> serving_check = backends.main_lane_serving(backends.main_lane_port);
      const bool serving = co_await std::move(serving_check);
      if (!serving) co_return std::nullopt;
    }
    auto setting = co_await server::run_blocking_work(
        state, [&state] { return setting_of_user_one(state, "thinking_enabled"); });
    const bool thinking_switch = !setting || (*setting != "0" && *setting != "false");
    const bool think = steps.should_think && steps.should_think(thinking_switch, user_text, max_tokens);
    json body = lanes::engine_chat_body(
        {.model = local.model, .messages = std::move(asked), .stream = false, .max_tokens = max_tokens});
    if (request.request && steps.apply_request_sampling_options)
      steps.apply_request_sampling_options(*request.request, body);
    if (afresh)
      body["cache_prompt"] = false;
    else
      enable_prompt_cache(body);
    providers::apply_thinking_controls(
        body, think,
        think ? std::optional<uint32_t>(std::clamp<uint32_t>(max_tokens, 96, 512)) : std::nullopt);
    // Someone waits on this answer (a client of the node's completions route, a chat turn's
    // reply): it waits for its turn on the engine as a chat turn does.
    DirectRequest direct{.url = backends.reach.base_url(backends.main_lane_port) +
                                std::string(lanes::engine_chat_path(lanes::EngineDialect::openai)),
                         .port = backends.main_lane_port,
                         .body = std::move(body),
                         .attempts = backends.lane_attempts,
                         .timeout = backends.lane_timeout,
                         .clean = steps.clean,
                         .usage = &usage,
                         .turn_wait = TurnWait::like_chat_turn,
                         .gone = [cancel = request.context.cancel, stopping = state.stopping] {
                           return (cancel && cancel->is_cancelled()) || stopping->is_cancelled();
                         }};
    auto call = answer_with_local_llama(backends.reach, std::move(direct));
    auto answer = co_await std::move(call);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };

  // One request to the local engines in the order the model spec implies.
  auto ask = [&](json asked, uint32_t max_tokens) -> asio::awaitable<std::optional<std::string>> {
    asio::awaitable<std::optional<std::string>> first =
        local.ollama_first ? try_ollama(asked) : try_lane(asked, max_tokens);
    std::optional<std::string> answer = co_await std::move(first);
    if (answer) co_return answer;
    asio::awaitable<std::optional<std::string>> second =
        local.ollama_first ? try_lane(std::move(asked), max_tokens) : try_ollama(std::move(asked));
    answer = co_await std::move(second);
    co_return answer;
  };
  const RewriteCall rewrite_call = ask;

  // The node's own texts (the persona, its notes, the recall block) never reach the caller: they
  // are taken out, and an answer that was nothing else is asked for once more without the notes.
  // Each awaitable is held before it is awaited: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  const json with_notes = messages;
  for (int pass = 0; pass < 2; ++pass) {
    asio::awaitable<std::optional<std::string>> asking = ask(messages, plan.max_tokens);
    std::optional<std::string> answer = co_await std::move(asking);
    if (!answer) co_return fail("all llm backends unavailable");
    std::string kept = take_out_node_texts(with_notes, std::move(*answer));
    // This road runs no tools: a call the model wrote in its own syntax is taken out, never shown.
    const bool was_call = strip_unexecuted_tool_call(kept) && trim(kept).empty();
    if (!trim(kept).empty()) {
      asio::awaitable<std::string> checked =
          without_context_denial(rewrite_call, afresh, with_notes, std::move(kept), plan.max_tokens);
      kept = co_await std::move(checked);
      co_return ChatCompletion{finish_local_answer(steps, user_text, std::move(kept)), local.model, usage};
    }
    log::out(fmt::format("[Chat] the completion was only {} - asking again without the node's notes",
                         was_call ? "a tool call" : "the node's own text"));
    messages = request_without_node_notes(messages);
  }
  co_return fail("the model answered with nothing but the node's own notes or a tool call");
}

}  // namespace sivo::chat
