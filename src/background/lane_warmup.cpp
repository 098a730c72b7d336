#include "background/lane_warmup.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "chat/local/chat_completion.h"
#include "chat/local/local_answer.h"
#include "chat/prompt/chat_system_prompt.h"
#include "chat/prompt/prompt_sources.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/turn_prompt.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/async_fetch.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/kv_slot_persistence.h"
#include "lanes/lane_runtime_state.h"
#include "providers/thinking.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kCutMarker = "\x01SIVO_WARM_CUT\x01";
constexpr size_t kPrefixHeadChars = 90;
constexpr size_t kStatusBodyChars = 220;
// A chat template turns about five bytes of system text into one token.
constexpr uint64_t kBytesPerToken = 5;
// The warm's two outcome lines keep the wide gap before their last clause that log readers match.
constexpr size_t kRestoredLineGap = 30;
constexpr size_t kSavedLineGap = 38;

using Answer = std::expected<HttpResponse, HttpError>;

HttpRequest lane_post(const LaneWarmupSetup& setup, std::string_view path, const json& body,
                      std::chrono::milliseconds limit) {
  return lanes::lane_post_request(setup.keys, setup.port, path, dump_json(body), limit);
}

// Sends a request; one that is engine work (`claim`: a completion or a slot action) first takes
// its turn at the port's engine gate and holds it until the answer is in.
asio::awaitable<Answer> send(const LaneWarmupSetup& setup, HttpRequest request,
                             std::optional<lanes::EngineClaim> claim = std::nullopt) {
  std::optional<lanes::EngineTurn> turn;
  if (claim && setup.gates) {
    asio::awaitable<std::optional<lanes::EngineTurn>> waiting =
        chat::await_engine_turn(*setup.gates, setup.port, *claim, {}, {});
    turn = co_await std::move(waiting);
  }
  asio::awaitable<Answer> fetching = http::fetch_awaitable(*setup.http, std::move(request));
  Answer answer = co_await std::move(fetching);
  co_return answer;
}

bool ok(const Answer& answer) { return answer && answer->head.status >= 200 && answer->head.status <= 299; }

bool chat_turn_waiting(const LaneWarmupSetup& setup) {
  return setup.user_message_waiting && setup.user_message_waiting();
}

// The port's engine for warm work holding `claim`, taken only while no chat turn waits, and
// looked at again once the turn is due: a chat turn places its conversation on the slot (a
// restore) before its completion comes, and warm work sent between the two would leave the
// completion a slot of other text to read its whole prompt into. None: a chat turn waits.
asio::awaitable<std::optional<lanes::EngineTurn>> warm_turn(const LaneWarmupSetup& setup, lanes::EngineClaim claim) {
  if (chat_turn_waiting(setup)) co_return std::nullopt;
  std::optional<lanes::EngineTurn> turn;
  if (setup.gates) {
    asio::awaitable<std::optional<lanes::EngineTurn>> waiting =
        chat::await_engine_turn(*setup.gates, setup.port, claim, {}, [&setup] { return chat_turn_waiting(setup); });
    turn = co_await std::move(waiting);
  } else {
    turn.emplace();
  }
  if (!turn || chat_turn_waiting(setup)) co_return std::nullopt;
  co_return turn;
}

// The slot now holds warm text, no conversation's: a conversation's next turn restores its own.
void slot_left_to_warm_text(const LaneWarmupSetup& setup, uint32_t slot) {
  if (setup.kv) setup.kv->forget_slot_owner(static_cast<int32_t>(slot));
}

asio::awaitable<bool> lane_healthy(const LaneWarmupSetup& setup, std::chrono::milliseconds limit) {
  asio::awaitable<Answer> probing =
      send(setup, lanes::lane_get_request(setup.keys, setup.port, "/health", limit));
  const Answer answer = co_await std::move(probing);
  co_return ok(answer);
}

int64_t elapsed_ms(server::TaskScope& scope, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(scope.clock().steady_now() - since).count();
}

