// Building the chat system prompt.
#include "chat/prompt/chat_system_prompt.h"

#include <fmt/format.h>

#include <ctime>
#include <future>
#include <nlohmann/json.hpp>

#include "chat/prompt/capability_section.h"
#include "chat/prompt/compact_chat_prompt.h"
#include "chat/prompt/date_paragraphs.h"
#include "chat/prompt/hardware_line.h"
#include "chat/prompt/prompt_scale.h"
#include "chat/prompt/prompt_switches.h"
#include "chat/prompt/self_model.h"
#include "chat/prompt/user_display_name.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/node_api.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/prompt_support.h"
#include "operator/door/model.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_chat_prompt_embedded.h"
#include "tools/native_tool_catalogue.h"

namespace sivo::chat {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSessionStarted = "Session started. Previous context and memories are available.";
constexpr auto kProbeLimit = std::chrono::milliseconds(800);

std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = text.find("\n\n", start)) != std::string_view::npos; start = at + 2)
    out.push_back(text.substr(start, at - start));
  out.push_back(text.substr(start));
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string local_strftime(const Clock& clock, const char* pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

// A probe answered with a 2xx status.
bool answers_ok(HttpClient& client, HttpRequest request) {
  auto r = client.fetch(std::move(request));
  return r && r->head.status >= 200 && r->head.status < 300;
}

// The vision lane answers its health probe within the probe limit.
bool vision_lane_answers(HttpClient& client, uint16_t port) {
  return port != 0 && answers_ok(client, lanes::lane_get_request(nullptr, port, "/health", kProbeLimit));
}

// The node's own route answers a GET within the probe limit.
bool node_route_answers(HttpClient& client, uint16_t port, std::string path) {
  return port != 0 &&
         answers_ok(client, node_api_request(port, {.path = std::move(path), .limit = kProbeLimit}));
}

size_t native_tool_count(const Env& env) {
  const nlohmann::json tools =
      tools::build_native_tools(nlohmann::json{{"messages", nlohmann::json::array()}}, env);
  size_t n = 0;
  if (tools.is_array()) {
    for (const auto& t : tools) {
      const auto name = t.contains("function") ? t["function"].value("name", std::string())
                                               : t.value("name", std::string());
      if (!name.empty()) ++n;
    }
  }
  return std::max<size_t>(n, 1);
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> working_folder() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::vector<fs::path> default_ui_folders(const std::optional<fs::path>& source_root) {
  std::vector<fs::path> out{fs::path("server/ui")};
  if (source_root) out.push_back(*source_root / "server" / "ui");
  if (auto exe = executable_path()) out.push_back(exe->parent_path() / "ui");
  return out;
}

// A web search this node can run: a search service is configured (SIVO_SEARXNG_ENABLED, its URL or
// the marker file), or a search has brought results back lately. Searching is not switched off.
bool web_search_works(server::AppState& state, const Env& env, const fs::path& marker, const Clock& clock) {
  if (web_search_disabled(env)) return false;
  std::error_code ec;
  if (env::on(env, "SIVO_SEARXNG_ENABLED") || fs::exists(marker, ec) ||
      !text::trim(env.get("SIVO_SEARXNG_URL").value_or("")).empty())
    return true;
  std::lock_guard lock(state.web_search.cache_mutex);
  for (const auto& [key, answer] : state.web_search.cache)
    if (!answer.hits.empty() && clock.steady_now() - answer.stored < std::chrono::hours(1)) return true;
  return false;
}

std::optional<std::string> capability_section(server::AppState& state, HttpClient& client, const Env& env,
                                              const Clock& clock, const ChatPromptSeams& seams,
                                              const ChatPromptOptions& options,
                                              const std::optional<fs::path>& source_root) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  CapabilityCache& cache = chat_state(state).caches.capability_section;
  if (auto cached = cache.lookup(now)) return *cached;

  auto media = std::async(std::launch::async, [&seams] {
    return seams.media_runtime_available ? seams.media_runtime_available() : false;
  });
  auto vision =
      std::async(std::launch::async, [&] { return vision_lane_answers(client, options.vision_port); });
  // The studio line promises 3D work: only where the node serves the studio catalogue and the 3D
  // studio's page itself.
  auto studios = std::async(std::launch::async, [&] {
    return node_route_answers(client, state.port, "/api/rarerorid/studio") &&
           node_route_answers(client, state.port, "/3d-studio.html");
  });

  CapabilityFacts facts;
  facts.web_results = web_search_works(state, env, options.searxng_marker, clock);
  facts.tool_loop = chat_tool_loop_enabled(env);
  facts.operator_tools = native_tool_count(env);
  facts.screens =
      list_ui_screens(options.ui_folders.empty() ? default_ui_folders(source_root) : options.ui_folders);
  if (seams.sources) {
    facts.mcp_servers = first_mcp_server_names(seams.sources->mcp_server_names());
    facts.model_phrases = seams.sources->answering_model_phrases(kOwnerAccountId);
  }
  facts.media_runtime = media.get();
  facts.vision_lane = vision.get();
  facts.studios = studios.get();

  std::optional<std::string> section = compose_capability_section(facts);
  cache.store(now, section);
  return section;
}

}  // namespace

