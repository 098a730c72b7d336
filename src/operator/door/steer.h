// The steer queue behind the job door: what a chat hand-off tells a run that is already going.
// The queue a conversation's later texts wait in, the texts a queued hand-off is written as, the
// context mode the chat dispatched the work with, and the agent context a hand-off carries.
#pragma once

#include "operator/builder/steer_queue_store.h"
#include "operator/kernel/chat_context_mode.h"
#include "operator/model/operator_agent_context.h"
#include "operator/run/queue_text.h"