// The outcome of one prefill request.
struct Prefill {
  Answer answer;
  bool yielded = false;
};

// Sends the prefill; with `yielding`, looks every `yield_check` for a waiting user message and
// drops the request when one is.
asio::awaitable<Prefill> prefill(const LaneWarmupSetup& setup, const json& body,
                                 std::chrono::milliseconds limit, bool yielding, bool turn_held = false) {
  HttpRequest request = lane_post(setup, lanes::kEngineCompletionPath, body, limit);
  auto cancel = std::make_shared<CancelToken>();
  request.cancel = cancel;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto yielded = std::make_shared<std::atomic<bool>>(false);
  if (yielding && setup.user_message_waiting) {
    // The watcher holds its own copies: it may wake once more after the warm has moved on.
    std::function<bool()> waiting = setup.user_message_waiting;
    const std::chrono::milliseconds period = setup.yield_check;
    auto executor = co_await asio::this_coro::executor;
    auto watch = [waiting, period, finished, yielded, cancel]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!finished->load()) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        if (finished->load()) co_return;
        if (waiting()) {
          yielded->store(true);
          cancel->cancel();
          co_return;
        }
      }
    };
    asio::co_spawn(executor, std::move(watch), asio::detached);
  }
  std::optional<lanes::EngineClaim> claim;
  if (!turn_held) claim = lanes::engine_claim_of_body(request.body);
  asio::awaitable<Answer> sending = send(setup, std::move(request), claim);
  Answer answer = co_await std::move(sending);
  finished->store(true);
  Prefill out{std::move(answer), false};
  out.yielded = yielded->load();
  co_return out;
}

// Waits while a user message is waiting (their turn runs, or the chat socket's priority deadline
// lies ahead); false when the task is stopped first.
asio::awaitable<bool> stand_aside_for_user_messages(const LaneWarmupSetup& setup, server::TaskScope& scope) {
  if (!setup.user_message_waiting || !setup.user_message_waiting()) co_return true;
  log::out("[Warm] a user message is waiting - the warm prefill follows once it is answered");
  while (setup.user_message_waiting()) {
    asio::awaitable<bool> pausing = scope.sleep(kPrefixWarmPollPause);
    const bool slept = co_await std::move(pausing);
    if (!slept) co_return false;
  }
  co_return true;
}

// Asks the lane to save the slot (the caller holds the engine's turn); true when it did and the
// saved size is the prefill's own (`exact`), or believable when the prefill gave no count.
asio::awaitable<bool> save_slot_snapshot(const LaneWarmupSetup& setup, std::string_view label, uint32_t slot,
                                         const std::string& file_name, uint64_t expected_tokens,
                                         std::optional<uint64_t> exact) {
  asio::awaitable<Answer> saving = send(
      setup, lane_post(setup, fmt::format("/slots/{}?action=save", slot), json{{"filename", file_name}}, 120s));
  const Answer answer = co_await std::move(saving);
  if (!answer) {
    log::err(fmt::format("[SlotPersist] {}: save request failed", label));
    co_return false;
  }
  if (!ok(answer)) {
    log::err(fmt::format("[SlotPersist] {}: save returned {}", label, answer->head.status));
    co_return false;
  }
  uint64_t saved = 0;
  if (auto doc = parse_json(answer->body); doc && doc->is_object()) {
    const auto n = doc->find("n_saved");
    if (n != doc->end() && n->is_number_integer() && n->get<int64_t>() > 0) saved = n->get<uint64_t>();
  }
  if (snapshot_size_believable(saved, expected_tokens, exact)) {
    log::out(fmt::format("[SlotPersist] {}: saved {} tokens (expected ~{})", label, saved,
                         exact.value_or(expected_tokens)));
    co_return true;
  }
  log::err(fmt::format(
      "[SlotPersist] {}: REFUSING this snapshot \xE2\x80\x94 saved {} tokens but the prefix should be ~{}. "
      "Something "
      "else used the slot between the prefill and the save; the file would poison every cold start.",
      label, saved, exact.value_or(expected_tokens)));
  co_return false;
}

