#include "operator/builder/single_file_direct.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/text.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/node_web_repair_ports.h"
#include "operator/builder/guarded_write.h"
#include "operator/builder/run_writer_ports.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/kernel/file_change.h"
#include "operator/kernel/transcript.h"
#include "operator/pipeline_steps/project_context.h"
#include "operator/run/dispatch.h"
#include "operator/run/run_doors.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "operator/tools/edit_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kAttempts = 3;

constexpr std::string_view kNoModel =
    "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
    "dashboard.html?tab=agents to choose a healthy model.";

constexpr std::string_view kPageKind =
    "a COMPLETE, self-contained HTML page - all CSS in a <style> tag and all behavior in vanilla "
    "JavaScript in a <script> tag, NO external libraries or CDNs. Use the EXACT element ids the task "
    "names. Attach the event listeners (e.g. add a click listener to EACH interactive element). To get a "
    "NUMBER out of an id like 'c3' or 'cell-2', parse the digits - parseInt(id.replace(/[^0-9]/g,'')) - "
    "because parseInt('c3') is NaN and silently breaks the logic. Make sure clicking actually updates the "
    "DOM the task describes. Make it clean and functional";

struct KindRow {
  std::initializer_list<std::string_view> extensions;
  std::string_view kind;
};

const KindRow kKinds[] = {
    {{"html", "htm"}, kPageKind},
    {{"md", "mdx", "markdown", "rst"}, "a Markdown document"},
    {{"js", "mjs", "cjs", "jsx"}, "a JavaScript source file"},
    {{"ts", "tsx", "mts", "cts"}, "a TypeScript source file"},
    {{"css", "scss", "sass", "less"}, "a stylesheet"},
    {{"json", "json5"}, "a JSON file"},
    {{"yaml", "yml"}, "a YAML file"},
    {{"toml", "ini", "cfg", "conf"}, "a config file"},
    {{"svg"}, "an SVG image"},
    {{"xml"}, "an XML file"},
    {{"csv", "tsv"}, "a delimited data file"},
    {{"sql"}, "a SQL script"},
    {{"sh", "bash"}, "a shell script"},
};

std::string file_name_of(std::string_view target) {
  const size_t cut = target.rfind('/');
  return std::string(cut == std::string_view::npos ? target : target.substr(cut + 1));
}

bool is_page(std::string_view extension) { return extension == "html" || extension == "htm"; }

