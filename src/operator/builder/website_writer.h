// The single-file website: the landing-page starter rendered for a request, with no model, written
// to its path and put through the exit gate that model-built pages pass.
// It is the light path a run takes when its own work left the one page it was asked for missing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/artifact_build.h"
#include "operator/builder/web_repair.h"

namespace sivo::operator_ {
struct OperatorRuns;
}

namespace sivo::operator_::builder {

struct WebsiteWriteOutcome {
  bool ok = false;
  std::string text;  // ok: the success text; otherwise the failure
  // The gate passed with every check it needed judged (a browser that could not run passes the
  // page unjudged).
  bool checked = false;
};

// What the writer needs of the node beyond the exit gate's ports: the run's panel, shown the write
// as a file change (none: not shown).
struct WebsiteWriterPorts {
  WebRepairPorts& gate;
  RunEventSender* events = nullptr;
};

// A file a page writer puts in place, and its text.
struct PageFile {
  std::filesystem::path path;
  std::string text;
};

// Writes `files` in turn: files that are there are replaced only once their undo snapshot (one for
// all of them) is saved, each file's missing folders are made first, each write is shown on the
// run's panel, and `written` gets each path once. The failure's text, or none. `log_label` names
// the writer in the snapshot's log line.
boost::asio::awaitable<std::optional<std::string>> write_page_files(WebsiteWriterPorts& ports,
                                                                    std::vector<PageFile> files,
                                                                    std::vector<std::string>& written,
                                                                    std::string log_label);

// Renders the landing-page starter for `request`, writes it at `target` (its missing folders first, any file
// there replaced), adds the path to `written` once, and runs the exit gate on it with `gate_request` (its
// path and goal filled here). A gate failure is the writer's failure with the gate's text; the page stays on
// disk and in `written`.
boost::asio::awaitable<WebsiteWriteOutcome> write_single_file_website(WebsiteWriterPorts& ports,
                                                                      std::string request,
                                                                      std::filesystem::path target,
                                                                      std::vector<std::string>& written,
                                                                      ExitGateRequest gate_request);

// A page writer of the run: the exit gate's page ports over the browser checks given (the run's
// model call for the gate's repairs, the undo on the node's port) and the run's panel.
struct RunPageWriter {
  std::unique_ptr<WebRepairPorts> gate;
  RunEventSender* events = nullptr;
  WebsiteWriterPorts ports() { return WebsiteWriterPorts{.gate = *gate, .events = events}; }
};

// None when there is no run or no render check among `checks`. The undo snapshot is that of the
// node the services table reaches.
std::optional<RunPageWriter> run_page_writer(const std::shared_ptr<OperatorServices>& services,
                                             SharedBrowserChecks checks,
                                             const std::shared_ptr<RunContext>& run, const std::string& task,
                                             uint16_t server_port);

// Pages the exit gate `check` passed are evidence of the run's own, which outlasts a worktree the
// pages were written in.
void keep_checked_page_evidence(OperatorRuns& runs, const RunContext& run, std::string_view check,
                                const WebsiteWriteOutcome& wrote);

// The node's single-file website writer: the exit gate over the browser checks given here, the
// run's model call (for the gate's repairs) and its panel; a page the gate passed is kept in the
// node's run records.
boost::asio::awaitable<WebsiteOutcome> write_node_website(std::shared_ptr<OperatorServices> services,
                                                          SharedBrowserChecks checks, WebsiteRequest request);

}  // namespace sivo::operator_::builder
