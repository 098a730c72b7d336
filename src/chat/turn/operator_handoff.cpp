#include "chat/turn/operator_handoff.h"

#include <fmt/format.h>

#include "lanes/lane_runtime_state.h"
#include "operator/jobs/finish_line.h"
#include "operator/jobs/job_cancel.h"
#include "operator/jobs/job_pump.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/jobs/result_message.h"
#include "operator/jobs/run_conversation.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace op = sivo::operator_;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kSource = "chat_socket";

ordered as_ordered(const json& value) { return ordered::parse(value.dump()); }

// A hand-off that ends before its run has closed (the turn stopped or torn down) does not leave
// the live record held: the run is cancelled and closed once, and its flag raised.
struct HandoffClosing {
  server::AppState& state;
  int64_t account_id;
  std::string session;
  int64_t conversation_id;
  bool closed = false;
  ~HandoffClosing() {
    if (closed) return;
    try {
      (void)op::cancel_operator_job(state, account_id, session, conversation_id, true);
    } catch (...) {
      // A destructor must not throw; the record then stays for the next follow-up to settle.
    }
  }
};

}  // namespace

std::string operator_task_of(std::string_view message) {
  if (message.starts_with("/op ")) return std::string(message.substr(4));
  if (message.starts_with("/operator ")) return std::string(message.substr(10));
  return std::string(message);
}

asio::awaitable<std::string> hand_turn_to_operator(server::AppState& state, int64_t account_id,
                                                   int64_t conversation_id, std::string_view message,
                                                   OperatorEventSend send) {
  const std::string task = operator_task_of(message);
  ordered status;
  status["type"] = "response_status";
  status["content"] = "Handing this to Operator.";
  status["operator_dispatch"] = true;
  if (!co_await send(status)) co_return std::string();

  const std::string session = server::auth::uuid_v4();
  op::OperatorRecord record{.job_id = std::nullopt,
                            .session_id = session,
                            .task = task,
                            .status = "running",
                            .outcome = std::nullopt,
                            .conversation_id = conversation_id,
                            .replaceable = false,
                            .account_id = account_id};
  if (std::optional<std::string> holder = op::claim_operator_record(state, record, false)) {
    ordered busy;
    busy["type"] = "op_error";
    busy["error"] = fmt::format(
        "Another Operator task is already running (id {}). Send your message again when it finishes, or "
        "cancel it "
        "first.",
        *holder);
    busy["status"] = "busy";
    co_await send(busy);
    co_return busy["error"].get<std::string>();
  }

  HandoffClosing closing{state, account_id, session, conversation_id};
  const std::string title = op::derive_operator_task_title(task);
  const uint16_t lane = state.lanes ? state.lanes->ports.operator_lane : 0;
  if (conversation_id >= 1) {
    auto record_start = [&] {
      return op::record_observable_run_start(state, conversation_id, task, session, kSource, std::nullopt);
    };
    co_await server::run_blocking_work(state, record_start);
  }
  ordered started;
  started["type"] = "op_run_started";
  started["session_id"] = session;
  started["operator_tab_id"] = "op-tab-default";
  started["access"] = "full";
  started["gpu"] = "auto";
  started["context_mode"] = "auto";
  started["llama_port"] = lane;
  started["title"] = title;
  started["full_task"] = task;
  started["device_id"] = state.device_id;
  if (!co_await send(started)) co_return std::string();
  ordered panel;
  panel["type"] = "action";
  panel["action"] = ordered{{"type", "context_panel"},
                            {"title", "Operator \u2014 live"},
                            {"meta", title},
                            {"live_operator", ordered{{"session_id", session}, {"title", title}}}};
  co_await send(panel);

  op::ObservedRun run{
      .account_id = account_id,
      .task = task,
      .session_id = session,
      .conversation_id = conversation_id,
      .job_id = std::nullopt,
      .model = std::nullopt,
      .project_dir = std::nullopt,
      .time_limit = std::chrono::seconds(0),
      .cancel = std::make_shared<CancelToken>(),
      .relay = [send](const json& event) -> asio::awaitable<void> { co_await send(as_ordered(event)); }};
  op::ObservedOutcome observed = co_await op::run_observed_operator(state, run);
  const op::OperatorResult result = observed.result;
  const bool cancelled =
      op::operator_jobs(state).live.read([&](const std::optional<op::OperatorRecord>& slot) {
        return slot && slot->session_id == session && slot->status == "cancelled";
      });
  std::string summary;
  if (!cancelled && state.database) {
    auto report = [&] { return op::job_final_report(state, result); };
    const std::optional<json> final_report = co_await server::run_blocking_work(state, report);
    auto composing = op::compose_operator_finish_line(op::node_finish_line_ask(state),
                                                      op::promote_verified_code_task(result), {}, task);
    std::string line = co_await std::move(composing);
    auto close = [&] {
      return op::emit_operator_result(*state.database, conversation_id, session, result, kSource,
                                      std::nullopt, final_report, line);
    };
    const std::optional<json> finished = co_await server::run_blocking_work(state, close);
    if (finished) {
      summary = finished->value("summary", "");
      co_await send(as_ordered(*finished));
    }
  }
  op::operator_jobs(state).live.write([&](std::optional<op::OperatorRecord>& slot) {
    if (!slot || slot->session_id != session) return;
    slot->status = op::terminal_status_or_error(result.status);
    slot->outcome = result;
  });
  closing.closed = true;
  op::kick_operator_job_pump(state);
  co_return summary;
}

}  // namespace sivo::chat