std::string user_name_rule(std::string_view name) {
  const std::string_view t = text::trim(name);
  if (t.empty() || text::ascii_lower(t) == "user")
    return std::string(prompt_resources::user_name_unknown_txt());
  return fmt::format(
      "User: {}. That is the ONLY name you may address them by; any other name appearing in earlier "
      "assistant "
      "messages was an error - never repeat it.",
      name);
}

std::string build_stable_paragraphs(const StableParagraphInputs& in) {
  std::vector<std::string> list;
  list.emplace_back(prompt_resources::identity_rules_txt());
  list.push_back(user_name_rule(in.user_name));
  list.push_back(fmt::format("Today is {}. The current time is {}. {}", in.date, in.time, kLanguageRule));
  list.push_back(in.hardware_line);
  if (in.web_search_capability) list.emplace_back("Capabilities: Web search is available.");
  if (in.self_model) list.push_back(*in.self_model);

  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) joined += (i ? "\n\n" : "") + list[i];
  std::vector<std::string_view> kept;
  for (std::string_view p : split_paragraphs(joined)) {
    if (!p.starts_with("Today is ")) kept.push_back(p);
  }
  const std::string date_line = fmt::format("Today is {}.", in.date);
  kept.push_back(kLanguageRule);
  kept.push_back(date_line);
  return join(kept, "\n\n");
}

void assemble_chat_prompt(ChatPromptPieces& pieces, bool tool_loop) {
  pieces.session.reset();
  for (const auto& hook : session_hooks()) {
    if (hook.event != "on_session_start") continue;
    if (hook.decision == "allow") pieces.session = std::string(kSessionStarted);
    break;
  }
  std::vector<std::string_view> dates, others;
  for (std::string_view p : split_paragraphs(pieces.stable))
    (is_date_paragraph(p) ? dates : others).push_back(p);

  std::string block;
  lanes::append_prompt_section(block, pieces.identity);
  lanes::append_prompt_section(block, pieces.preamble);
  lanes::append_prompt_section(block, pieces.guardian);
  if (pieces.session) lanes::append_prompt_section(block, *pieces.session);
  lanes::append_prompt_section(block, prompt_resources::reminder_rule_txt());
  lanes::append_prompt_section(block, join(others, "\n\n"));
  if (pieces.capability) lanes::append_prompt_section(block, *pieces.capability);
  lanes::append_prompt_section(block, join(dates, "\n\n"));
  if (tool_loop) block += mid_answer_search_text();
  pieces.block = std::move(block);
  pieces.compact = false;
}

