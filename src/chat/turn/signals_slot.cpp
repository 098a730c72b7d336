#include "chat/turn/signals_slot.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/state/turn_clock.h"
#include "core/log.h"
#include "core/time.h"
#include "db/stores/messages.h"
#include "operator/door/run.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace asio = boost::asio;

// The running read: it runs on a strand of its own so that the cancel can be delivered between
// its steps, and hands its one result through a channel that the turn awaits from any thread.
struct SignalsTask {
  explicit SignalsTask(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), result(strand, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::experimental::concurrent_channel<void(boost::system::error_code, MessageSignals)> result;
  asio::cancellation_signal cancel;  // emitted on the strand only

  void request_cancel(const std::shared_ptr<SignalsTask>& self) {
    asio::post(strand, [self] { self->cancel.emit(asio::cancellation_type::terminal); });
  }
};

namespace {

std::optional<std::string> latest_assistant_reply(db::Database& db, int64_t conversation_id) {
  auto recent = db::recent_messages(db, conversation_id, 4);
  if (!recent) return std::nullopt;
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    if (it->value("role", "") == "assistant" && it->contains("content") && (*it)["content"].is_string())
      return (*it)["content"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> router_helper_bypass_note(server::AppState& state,
                                                                      const RequestContext* context) {
  if (!state.database) co_return std::nullopt;
  db::Database* db = state.database.get();
  db::HelperLedgerCache* ledger = &operator_::operator_state(state).helper_ledger;
  const int64_t now = unix_seconds(state.auth.clock->system_now());
  std::optional<RequestContext> ctx;
  if (context) ctx = *context;
  auto ask = [db, ledger, now, ctx] {
    return ledger->measured_helper_note_fresh(*db, ctx ? &*ctx : nullptr, db::HelperKind::Router,
                                              "chat_turn_read", now);
  };
  asio::awaitable<std::optional<std::string>> asking = server::run_blocking_work(state, std::move(ask));
  std::optional<std::string> note = co_await std::move(asking);
  co_return note;
}

asio::awaitable<MessageSignals> run_spawned_signals_read(server::AppState& state, const ChatTurnState& turns,
                                                         std::string message, int64_t conversation_id,
                                                         std::string abilities_sentence) {
  MessageSignalsRequest request{std::move(message), std::nullopt, std::move(abilities_sentence)};
  if (conversation_id >= 1 && state.database) {
    db::Database& db = *state.database;
    request.previous_reply = co_await server::run_blocking_work(
        state, [&db, conversation_id] { return latest_assistant_reply(db, conversation_id); });
  }
  if (!turns.read_message_signals)
    co_return new_message_signals("the pre-think read is not available", turns.clock().steady_now());
  co_return co_await turns.read_message_signals(std::move(request));
}

SignalsSlot start_message_signals_read(server::AppState& state, const ChatTurnState& turns,
                                       const asio::any_io_executor& executor, std::string message,
                                       int64_t conversation_id, std::string label,
                                       std::string abilities_sentence,
                                       std::function<asio::awaitable<void>()> after) {
  SignalsSlot slot;
  slot.label = std::move(label);
  slot.clock = &turns.clock();
  slot.started = turns.clock().steady_now();
  auto task = std::make_shared<SignalsTask>(executor);
  slot.task = task;
  asio::co_spawn(
      task->strand,
      [&state, &turns, task, message = std::move(message), conversation_id, label = slot.label,
       abilities = std::move(abilities_sentence),
       after = std::move(after)]() mutable -> asio::awaitable<void> {
        MessageSignals signals;
        try {
          std::optional<std::string> bypass = co_await router_helper_bypass_note(state, nullptr);
          if (bypass) {
            const std::string reason = "the router helper is bypassed here: " + *bypass;
            log::out(fmt::format("[Signals] {} turn not read: {}", label, reason));
            signals = new_message_signals(reason, turns.clock().steady_now());
          } else {
            if (after) co_await after();
            signals = co_await run_spawned_signals_read(state, turns, std::move(message), conversation_id,
                                                        std::move(abilities));
          }
        } catch (...) {
          // A failed or cancelled read never fails the turn: the waiter takes the empty record.
          task->result.close();
          co_return;
        }
        task->result.try_send(boost::system::error_code{}, std::move(signals));
      },
      asio::bind_cancellation_slot(task->cancel.slot(), asio::detached));
  return slot;
}

asio::awaitable<MessageSignals> await_message_signals(SignalsSlot& slot) {
  co_return co_await await_message_signals_within(slot, std::nullopt);
}

asio::awaitable<MessageSignals> await_message_signals_within(SignalsSlot& slot,
                                                             std::optional<std::chrono::milliseconds> limit) {
  if (slot.signals) co_return *slot.signals;
  const auto wait_started = slot.clock->steady_now();
  std::shared_ptr<SignalsTask> task = slot.task;
  std::optional<MessageSignals> got;
  bool waited_out = false;
  if (task && !limit) {
    auto [error, signals] = co_await task->result.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!error) got = std::move(signals);
  } else if (task && task->result.try_receive([&got](boost::system::error_code error, MessageSignals signals) {
               if (!error) got = std::move(signals);
             })) {
    // Finished already (or failed): nothing to wait for.
  } else if (task && limit->count() == 0) {
    waited_out = true;
  } else if (task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto receive = task->result.async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(receive) || std::move(expire));
    if (first.index() == 0) {
      auto [error, signals] = std::get<0>(std::move(first));
      if (!error) got = std::move(signals);
    } else {
      waited_out = true;
    }
  }
  // A read past the limit runs on beside the answer: the slot keeps it for the late take, and the
  // turn goes on with the empty record.
  if (!waited_out) slot.task.reset();
  MessageSignals signals =
      got ? std::move(*got)
          : new_message_signals(waited_out ? "the pre-think read took longer than the turn waits for it"
                                           : "the pre-think read did not finish",
                                slot.clock->steady_now());
  const auto now = slot.clock->steady_now();
  log::out(fmt::format("[Signals] {} turn needed the read {}ms in; waited {}ms for it (ran={}{})", slot.label,
                       whole_ms(now - slot.started), whole_ms(now - wait_started), signals.ran,
                       waited_out ? ", went on without it while it runs on" : ""));
  slot.signals = signals;
  co_return signals;
}

bool late_message_signals_pending(const SignalsSlot& slot) { return slot.signals && slot.task != nullptr; }

asio::awaitable<std::optional<MessageSignals>> await_late_message_signals(SignalsSlot& slot) {
  if (!late_message_signals_pending(slot)) co_return std::nullopt;
  const auto wait_started = slot.clock->steady_now();
  std::shared_ptr<SignalsTask> task = std::move(slot.task);
  slot.task.reset();
  auto [error, signals] = co_await task->result.async_receive(asio::as_tuple(asio::use_awaitable));
  const auto now = slot.clock->steady_now();
  log::out(fmt::format("[Signals] {} turn took the read that ran beside its answer {}ms in; waited {}ms for it "
                       "({})",
                       slot.label, whole_ms(now - slot.started), whole_ms(now - wait_started),
                       error ? std::string("it did not finish") : fmt::format("ran={}", signals.ran)));
  if (error) co_return std::nullopt;
  co_return std::move(signals);
}

std::chrono::milliseconds prethink_wait_limit(const Env& env) {
  const std::optional<uint64_t> ms = env::whole_number(env, "SIVO_CHAT_PRETHINK_WAIT_MS");
  if (!ms) return kPrethinkWaitLimit;
  return std::chrono::milliseconds(std::min<uint64_t>(*ms, 120'000));
}

std::chrono::milliseconds intent_wait_limit(const Env& env) {
  const std::optional<uint64_t> ms = env::whole_number(env, "SIVO_CHAT_INTENT_WAIT_MS");
  if (!ms) return kIntentWaitLimit;
  return std::chrono::milliseconds(std::min<uint64_t>(*ms, 120'000));
}

std::chrono::milliseconds readings_wait_limit(const Env& env) {
  const std::optional<uint64_t> ms = env::whole_number(env, "SIVO_CHAT_READINGS_WAIT_MS");
  if (!ms) return kReadingsWaitLimit;
  return std::chrono::milliseconds(std::min<uint64_t>(*ms, 120'000));
}

void end_signals_slot(SignalsSlot& slot) {
  if (!slot.task) return;
  std::shared_ptr<SignalsTask> task = std::move(slot.task);
  slot.task.reset();
  // A read whose result waits untaken has finished: only a running one is cancelled.
  if (task->result.ready()) return;
  log::out(fmt::format("[Signals] {} turn read cancelled with its turn", slot.label));
  task->request_cancel(task);
}

SignalsSlot::~SignalsSlot() { end_signals_slot(*this); }

}  // namespace sivo::chat
