// The job door: how a folder above the operator hands it work and follows it. The job records and
// their statuses, the pump that runs queued jobs, cancelling a job or a named session, following
// a job's events, the conversation a run writes into, the result message a finished job leaves,
// the artifacts a job wrote, the finish line a hand-off shows, the enrichment of a task before it
// is queued, and the verification agent's job.
#pragma once

#include "operator/jobs/finish_line.h"
#include "operator/jobs/follow_jobs.h"
#include "operator/jobs/job_artifacts.h"
#include "operator/jobs/job_cancel.h"
#include "operator/jobs/job_pump.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/named_sessions.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/jobs/result_message.h"
#include "operator/jobs/run_conversation.h"
#include "operator/jobs/task_enrichment.h"
#include "operator/jobs/verification_agent.h"
