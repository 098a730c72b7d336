#include "api/operator/node_verification.h"

#include "core/text.h"
#include "core/workspace_roots.h"
#include "core/time.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {

namespace op = sivo::operator_;
using boost::asio::awaitable;
using nlohmann::json;

NodeVerification::NodeVerification(server::AppState& state, std::shared_ptr<op::RunContext> run,
                                   const Env& env, FileRead read)
    : state_(state),
      services_(op::operator_services(state)),
      run_(std::move(run)),
      env_(env),
      read_(std::move(read)) {
  home = home_folder(env_).string();
}

awaitable<void> NodeVerification::choose_model() {
  auto choose = [this]() -> std::string {
    return services_->models
               ? std::string(text::trim(services_->models->select_model(services_->node, *run_)))
               : "";
  };
  model = co_await server::run_blocking_work(state_, choose);
}

awaitable<Result<json>> NodeVerification::call_model(json request_body) {
  if (!services_->calls) co_return fail("no model call is installed");
  auto calling = services_->calls->call_model(run_, std::move(request_body));
  Result<json> reply = co_await std::move(calling);
  co_return reply;
}

awaitable<std::string> NodeVerification::run_tool(std::string tool, json args) {
  op::ToolCall call{std::move(tool), std::move(args)};
  auto running =
      op::await_operator_tool_call(state_, env_, SystemClock::instance(), run_, std::move(call), "tester");
  std::string output = co_await std::move(running);
  co_return output;
}

Result<std::string> NodeVerification::read_file(const std::string& path) {
  if (!read_) return fail("not read here");
  return read_(path);
}

awaitable<void> NodeVerification::audit_refusal(std::string command, std::string reason) {
  if (!state_.database) co_return;
  db::Database& database = *state_.database;
  co_await server::run_blocking_work(state_, [this, &database, &command, &reason] {
    server::auth::write_shell_refusal_audit(database, command, reason, unix_seconds(state_.auth.clock->system_now()));
  });
}

}  // namespace sivo::api::operator_routes
