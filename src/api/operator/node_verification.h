// The verification agent's reach on this node: the run's model call, the tool executor in the
// tester's role (whose profile allows reading and testing only) and, where the caller allows it,
// the file read of the agent's fast path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "server/app_state.h"

namespace sivo::api::operator_routes {

class NodeVerification final : public operator_::VerificationServices {
 public:
  // The file a task names, confined as the caller's rules say.
  using FileRead = std::function<Result<std::string>(const std::string&)>;

  // Tools run with `env`; without `read` no file is read ("not read here").
  NodeVerification(server::AppState& state, std::shared_ptr<operator_::RunContext> run, const Env& env,
                   FileRead read = {});

  // Sets `model` to the operator's model for the run, chosen on the blocking pool (empty when the
  // node has no model selection).
  boost::asio::awaitable<void> choose_model();

  boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json request_body) override;
  boost::asio::awaitable<std::string> run_tool(std::string tool, nlohmann::json args) override;
  Result<std::string> read_file(const std::string& path) override;
  // A refused command is in the audit log, as the bash tool's refusals are.
  boost::asio::awaitable<void> audit_refusal(std::string command, std::string reason) override;

 private:
  server::AppState& state_;
  std::shared_ptr<operator_::OperatorServices> services_;
  std::shared_ptr<operator_::RunContext> run_;
  const Env& env_;
  FileRead read_;
};

}  // namespace sivo::api::operator_routes
