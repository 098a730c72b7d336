// The fixed plan a task is split into for the system's agents, chosen by keywords alone (no model
// is asked): clarify, inspect, (delegate), execute, verify, each step naming the operator tool
// that suits it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sivo::api::agents_routes {

// The steps [{id, title, tool}] for a task (already trimmed). The keyword tests are substring
// tests on the task with its ASCII letters lower-cased: "browser"/"website" inspect with
// `browser_open` (else `read_file`); "research"/"parallel"/"agent" add the delegation step (id 99)
// before the main one; "code"/"app" execute with `open_editor` (else `bash`).
nlohmann::json decompose_task_plan(std::string_view task);

}  // namespace sivo::api::agents_routes