// Older preamble snapshots name a prefix (model or prompt, which dates itself daily) that no start
// will render again; only the current ones are kept.
void remove_older_preamble_snapshots(const fs::path& folder, const std::vector<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (!name.starts_with("base-") || !name.ends_with(".bin")) continue;
    std::error_code rec;
    if (it->is_regular_file(rec)) fs::remove(it->path(), rec);
  }
}

// The template call's body: the message list a new conversation's first turn sends, built by the
// turns' own builder from `system`, with the cut marker as the user's message.
json template_render_body(const std::string& system) {
  json body = json::object();
  body["messages"] = json(chat::turn_prompt_messages({}, system, kCutMarker));
  return body;
}

// A preamble the warm-up keeps: what it is called in the log, the kind of new conversation it
// serves, and its system prompt.
struct WarmPreamble {
  std::string_view label;        // "base preamble": its snapshot's name in the slot log
  std::string_view noun;         // "preamble": what the warm log calls it
  std::string_view prefix_noun;  // "system prefix"
  lanes::PreambleKind kind = lanes::PreambleKind::full_block;
  std::string system;
};

void remember_saved_snapshot(const LaneWarmupSetup& setup, const WarmPreamble& preamble,
                             const std::string& file_name, server::TaskScope& scope,
                             std::chrono::steady_clock::time_point save_began) {
  log::out(fmt::format("[Warm] saved {} KV to disk in {}ms ({}) \xE2\x80\x94{}cold starts are warm from now on",
                       preamble.noun, elapsed_ms(scope, save_began), file_name, std::string(kSavedLineGap, ' ')));
  if (!setup.kv) return;
  setup.kv->set_shared_preamble_snapshot(file_name, preamble.kind);
  setup.kv->prune_slot_snapshots();
  remove_older_preamble_snapshots(setup.kv->slot_dir(), setup.kv->preamble_snapshots());
}

}  // namespace

std::string preamble_snapshot_name(const std::optional<std::string>& active_model, std::string_view prefix) {
  std::string tag;
  for (const char c : active_model.value_or("model")) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (keep) tag.push_back(c);
  }
  std::string hashed(prefix);
  hashed.push_back('\xff');
  return fmt::format("base-{}-{:x}.bin", tag, hash::siphash13_zero_key(hashed));
}

std::string_view preamble_cut_marker() { return kCutMarker; }

