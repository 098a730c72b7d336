// One named file of a known kind (a Markdown note, a stylesheet, a JSON or YAML file, an HTML page)
// written straight from the request with plain model calls and no tool loop. The model is asked
// for the complete contents of exactly that file; the reply is checked (not empty, no tool-call
// text, strict JSON for a JSON file, a page or an SVG not cut off) before anything is written; an
// existing file is held to the shrink and syntax guards and never replaced without its undo
// snapshot; the write goes through the run's own write_file tool and is read back. A page is then
// opened in the browser and passes the exit gate before it counts. At most three model calls; each
// failed check is the next attempt's retry note.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/builder/web_repair.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::builder {

// The extension of a target: the text after the last "." of its file name, lower-cased (the whole
// file name when it has no dot).
std::string single_file_extension(std::string_view target);
// What the model is told the file is ("a Markdown document", "a stylesheet", ...; "a text file"
// for an extension it does not know). A page's text also carries the page rules.
std::string_view single_file_kind_text(std::string_view extension);

// The model request of one attempt (1 to 3): the file's kind, the project instructions of its
// folder (none when blank) and, from the second attempt on, the last failure to correct.
nlohmann::json single_file_direct_body(std::string_view model, std::string_view request,
                                       std::string_view target, std::string_view project_instructions,
                                       int attempt, std::string_view last_failure);

// The file's text from the model's reply: the content of a write_file (or edit_file) call the
// reply makes, else the body of its first fenced block (for a Markdown target only when the fence
// wraps the whole reply: its own fences are content), else what follows a leading "file:",
// "filename:" or "path:" line naming the target; else the reply text itself.
std::string single_file_from_reply(std::string_view reply_text, const nlohmann::json& reply,
                                   std::string_view target);

// Why a candidate may not be written; nothing when it may.
std::optional<std::string> single_file_refusal(std::string_view content, std::string_view extension);

// What the writer works through: the run's model call, the project instructions of a folder, the
// undo snapshot of one path (its line; none when nothing was said), the write (the write road's
// result text), the render check of a page, the exit gate and the panel.
class SingleFileDirectPorts {
 public:
  explicit SingleFileDirectPorts(std::string model_name) : model(std::move(model_name)) {}
  virtual ~SingleFileDirectPorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> project_instructions(
      std::filesystem::path folder) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) = 0;
  virtual boost::asio::awaitable<std::string> write(std::string path, std::string content) = 0;
  virtual boost::asio::awaitable<CheckResult> render(std::filesystem::path page, bool expect_canvas) = 0;
  virtual boost::asio::awaitable<ExitGateOutcome> exit_gate(ExitGateRequest request) = 0;
  // One panel event; the file change of a write. The plain ones go nowhere.
  virtual void emit(nlohmann::json event);
  virtual void file_change(const std::string& path, std::string_view content);
  std::string model;
};

struct SingleFileDirectJob {
  std::string request;
  std::string target;  // absolute
  // What the run's request read says: a real-time 3D page (the page must show its live canvas)
  // and a real-time 3D game (the exit gate plays it).
  bool real_time_3d = false;
  bool real_time_3d_game = false;
};

struct SingleFileDirectOutcome {
  bool ok = false;
  std::string text;  // the success text, else the failure
};

// Writes the target as the request asks; the path is added to `written` once it is on disk.
boost::asio::awaitable<SingleFileDirectOutcome> create_single_file_direct(SingleFileDirectPorts& ports,
                                                                          SingleFileDirectJob job,
                                                                          std::vector<std::string>& written);

// The node's writer for a run: the run's model and write_file tool, the node's undo snapshot, the
// project's instruction files, and for a page the browser checks and exit gate the node installed.
struct SingleFileDirectRequest {
  std::shared_ptr<RunContext> run;
  std::string task;
  std::string target;
  std::string model;
  uint16_t server_port = 0;
};
struct SingleFileDirectDone {
  SingleFileDirectOutcome outcome;
  std::vector<std::string> written;
};
// On the node the services table reaches (its model and tool doors, undo snapshot and page checks).
boost::asio::awaitable<SingleFileDirectDone> write_text_file_directly(
    std::shared_ptr<OperatorServices> services, SingleFileDirectRequest request);

}  // namespace sivo::operator_::builder
