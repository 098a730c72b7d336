// The events a run draws the operator panel with: todo items and the visible progress plan
// (op_run_plan and op_step_progress), and the closing event (op_panel_done when the run is done,
// op_error otherwise). Events are plain JSON objects, so their members go out in key order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

// {"content": text, "status": status, "activeForm": text while in progress, else null}.
nlohmann::json make_todo_item(std::string_view text, std::string_view status);
// The item's content, else its text, else "Operator step".
std::string todo_item_text(const nlohmann::json& item);

// The starting todo list: "Create or update <name>" for each of the first 20 files (the first in
// progress), one "Produce the remaining <n> file(s)" item past 20; without files, one inspect item
// when the request changes files, else nothing.
std::vector<nlohmann::json> starting_todo_items(const std::vector<std::string>& files,
                                                Tristate changes_files);

// op_run_plan then op_step_progress for the items; nothing for an empty list.
void emit_visible_progress_plan(RunEventSender* sender, const std::vector<nlohmann::json>& items,
                                std::string_view label, std::string_view detail, std::string_view status);

// The default todo list recomputed from the run's progress (which deliverables are written,
// whether checks run, whether the result is verified) and shown as the visible plan, "done" once
// verified. An item never stays ahead of one not completed before it.
std::vector<nlohmann::json> default_todo_progress(const std::vector<nlohmann::json>& items,
                                                  const std::vector<std::string>& deliverables,
                                                  const std::vector<std::string>& written, bool checking,
                                                  bool verified);
void build_default_todo_items(RunEventSender* sender, const std::vector<nlohmann::json>& items,
                              const std::vector<std::string>& deliverables,
                              const std::vector<std::string>& written, bool checking, bool verified,
                              std::string_view headline, std::string_view note);

// The items as the visible plan (emit_visible_progress_plan), then op_step_progress with
// `completed` of them done and the result's summary, changed files and status.
void emit_result_progress(RunEventSender* sender, const std::vector<nlohmann::json>& items, size_t completed,
                          std::string_view label, const OperatorResult& result);

// op_thinking with `label` and the result's summary, changed files and status: the line a route
// that answered on its own closes with.
void emit_outcome_thinking(RunEventSender* sender, std::string_view label, const OperatorResult& result);

// The short label of a direct path's outcome ("direct path finished", "shortcut path: error", ...).
std::string direct_path_outcome_label(const OperatorResult& result);
// A direct path reported as one finished step: op_narration, op_thinking with the outcome, the
// todo list re-marked (files written are completed) as the visible plan, and op_step_progress.
void report_direct_path_outcome(RunEventSender* sender, const std::vector<nlohmann::json>& todo,
                                const OperatorResult& result, std::string_view label);
// How many of the words are exactly "green".
size_t count_green_lights(const std::vector<std::string>& words);

// "done" unless SIVO_OPERATOR_HONEST_DONE is not exactly "0" and the kernel recorded another
// status for the run: then that status.
std::string honest_done_status(const RunContext* run, const Env& env);

// The closing event of an outcome: op_panel_done {finalized, summary, files_changed, status} when
// its status is "done", else op_error {error, summary, files_changed, status}; with the run's final
// report under "final_report" when one is given, and the verifiers' records of its files under
// "evidence" when there are any, and the link to its published page under "preview_url" when there
// is one.
nlohmann::json terminal_event(const OperatorResult& result,
                              std::optional<nlohmann::json> final_report = std::nullopt,
                              const std::vector<nlohmann::json>& evidence = {},
                              const std::optional<std::string>& preview_url = std::nullopt);
// Sends it as the run's closing event, which a full channel still takes.
void emit_terminal_event(RunEventSender* sender, const OperatorResult& result,
                         std::optional<nlohmann::json> final_report = std::nullopt,
                         const std::vector<nlohmann::json>& evidence = {},
                         const std::optional<std::string>& preview_url = std::nullopt);

}  // namespace sivo::operator_