// The body of the first fenced block ("```lang" to the next "```"), when the text has one.
std::optional<std::string> fenced_body(std::string_view text) {
  const size_t open = text.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t line_end = text.find('\n', open);
  if (line_end == std::string_view::npos) return std::nullopt;
  const size_t close = text.find("```", line_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(line_end + 1, close - line_end - 1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  return std::string(body);
}

void thinking(SingleFileDirectPorts& ports, std::string label) {
  ports.emit({{"type", "op_thinking"}, {"label", std::move(label)}});
}

}  // namespace

void SingleFileDirectPorts::emit(json) {}
void SingleFileDirectPorts::file_change(const std::string&, std::string_view) {}

std::string single_file_extension(std::string_view target) {
  const std::string name = file_name_of(target);
  const size_t dot = name.rfind('.');
  return text::ascii_lower(dot == std::string::npos ? name : name.substr(dot + 1));
}

std::string_view single_file_kind_text(std::string_view extension) {
  for (const KindRow& row : kKinds)
    if (std::ranges::find(row.extensions, extension) != row.extensions.end()) return row.kind;
  return "a text file";
}

json single_file_direct_body(std::string_view model, std::string_view request, std::string_view target,
                             std::string_view project_instructions, int attempt, std::string_view last_failure) {
  const std::string extension = single_file_extension(target);
  const std::string project =
      text::trim(project_instructions).empty()
          ? std::string()
          : fmt::format("\n\nProject instructions for this file's workspace:\n{}\nApply these project "
                        "instructions when they match the task. If they specify exact content for this file, "
                        "return that exact content and nothing else.",
                        project_instructions);
  const std::string system = fmt::format(
      "You write exactly one complete file: {}. Return ONLY the exact, complete contents of the file - no "
      "markdown code fences, no commentary, no tool calls, and do NOT repeat the filename. Produce the real, "
      "finished content the task describes (not a placeholder or TODO).{}",
      single_file_kind_text(extension), project);
  std::string user = fmt::format("{}\n\nWrite ONLY the file {}. Return only its complete contents.", request,
                                 file_name_of(target));
  if (attempt > 1 && !last_failure.empty())
    user += fmt::format("\n\nThe previous attempt was invalid:\n{}\n\nReturn a corrected complete file.",
                        last_failure);
  const bool long_kind = is_page(extension) || extension == "svg" || extension == "xml";
  return run_gates::tool_free_request(model, system, user, attempt <= 1 ? 0.2 : 0.3, long_kind ? 4096 : 2048);
}

std::string single_file_from_reply(std::string_view reply_text, const json& reply, std::string_view target) {
  for (const kernel::ReplyToolCall& call : kernel::extract_reply_tool_calls(reply)) {
    if (call.name != "write_file" && call.name != "edit_file") continue;
    if (call.arguments.is_object() && call.arguments.contains("content") && call.arguments["content"].is_string())
      return call.arguments["content"].get<std::string>();
  }
  const std::string_view trimmed = text::trim(reply_text);
  // In a Markdown document fenced blocks are content: only a reply wrapped whole in one is unwrapped.
  const std::string extension = single_file_extension(target);
  const bool markdown = extension == "md" || extension == "mdx" || extension == "markdown" || extension == "rst";
  if (!markdown || (trimmed.starts_with("```") && trimmed.ends_with("```")))
    if (std::optional<std::string> fenced = fenced_body(trimmed)) return *fenced;
  // A first line that names the file ("File: notes.md") is a label, not content; a first line that
  // merely begins with such a word (a YAML "path: /srv") is kept.
  const size_t line_end = trimmed.find('\n');
  if (line_end != std::string_view::npos) {
    const std::string_view first = trimmed.substr(0, line_end);
    for (std::string_view hint : {"file:", "filename:", "path:"}) {
      if (!text::ascii_lower(first).starts_with(hint)) continue;
      std::string_view named = text::trim(first.substr(hint.size()));
      while (!named.empty() && std::string_view("`*\"'").find(named.front()) != std::string_view::npos)
        named.remove_prefix(1);
      while (!named.empty() && std::string_view("`*\"'").find(named.back()) != std::string_view::npos)
        named.remove_suffix(1);
      if (named == target || named == file_name_of(target)) return std::string(trimmed.substr(line_end + 1));
    }
  }
  return std::string(reply_text);
}

std::optional<std::string> single_file_refusal(std::string_view content, std::string_view extension) {
  const std::string_view trimmed = text::trim(content);
  if (trimmed.size() <= 1) return "model returned empty content";
  if (content.find("<tool_call>") != std::string_view::npos)
    return "model returned tool-call text instead of file content";
  if ((extension == "json" || extension == "json5") && !parse_json(trimmed)) return "the JSON did not parse";
  const std::string lower = text::ascii_lower(content);
  if (is_page(extension) &&
      (lower.find("</html>") == std::string::npos ||
       (lower.find("<script") != std::string::npos && lower.find("</script>") == std::string::npos)))
    return "the HTML was cut off before its closing </html>/</script> (truncated) - return the COMPLETE page";
  if (extension == "svg" && lower.find("</svg>") == std::string::npos)
    return "the SVG was cut off before </svg> (truncated)";
  return std::nullopt;
}

boost::asio::awaitable<SingleFileDirectOutcome> create_single_file_direct(SingleFileDirectPorts& ports,
                                                                          SingleFileDirectJob job,
                                                                          std::vector<std::string>& written) {
  auto failed = [](std::string text) { return SingleFileDirectOutcome{.ok = false, .text = std::move(text)}; };
  if (text::trim(ports.model).empty()) co_return failed(std::string(kNoModel));
  const std::string& target = job.target;
  const fs::path path(target);
  const std::string name = file_name_of(target);
  const std::string extension = single_file_extension(target);
  thinking(ports, fmt::format("Fast path: writing {} directly (no tool loop)", name));
  std::string instructions;
  if (path.has_parent_path()) {
    std::optional<std::string> block = co_await ports.project_instructions(path.parent_path());
    instructions = block.value_or("");
  }
  std::string last_failure;
  std::optional<size_t> page_bytes;  // a page on disk whose render check is settled
  for (int attempt = 1; attempt <= kAttempts && !page_bytes; ++attempt) {
    Result<json> reply = co_await ports.call_model(
        single_file_direct_body(ports.model, job.request, target, instructions, attempt, last_failure));
    if (!reply) co_return failed("single-file create synthesis model call failed: " + reply.error().message);
    std::string content = single_file_from_reply(model_reply_text(*reply), *reply, target);
    if (std::optional<std::string> refused = single_file_refusal(content, extension)) {
      last_failure = *refused;
      continue;
    }
    if (!content.ends_with('\n')) content += '\n';
    const auto announce = [&] { ports.file_change(target, content); };
    auto writing = guarded_file_write(ports, target, content, announce);
    const GuardedWrite wrote = co_await std::move(writing);
    if (wrote.end == GuardedWriteEnd::failed) co_return failed(wrote.text);
    if (wrote.end != GuardedWriteEnd::written) {
      last_failure = wrote.text;
      continue;
    }
    if (std::ranges::find(written, target) == written.end()) written.push_back(target);
    if (!is_page(extension)) {
      thinking(ports, fmt::format("\u2713 wrote {} ({} bytes)", name, content.size()));
      co_return SingleFileDirectOutcome{.ok = true,
                                        .text = fmt::format("Created {} ({} bytes).", name, content.size())};
    }
    thinking(ports, "Opening it in a browser to verify it renders...");
    const CheckResult rendered = co_await ports.render(path, job.real_time_3d);
    if (rendered.passed()) {
      thinking(ports, "\u2713 verified in a browser - renders cleanly");
      page_bytes = content.size();
      break;
    }
    if (rendered.not_judged()) {
      // No browser could judge the page: asking the model again has nothing to correct, and the
      // exit gate says the check could not run.
      thinking(ports, "\u26a0 render check could not run: " + rendered.detail);
      page_bytes = content.size();
      break;
    }
    const std::string& problem = rendered.detail;
    if (attempt < kAttempts) {
      last_failure = fmt::format(
          "the page did not render correctly when opened in a browser: {}. Return a corrected, COMPLETE page "
          "that runs with no JavaScript errors{}.",
          problem, job.real_time_3d ? " and shows the live 3D/canvas" : "");
      thinking(ports, "\u26a0 render check failed (" + problem + ") - fixing...");
      continue;
    }
    if (job.real_time_3d)
      co_return failed("model could not produce a working 3D page after 3 tries: " + problem);
    thinking(ports, "\u26a0 render still imperfect: " + problem);
    page_bytes = content.size();
  }
  if (!page_bytes)
    co_return failed(last_failure.empty() ? std::string("single-file create synthesis did not produce a usable file")
                                          : last_failure);
  ExitGateRequest gate{.goal = job.request,
                       .path = path,
                       .model = ports.model,
                       .expect_canvas = job.real_time_3d,
                       .is_game = job.real_time_3d_game,
                       .touched_files = &written};
  const ExitGateOutcome passed = co_await ports.exit_gate(std::move(gate));
  if (!passed.passed) co_return failed(passed.text);
  // The gate's repairs may have rewritten the page: the size told is the page that ships.
  const size_t bytes =
      read_whole_file(path).transform([](const std::string& t) { return t.size(); }).value_or(*page_bytes);
  thinking(ports, fmt::format("\u2713 wrote {} ({} bytes)", name, bytes));
  co_return SingleFileDirectOutcome{.ok = true, .text = fmt::format("Created {} ({} bytes).", name, bytes)};
}

namespace {

// The node behind the writer: the run's own model and tool doors, the snapshot through the node's
// undo route as the run's account, the page checks over the browser checks the node installed.
class NodeSingleFilePorts final : public RunWriterPorts<SingleFileDirectPorts> {
 public:
  NodeSingleFilePorts(std::shared_ptr<OperatorServices> services, const SingleFileDirectRequest& request)
      : RunWriterPorts(std::move(services), request.run, request.model, request.server_port),
        task_(request.task) {
    page_ports_ = run_page_ports(services_, installed_browser_checks(*services_), run_, request.task,
                                 PageRepairOffer{.undo_server_port = request.server_port});
  }
  boost::asio::awaitable<std::optional<std::string>> project_instructions(fs::path folder) override {
    auto reading = [folder = std::move(folder), task = task_] {
      return pipeline_steps::load_project_context_files(folder, task);
    };
    auto loading = run_blocking_work(services_->node, std::move(reading));
    std::optional<std::string> block = co_await std::move(loading);
    co_return block;
  }
  boost::asio::awaitable<CheckResult> render(fs::path page, bool expect_canvas) override {
    auto checking = page_ports_->render(std::move(page), expect_canvas, false);
    CheckResult verdict = co_await std::move(checking);
    co_return verdict;
  }
  boost::asio::awaitable<ExitGateOutcome> exit_gate(ExitGateRequest request) override {
    // The completion checks judge the page against what the run recorded of its request.
    request.completion = run_completion_facts(*services_->node.runs, *run_, task_);
    auto gating = run_artifact_exit_gate(*page_ports_, std::move(request));
    ExitGateOutcome outcome = co_await std::move(gating);
    co_return outcome;
  }
  void file_change(const std::string& path, std::string_view content) override {
    kernel::emit_file_change_event(run_->events.get(), path, "", content);
  }

 private:
  std::string task_;
  std::unique_ptr<WebRepairPorts> page_ports_;
};

}  // namespace

boost::asio::awaitable<SingleFileDirectDone> write_text_file_directly(
    std::shared_ptr<OperatorServices> services, SingleFileDirectRequest request) {
  SingleFileDirectDone done;
  if (!request.run) {
    done.outcome = {.ok = false, .text = "the direct single-file write needs a run"};
    co_return done;
  }
  const RequestRead read = request.run->request_read();
  NodeSingleFilePorts ports(std::move(services), request);
  SingleFileDirectJob job{.request = request.task,
                          .target = request.target,
                          .real_time_3d = read.real_time_3d == Tristate::yes,
                          .real_time_3d_game = wants_real_time_3d_game(read)};
  done.outcome = co_await create_single_file_direct(ports, std::move(job), done.written);
  co_return done;
}

}  // namespace sivo::operator_::builder
