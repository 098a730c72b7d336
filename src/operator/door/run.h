// The run's state and services: what a folder above the operator holds or reads of a run. The
// operator's state kept by the node, the services a run reaches above the operator, a run's
// context, the run's inbox, the work broker that admits a run's heavy work, and the run's memory
// of outcomes and lessons.
#pragma once

#include "operator/model/operator_state.h"
#include "operator/run/learning_store.h"
#include "operator/run/lesson_record.h"
#include "operator/run/operator_inbox.h"
#include "operator/run/operator_services.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/run_context.h"
#include "operator/run/work_broker.h"
