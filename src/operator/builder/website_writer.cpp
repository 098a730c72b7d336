#include "operator/builder/website_writer.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/landing_page_template.h"
#include "operator/builder/node_web_repair_ports.h"
#include "operator/builder/page_io.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/kernel/file_change.h"
#include "operator/tools/edit_text.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

boost::asio::awaitable<std::optional<std::string>> write_page_files(WebsiteWriterPorts& ports,
                                                                    std::vector<PageFile> files,
                                                                    std::vector<std::string>& written,
                                                                    std::string log_label) {
  // What each file replaces, for the panel: only a file has a text (a folder in its place fails
  // the write below).
  std::vector<std::optional<std::string>> before;
  std::vector<std::string> replaced;
  for (const PageFile& file : files) {
    before.emplace_back();
    if (std::error_code ec; fs::is_regular_file(file.path, ec)) {
      std::ifstream old(file.path, std::ios::binary);
      before.back() = old ? std::string(std::istreambuf_iterator<char>(old), {}) : std::string();
      replaced.push_back(file.path.string());
      // A page there that is not blank is not replaced by a much shorter text or one that breaks
      // its syntax.
      if (const std::string& old_text = *before.back(); !text::trim(old_text).empty()) {
        std::optional<std::string> refused =
            refuse_shrinking_rewrite(file.path.string(), old_text.size(), file.text.size());
        if (!refused) refused = check_edit_syntax_regression(file.path.string(), old_text, file.text);
        if (refused) co_return *refused;
      }
    }
  }
  if (!replaced.empty()) {
    std::optional<std::string> saved = "Undo snapshot warning: no undo snapshot service for " + replaced.front();
    if (ports.gate.has_take_undo_snapshot()) {
      boost::asio::awaitable<std::optional<std::string>> saving = ports.gate.take_undo_snapshot(replaced);
      saved = co_await std::move(saving);
    }
    if (saved) log::out("[Operator] " + log_label + ": " + *saved);
    if (saved && is_undo_snapshot_warning(*saved, true)) co_return *saved;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const PageFile& file = files[i];
    const std::string shown = file.path.string();
    if (file.path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(file.path.parent_path(), ec);
      if (ec) co_return "Failed creating parent directory for " + shown + ": " + ec.message();
    }
    {
      errno = 0;
      std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
      const int open_error = out ? 0 : errno;
      out << file.text;
      out.close();
      if (!out)
        co_return "Failed writing " + shown + ": " +
            (open_error != 0 ? std::system_category().message(open_error) : std::string("the write did not complete"));
    }
    kernel::emit_file_change_event(ports.events, shown, before[i].value_or(""), file.text);
    if (std::ranges::find(written, shown) == written.end()) written.push_back(shown);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<WebsiteWriteOutcome> write_single_file_website(WebsiteWriterPorts& ports,
                                                                      std::string request, fs::path target,
                                                                      std::vector<std::string>& written,
                                                                      ExitGateRequest gate_request) {
  const std::string page = render_landing_page_template(request);
  const std::string shown = target.string();
  std::vector<PageFile> files{PageFile{target, page}};
  auto writing = write_page_files(ports, std::move(files), written, "single-file website");
  std::optional<std::string> failure = co_await std::move(writing);
  if (failure) co_return WebsiteWriteOutcome{.ok = false, .text = std::move(*failure)};

  gate_request.goal = request;
  gate_request.path = target;
  const ExitGateOutcome gate = co_await run_artifact_exit_gate(ports.gate, std::move(gate_request));
  if (!gate.passed) co_return WebsiteWriteOutcome{.ok = false, .text = gate.text};
  co_return WebsiteWriteOutcome{
      .ok = true,
      .text = fmt::format("Created a complete single-file website at {} ({} bytes).", shown, page.size()),
      .checked = !gate.unjudged};
}

std::optional<RunPageWriter> run_page_writer(const std::shared_ptr<OperatorServices>& services,
                                             SharedBrowserChecks checks,
                                             const std::shared_ptr<RunContext>& run, const std::string& task,
                                             uint16_t server_port) {
  if (!run || !checks->has(WebCheck::render)) return std::nullopt;
  return RunPageWriter{
      .gate = run_page_ports(services, checks, run, task, PageRepairOffer{.undo_server_port = server_port}),
      .events = run->events.get()};
}

void keep_checked_page_evidence(OperatorRuns& runs, const RunContext& run, std::string_view check,
                                const WebsiteWriteOutcome& wrote) {
  if (!wrote.ok || !wrote.checked) return;
  refresh_artifact_handle(runs.evidence, run.run_id, CheckPassedHandle{std::string(check), wrote.text},
                          current_run_notes_path(runs, run));
}

boost::asio::awaitable<WebsiteOutcome> write_node_website(std::shared_ptr<OperatorServices> services,
                                                          SharedBrowserChecks checks,
                                                          WebsiteRequest request) {
  const std::shared_ptr<RunContext> run = request.run;
  std::optional<RunPageWriter> writer =
      run_page_writer(services, checks, run, request.task, request.server_port);
  if (!writer) co_return WebsiteOutcome{.ok = false, .text = "the page checks are not installed"};
  WebsiteWriterPorts ports = writer->ports();
  std::vector<std::string> written;
  ExitGateRequest gate{.model = request.model, .touched_files = &written};
  WebsiteWriteOutcome wrote =
      co_await write_single_file_website(ports, request.task, request.target, written, std::move(gate));
  keep_checked_page_evidence(*services->node.runs, *run, "single-file website exit gate", wrote);
  co_return WebsiteOutcome{.ok = wrote.ok, .text = std::move(wrote.text), .written = std::move(written)};
}

}  // namespace sivo::operator_::builder
