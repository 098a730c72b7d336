// A run of the owner's on a two-account database and the tool executor's services for it: a test
// environment, a manual clock and, unless the fixture asks for none, the node's approval passes.
// `exec` runs one tool call as the run's operator (or the named role) makes it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/env.h"
#include "core/time.h"
#include "db/testing/db_fixtures.h"
#include "operator/run/run_context.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_::testing {

struct ToolRunKit {
  // `request` is the run's request; `with_approvals` false leaves the services without approval
  // passes, as a node that holds every call needing one.
  explicit ToolRunKit(const std::string& request, bool with_approvals = true)
      : services{env, clock, accounts.db.get(), with_approvals ? &approvals : nullptr},
        run(make_run_context(accounts.owner.account_id, request)) {}

  std::string exec(std::string name, nlohmann::json args, std::string role = "operator") {
    ToolExecution e{*run, std::move(role), std::nullopt};
    return execute_operator_tool(services, e, ToolCall{std::move(name), std::move(args)});
  }

  db::testing::TwoAccountDb accounts;
  MapEnv env;
  ManualClock clock;
  ToolApprovals approvals;
  ToolExecutorServices services;
  std::shared_ptr<RunContext> run;
};

}  // namespace sivo::operator_::testing