std::string_view mid_answer_search_text() { return prompt_resources::mid_answer_search_txt(); }

std::vector<std::string> chat_prompt_fixed_texts() {
  std::vector<std::string> out{build_chat_persona("User"), build_compact_chat_persona("User"),
                               operator_::builtin_role_prompt("sivo")};
  for (std::string_view t :
       {prompt_resources::identity_rules_txt(), prompt_resources::reminder_rule_txt(),
        prompt_resources::user_name_unknown_txt(), prompt_resources::abilities_section_txt(),
        prompt_resources::memory_ability_txt(), prompt_resources::operator_tools_ability_txt(),
        prompt_resources::studios_ability_txt(), prompt_resources::web_results_no_loop_txt(),
        prompt_resources::web_results_tool_loop_txt(), prompt_resources::mid_answer_search_txt(),
        compact_reminder_rule(), kSessionStarted, kLanguageRule})
    out.emplace_back(t);
  return out;
}

boost::asio::awaitable<ChatPromptPieces> build_chat_system_prompt(server::AppState& state, HttpClient& client,
                                                                  const RequestContext* ctx,
                                                                  ChatPromptSeams seams,
                                                                  ChatPromptOptions options) {
  const int64_t account = current_account_id(ctx);
  auto job = [&state, &client, seams = std::move(seams), options = std::move(options),
              account]() -> ChatPromptPieces {
    const Env& env = options.env ? *options.env : ProcessEnv::instance();
    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();

    std::optional<std::string> stored;
    if (state.database) stored = current_user_display_name(*state.database, account);
    const std::string name = stored.value_or("User");
    // The main lane's slot read is refreshed ahead of the turn's context fit, which then finds it
    // in the probes' short cache; the prompt itself does not use it.
    if (state.lanes && state.lanes->ports.main != 0)
      (void)chat_lane_slots(state)->window_probes.fetch_llama_slots(state.lanes->ports.main);

    // A small model on the main lane gets the short prompt: the full one fills its window and
    // comes back as its answer. A provider's model is asked with the full one.
    if (!options.provider_answers && main_lane_model_is_small(state, env))
      return build_compact_chat_prompt(name, local_strftime(clock, "%A, %B %e, %Y"));

    // Only the tools that work on this node are offered: a model offered a search with nothing
    // to search with calls it, and gets an empty result to answer from.
    const bool web = web_search_works(state, env, options.searxng_marker, clock);
    std::vector<ChatToolDoc> tools = default_chat_tool_docs();
    if (!web) tools = tools_without(std::move(tools), "web_search");
    ChatPromptPieces pieces;
    std::function<std::string()> policy;
    if (seams.sources) policy = [sources = seams.sources] { return sources->local_policy_text(); };
    pieces.identity = chat_state(state).caches.pinned_identity.get(policy);
    pieces.preamble = build_chat_persona(name, tools);
    pieces.guardian = seams.sources ? seams.sources->security_contract_text() : std::string();

    const std::optional<fs::path> root =
        find_source_root(source_root_candidates(env, working_folder(), executable_path()));
    StableParagraphInputs stable;
    stable.user_name = name;
    stable.date = local_strftime(clock, "%A, %B %e, %Y");
    stable.time = local_strftime(clock, "%I:%M %p %Z");
    stable.hardware_line = device_hardware_line();
    std::error_code ec;
    stable.web_search_capability =
        env::on(env, "SIVO_SEARXNG_ENABLED") || fs::exists(options.searxng_marker, ec);
    if (root) stable.self_model = self_model_paragraph(*root);
    pieces.stable = build_stable_paragraphs(stable);

    pieces.capability = capability_section(state, client, env, clock, seams, options, root);
    assemble_chat_prompt(pieces, chat_tool_loop_enabled(env) && web);
    return pieces;
  };
  co_return co_await server::run_blocking_work(state, std::move(job));
}

}  // namespace sivo::chat
