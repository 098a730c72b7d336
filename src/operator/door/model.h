// The operator's model calls as the rest of the node makes them: one call through the node's
// operator call, the agent records and their settings, the local model policy and security
// contract a prompt carries, the operator's model choice and lane reload, and the checks of a
// call's context, and the reply readings and text squash the small tool loops share.
#pragma once

#include "operator/model/agent_record.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/local_policy.h"
#include "operator/model/operator_call_checks.h"
#include "operator/model/operator_lane_reload.h"
#include "operator/model/operator_model_select.h"
#include "operator/model/security_contract.h"
#include "operator/model/sub_agent.h"