std::optional<std::string> prefix_before_cut(std::string_view answer_body) {
  auto doc = parse_json(answer_body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto prompt = doc->find("prompt");
  if (prompt == doc->end() || !prompt->is_string()) return std::nullopt;
  const std::string& text = prompt->get_ref<const std::string&>();
  const size_t at = text.find(kCutMarker);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(0, at);
}

bool snapshot_size_believable(uint64_t saved, uint64_t expected, std::optional<uint64_t> exact) {
  // The engine keeps the prompt it read, and at most the one token it sampled after it.
  if (exact) return saved == *exact || saved == *exact + 1;
  return expected == 0 || saved + saved / 4 >= expected;
}

std::optional<uint64_t> prefilled_tokens(std::string_view answer_body) {
  const auto doc = parse_json(answer_body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto evaluated = doc->find("tokens_evaluated");
  if (evaluated != doc->end() && evaluated->is_number_unsigned() && evaluated->get<uint64_t>() > 0)
    return evaluated->get<uint64_t>();
  const auto timings = doc->find("timings");
  if (timings == doc->end() || !timings->is_object()) return std::nullopt;
  const auto read = timings->find("prompt_n");
  const auto cached = timings->find("cache_n");
  if (read == timings->end() || !read->is_number_unsigned()) return std::nullopt;
  const uint64_t from_cache = cached != timings->end() && cached->is_number_unsigned() ? cached->get<uint64_t>() : 0;
  const uint64_t total = read->get<uint64_t>() + from_cache;
  return total > 0 ? std::optional<uint64_t>(total) : std::nullopt;
}

uint32_t preamble_warm_slot(uint32_t chat_slots) { return chat_slots < 3 ? 0 : 1; }

namespace {

// The lane's own token count of a prompt block (its tokenizer, without the special tokens a
// template adds around it), kept so that later estimates of a message that begins with the block
// count it exactly. A count the lane does not give leaves the estimate to the heuristic.
asio::awaitable<void> measure_prompt_block(const LaneWarmupSetup& setup, std::string_view name,
                                           const std::string& prompt) {
  if (!setup.measured_blocks) co_return;
  const std::string block(text::trim(prompt));
  asio::awaitable<Answer> asking =
      send(setup, lane_post(setup, "/tokenize", json{{"content", block}, {"add_special", false}}, 20s));
  const Answer answer = co_await std::move(asking);
  if (!ok(answer)) co_return;
  const auto parsed = parse_json(answer->body);
  if (!parsed || !parsed->is_object() || !parsed->contains("tokens") || !(*parsed)["tokens"].is_array()) co_return;
  const size_t count = (*parsed)["tokens"].size();
  if (count == 0 || count > UINT32_MAX) co_return;
  setup.measured_blocks->record(block, static_cast<uint32_t>(count));
  log::out(fmt::format("[Sivo] Prefix cache measured: {} is {} tokens", name, count));
}

}  // namespace

asio::awaitable<void> warm_prefix_cache(const LaneWarmupSetup& setup, server::TaskScope& scope) {
  bool healthy = false;
  for (int poll = 0; poll < kPrefixWarmHealthPolls && !healthy; ++poll) {
    asio::awaitable<bool> probing = lane_healthy(setup, 500ms);
    healthy = co_await std::move(probing);
    if (healthy) break;
    asio::awaitable<bool> pausing = scope.sleep(kPrefixWarmPollPause);
    const bool slept = co_await std::move(pausing);
    if (!slept) co_return;
  }
  if (!healthy) {
    log::err(
        fmt::format("[Sivo] Prefix cache warmup skipped: llama-server health not ready on :{}", setup.port));
    co_return;
  }
  while (setup.preamble_settled && !setup.preamble_settled()) {
    asio::awaitable<bool> pausing = scope.sleep(kPrefixWarmPollPause);
    const bool slept = co_await std::move(pausing);
    if (!slept) co_return;
  }
  std::string compact;
  if (setup.chat_system_prompt) {
    asio::awaitable<WarmSystemPrompt> building = setup.chat_system_prompt();
    WarmSystemPrompt built = co_await std::move(building);
    compact = std::move(built.text);
  }
  const std::pair<std::string_view, std::string> prompts[] = {{"compact-chat-system", std::move(compact)},
                                                              {"sse-identity-system", setup.identity_prompt}};
  const uint32_t slots = setup.chat_slots ? setup.chat_slots() : 1;
  const uint32_t slot = preamble_warm_slot(slots);
  for (const auto& [name, prompt] : prompts) {
    if (text::trim(prompt).empty()) continue;
    json body = lanes::engine_chat_body({.messages = json::array({{{"role", "system"}, {"content", prompt}},
                                                                  {{"role", "user"}, {"content", "."}}}),
                                         .stream = false,
                                         .temperature = 0.0,
                                         .max_tokens = 0,
                                         .cache_prompt = true});
    // The warm slot, as the preamble's: the engine would otherwise put the prompt on whichever
    // slot holds the likest text, a conversation's.
    lanes::pin_kv_slot(body, 1, slots);
    // A running turn reads its own prompt; a warm prompt sent between the turn's slot move and its
    // completion would replace what the turn had placed there.
    asio::awaitable<std::optional<lanes::EngineTurn>> taking =
        warm_turn(setup, lanes::engine_claim_of_body(dump_json(body)));
    const std::optional<lanes::EngineTurn> turn = co_await std::move(taking);
    if (!turn) {
      log::out("[Sivo] Prefix cache warmup stopped: a user message is waiting");
      co_return;
    }
    asio::awaitable<Answer> sending =
        send(setup, lane_post(setup, lanes::engine_chat_path(lanes::EngineDialect::openai), body, 20s));
    const Answer answer = co_await std::move(sending);
    slot_left_to_warm_text(setup, slot);
    if (ok(answer)) {
      log::out(fmt::format("[Sivo] Prefix cache warmed: {}", name));
      asio::awaitable<void> measuring = measure_prompt_block(setup, name, prompt);
      co_await std::move(measuring);
      continue;
    }
    const std::string why = answer
                                ? fmt::format("{} warmup returned {}", name, answer->head.status)
                                : fmt::format("{} warmup request failed: {}", name, answer.error().message);
    log::err("[Sivo] Prefix cache warmup failed: " + why);
  }
}

namespace {

// One preamble: the prompt a new conversation's first turn begins with (`system` as the turn's own
// list builder shapes it, up to the user's message as the lane's template renders it), restored
// from its snapshot or prefilled and saved, and offered to new conversations of its kind.
asio::awaitable<void> warm_one_preamble(const LaneWarmupSetup& setup, server::TaskScope& scope,
                                        const WarmPreamble& preamble, uint32_t slots) {
  const std::string_view label = preamble.label;
  const json render = template_render_body(preamble.system);
  asio::awaitable<Answer> rendering = send(setup, lane_post(setup, "/apply-template", render, 20s));
  const Answer rendered = co_await std::move(rendering);
  std::optional<std::string> prefix;
  if (ok(rendered)) prefix = prefix_before_cut(rendered->body);
  if (!prefix) {
    log::out(fmt::format("[Warm] could not render the template{} \xE2\x80\x94 skipping the cold-start snapshot",
                         preamble.kind == lanes::PreambleKind::light ? " of the light preamble" : ""));
    co_return;
  }

  const uint32_t slot = preamble_warm_slot(slots);
  json body = lanes::engine_prefill_body(*prefix);
  providers::apply_thinking_controls(body, false, std::nullopt);
  chat::enable_prompt_cache(body);
  lanes::pin_kv_slot(body, 1, slots);
  const std::string file_name =
      preamble_snapshot_name(setup.active_model ? setup.active_model() : std::nullopt, *prefix);
  log::out(fmt::format("[Warm] {} len={} head={}", preamble.prefix_noun, prefix->size(),
                       text::utf8_prefix_chars(*prefix, kPrefixHeadChars)));

  // The engine empties a slot whose restore fails, and a restore of a file that is not there can
  // only fail: without the snapshot no restore is asked for, so a turn that has just read its
  // prompt into that slot keeps it.
  std::error_code missing;
  const bool on_disk = !setup.kv || fs::is_regular_file(setup.kv->slot_dir() / file_name, missing);
  const lanes::EngineClaim claim = lanes::EngineClaim::of_slot(static_cast<int32_t>(slot));
  const uint64_t expected = prefix->size() / kBytesPerToken;
  const std::string what = std::string(label);

  // A message the person sent goes first; the warm work follows once it is answered, so every
  // later new conversation still starts from the saved prefix. The engine's turn is held from the
  // restore or the prefill to the save: a chat turn placed on the slot in between would be saved
  // as the preamble, and would find the preamble where its own prompt should be.
  for (int attempt = 1;; ++attempt) {
    asio::awaitable<bool> standing = stand_aside_for_user_messages(setup, scope);
    const bool free = co_await std::move(standing);
    if (!free) co_return;
    auto prefill_began = scope.clock().steady_now();
    asio::awaitable<std::optional<lanes::EngineTurn>> taking = warm_turn(setup, claim);
    std::optional<lanes::EngineTurn> turn = co_await std::move(taking);
    bool yielded = !turn;
    if (turn && on_disk) {
      asio::awaitable<Answer> restoring = send(
          setup,
          lane_post(setup, fmt::format("/slots/{}?action=restore", slot), json{{"filename", file_name}}, 120s));
      const Answer answer = co_await std::move(restoring);
      if (ok(answer)) {
        slot_left_to_warm_text(setup, slot);
        if (setup.kv) setup.kv->set_shared_preamble_snapshot(file_name, preamble.kind);
        if (setup.preamble_warm) setup.preamble_warm->store(true);
        log::out(fmt::format("[Warm] restored the cached {} from disk ({}) \xE2\x80\x94{}the first message skips "
                             "the cold prefill",
                             preamble.noun, file_name, std::string(kRestoredLineGap, ' ')));
        co_return;
      }
    }
    std::optional<Prefill> filled;
    if (turn) {
      prefill_began = scope.clock().steady_now();
      asio::awaitable<Prefill> first = prefill(setup, body, 300s, true, true);
      filled = co_await std::move(first);
      yielded = filled->yielded;
    }
    if (yielded) {
      if (attempt >= kWarmPrefillAttempts) {
        log::out(fmt::format("[Warm] yielded the slot to a user message after {}ms, {} times - the snapshot is "
                             "skipped this launch",
                             elapsed_ms(scope, prefill_began), attempt));
        co_return;
      }
      log::out(fmt::format("[Warm] yielded the slot to a user message after {}ms - prefilling again once it is "
                           "answered",
                           elapsed_ms(scope, prefill_began)));
      continue;
    }
    if (!filled->answer) {
      log::out("[Warm] prefill failed: " + filled->answer.error().message);
      co_return;
    }
    if (!ok(filled->answer)) {
      log::out(fmt::format("[Warm] prefill returned {}: {}", filled->answer->head.status,
                           text::utf8_prefix_chars(filled->answer->body, kStatusBodyChars)));
      co_return;
    }
    slot_left_to_warm_text(setup, slot);
    if (setup.preamble_warm) setup.preamble_warm->store(true);
    log::out(fmt::format("[Warm] {} prefilled in {}ms", preamble.prefix_noun, elapsed_ms(scope, prefill_began)));

    const auto save_began = scope.clock().steady_now();
    asio::awaitable<bool> saving =
        save_slot_snapshot(setup, what, slot, file_name, expected, prefilled_tokens(filled->answer->body));
    const bool saved = co_await std::move(saving);
    if (saved) {
      remember_saved_snapshot(setup, preamble, file_name, scope, save_began);
      co_return;
    }
    // Work that does not take the engine's turn (the lane's start-up probe) used the slot.
    log::out("[Warm] slot was taken during the save \xE2\x80\x94 prefilling once more");
    asio::awaitable<Prefill> again = prefill(setup, body, 240s, false, true);
    const Prefill refilled = co_await std::move(again);
    if (!ok(refilled.answer)) co_return;
    const std::string retry = what + " (retry)";
    asio::awaitable<bool> resaving =
        save_slot_snapshot(setup, retry, slot, file_name, expected, prefilled_tokens(refilled.answer->body));
    const bool resaved = co_await std::move(resaving);
    if (resaved) remember_saved_snapshot(setup, preamble, file_name, scope, save_began);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> warm_preamble(const LaneWarmupSetup& setup, server::TaskScope& scope) {
  bool healthy = false;
  for (int wait = 0; wait < kPreambleLaneWaits; ++wait) {
    asio::awaitable<bool> probing = lane_healthy(setup, 2s);
    healthy = co_await std::move(probing);
    if (healthy) break;
    asio::awaitable<bool> pausing = scope.sleep(1s);
    const bool slept = co_await std::move(pausing);
    if (!slept) co_return;
  }
  if (!healthy) co_return;

  WarmSystemPrompt system;
  if (setup.chat_system_prompt) {
    asio::awaitable<WarmSystemPrompt> building = setup.chat_system_prompt();
    system = co_await std::move(building);
  }
  log::out(
      fmt::format("[Warm] composing the chat block: compact={} len={}", system.compact, system.text.size()));
  std::string light;
  if (setup.light_system_prompt) {
    asio::awaitable<std::string> building = setup.light_system_prompt();
    light = co_await std::move(building);
  }

  const uint32_t slots = setup.chat_slots ? setup.chat_slots() : 1;
  // The light persona goes last: the slot then holds the prompt a short first message begins with.
  const WarmPreamble preambles[] = {
      {"base preamble", "preamble", "system prefix", lanes::PreambleKind::full_block, std::move(system.text)},
      {"light preamble", "light preamble", "light prefix", lanes::PreambleKind::light, std::move(light)}};
  for (const WarmPreamble& preamble : preambles) {
    if (text::trim(preamble.system).empty()) continue;
    asio::awaitable<void> warming = warm_one_preamble(setup, scope, preamble, slots);
    co_await std::move(warming);
  }
}

LaneWarmupSetup node_lane_warmup_setup(const std::shared_ptr<server::AppState>& state) {
  LaneWarmupSetup setup;
  server::AppState* app = state.get();
  setup.http = app->http_client.get();
  setup.keys = &app->lanes->api_keys;
  setup.gates = &app->lanes->turn_gates;
  setup.port = app->lanes->ports.main;
  setup.identity_prompt = std::string(chat::completion_persona());
  setup.chat_system_prompt = [app]() -> asio::awaitable<WarmSystemPrompt> {
    // The owner's prompt: the one the device's own chat begins with.
    const RequestContext ctx;
    chat::ChatPromptSeams seams = chat::production_chat_prompt_seams(*app);
    chat::ChatPromptOptions options;
    asio::awaitable<chat::ChatPromptPieces> building =
        chat::build_chat_system_prompt(*app, *app->http_client, &ctx, std::move(seams), std::move(options));
    chat::ChatPromptPieces pieces = co_await std::move(building);
    co_return WarmSystemPrompt{std::move(pieces.block), pieces.compact};
  };
  setup.light_system_prompt = [app]() -> asio::awaitable<std::string> {
    // The owner's light persona: the one a short first message of the device's own chat begins with.
    asio::awaitable<std::string> building = chat::light_system_prompt(app, RequestContext{});
    co_return co_await std::move(building);
  };
  setup.active_model = [app]() -> std::optional<std::string> {
    if (!app->database) return std::nullopt;
    return db::get_setting(*app->database, nullptr, kOwnerAccountId, "active_model");
  };
  const std::shared_ptr<chat::ChatTurnState> turns = chat::chat_state(*app).turns;
  // A turn of either transport is running, or the chat socket's priority deadline lies ahead (only
  // that transport stamps it).
  setup.user_message_waiting = [turns]() {
    // A stream turn stands in the lane's line from its arrival, before it counts as running.
    if (turns->inflight.inflight_count() > 0 || turns->arrival_line->size() > 0) return true;
    const uint64_t until = turns->activity.chat_active_until_ms.load();
    return until > static_cast<uint64_t>(unix_millis(turns->clock().system_now()));
  };
  setup.preamble_settled = [app]() { return app->preamble_warm_finished.load(); };
  setup.chat_slots = [app]() { return chat::plan_chat_slots(*app); };
  setup.kv = chat::chat_state(*app).lane_slots(*app)->kv.get();
  setup.preamble_warm = &app->preamble_warm;
  setup.measured_blocks = &app->context_caches.measured_blocks;
  return setup;
}

asio::awaitable<void> run_prefix_cache_warmup(std::shared_ptr<server::AppState> state,
                                              server::TaskScope& scope) {
  const LaneWarmupSetup setup = node_lane_warmup_setup(state);
  asio::awaitable<void> warming = warm_prefix_cache(setup, scope);
  co_await std::move(warming);
}

asio::awaitable<void> run_preamble_warm(std::shared_ptr<server::AppState> state, server::TaskScope& scope) {
  const LaneWarmupSetup setup = node_lane_warmup_setup(state);
  asio::awaitable<void> warming = warm_preamble(setup, scope);
  co_await std::move(warming);
}

}  // namespace sivo::background
