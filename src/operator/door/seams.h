// The operator's entry and seams as the node's composition root wires them: the entry that starts
// a run (`start_operator_run`), the interfaces of the run's services and ports, the page
// verifier, the builds' browser checks and artifact builds, and the pieces the node's
// implementations of them call (the code pipeline's services, the single file fix, the final
// cargo gate, the requested exports and navigation context, the rich reply and the run summary,
// the auto preview).
#pragma once

#include "operator/builder/artifact_build.h"
#include "operator/builder/node_browser_checks.h"
#include "operator/builder/single_file_fix.h"
#include "operator/code_checks/nav_context.h"
#include "operator/code_checks/requested_exports.h"
#include "operator/entry/code_pipeline_services.h"
#include "operator/entry/operator_run.h"
#include "operator/execute/final_cargo_gate.h"
#include "operator/run/auto_preview.h"
#include "operator/run/model_port.h"
#include "operator/run/page_verifier.h"
#include "operator/run/service_ports.h"
#include "operator/run_gates/rich_reply.h"
#include "operator/run_gates/run_summary.h"
