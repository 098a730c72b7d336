// The operator's tools as the rest of the node reaches them: the one tool executor and the
// services it runs with, the consent gate, the MCP servers, the undo store, the studio drive, and
// the app control bus and its tools.
#pragma once

#include "operator/model/app_tool_services.h"
#include "operator/tools/app_control_bus.h"
#include "operator/tools/app_control_tools.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/mcp_tools.h"
#include "operator/tools/studio_drive_tool.h"
#include "operator/tools/tool_executor.h"
#include "operator/tools/undo_store.h"
