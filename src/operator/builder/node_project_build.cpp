#include "operator/builder/node_project_build.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/builder/bundles/node_bundle_file.h"
#include "operator/builder/page_io.h"
#include "operator/code_checks/node_route_contract.h"
#include "operator/code_checks/node_sources.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"
#include "screens/security_screens.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kFailedHeadline =
    "the Node project did not reach a verified-working state; the files written so far are preserved for the "
    "next "
    "run";
constexpr std::string_view kFailureNote = "Could not produce a fully working, verified Node project: ";
// How much of each sibling (and of the file being replaced) and of a failed check's text the
// writer's request carries.
constexpr size_t kSiblingChars = 8000;
constexpr size_t kFailureChars = 1200;

std::string name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

std::string lower_name(const std::string& path) { return text::ascii_lower(name_of(path)); }

bool is_entry(const std::string& path) { return code_checks::entry_file_rank(path) == 2; }

std::optional<std::string> first_where(const std::vector<std::string>& files,
                                       const std::function<bool(const std::string&)>& test) {
  for (const auto& f : files)
    if (test(f)) return f;
  return std::nullopt;
}

using page_io::read_text;

std::string stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The module a "missing local project module" detail names: the text between its first pair of
// single quotes, without a leading "./".
std::optional<std::string> quoted_module(std::string_view detail) {
  const size_t open = detail.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = detail.find('\'', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view module = detail.substr(open + 1, close - open - 1);
  if (module.starts_with("./")) module.remove_prefix(2);
  if (module.empty()) return std::nullopt;
  return std::string(module);
}

void publish(RunEventSender* events, const NodeProjectRequest& request, const std::vector<std::string>& done,
             bool checking, bool verified, std::string_view label, std::string_view note) {
  build_default_todo_items(events, request.todo, request.files, done, checking, verified, label, note);
}

void add_once(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// A file's state on disk, to tell whether a write that failed afterwards (its check) still changed
// it.
std::optional<fs::file_time_type> stamp_of(const std::string& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace

std::vector<std::string> node_write_order(std::vector<std::string> files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return code_checks::entry_file_order(a, b); });
  return files;
}

fs::path node_project_folder(const std::vector<std::string>& files, const fs::path& build_dir) {
  if (auto package = first_where(files, [](const std::string& f) { return lower_name(f) == "package.json"; }))
    return fs::path(*package).parent_path();
  return build_dir;
}

std::optional<std::string> node_repair_file(std::string_view detail, int attempt,
                                            const std::vector<std::string>& files) {
  const std::string d = text::ascii_lower(detail);
  const std::optional<std::string> entry = first_where(files, is_entry);
  const std::optional<std::string> route = first_where(
      files, [](const std::string& f) { return lower_name(f).find("route") != std::string::npos; });
  if (contains_any(
          d, {"node entry contract", "runtime ownership proof missing", "runtime proof header missing"}) &&
      entry)
    return entry;
  if (d.find("missing local project module") != std::string::npos) {
    if (const std::optional<std::string> module = quoted_module(detail)) {
      const std::string module_name = text::ascii_lower(fs::path(*module).filename().string());
      const std::string module_stem = stem_of(module_name);
      if (auto named = first_where(files, [&](const std::string& f) {
            return lower_name(f) == module_name || stem_of(lower_name(f)) == module_stem;
          }))
        return named;
    }
    if (route) return route;
    if (entry) return entry;
  }
  const bool required_get = d.find("required get") != std::string::npos;
  if (required_get && contains_any(d, {"did not return 2xx", "could not connect"}) && attempt == 1 && entry)
    return entry;
  if (!required_get && d.find("connection refused") != std::string::npos && attempt == 1 && entry)
    return entry;
  if ((required_get || d.find("unmatched ") != std::string::npos) && route) return route;
  if (contains_any(d, {"npm ", "npm package", "package.json", "dependenc"}))
    return first_where(files, [](const std::string& f) { return lower_name(f) == "package.json"; });
  if (attempt == 1 && d.find("route") != std::string::npos && route) return route;
  if (entry) return entry;
  return first_where(files, [](const std::string& f) { return f.ends_with(".js"); });
}

std::optional<std::string> validate_node_deliverable(std::string_view core_request,
                                                     const std::vector<std::string>& files, const std::string& file,
                                                     const Env& env) {
  const std::string name = name_of(file);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return name + " is missing";
  const std::optional<std::string> content = read_text(file);
  if (!content) return name + " cannot be read";
  if (text::trim(*content).empty()) return name + " is empty";
  // The bundle file's own contract: parse, package rules, port and module wiring, syntax.
  return bundles::validate_node_bundle_file(core_request, files, file, env);
}

json node_file_body(const std::string& model, std::string_view core_request,
                    const std::vector<std::string>& files, const std::string& file,
                    const std::optional<std::string>& evidence) {
  const std::string name = name_of(file);
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + name_of(f);
  std::string siblings;
  for (const auto& sibling : files) {
    if (sibling == file) continue;
    const std::optional<std::string> content = read_text(sibling);
    if (!content || text::trim(*content).empty()) continue;
    siblings += "\n--- " + name_of(sibling) + " ---\n" + text::utf8_safe_cut_bytes(*content, kSiblingChars) + "\n";
  }
  std::string prompt =
      "[sivo-node-bundle-file]\nOriginal project request:\n" + std::string(core_request) +
      "\n\nThe complete deliverable set is exactly: " + names + ". Write only " + name +
      " now as one coherent part of that project. Use the exact sibling filenames and interfaces. "
      "Local project modules must use relative require/import paths (for example "
      "require('./routes')); NEVER put a sibling file in package.json dependencies. Do not invent "
      "index.html, CRUD routes, persistence, or any other file/feature absent from the request.";
  if (!siblings.empty()) prompt += "\n\nExisting sibling files; keep their real interfaces coherent:" + siblings;
  // The file as it stands (a failed earlier write, or one the person left) is what gets replaced.
  if (const std::optional<std::string> current = read_text(file); current && !text::trim(*current).empty())
    prompt += "\n\nCurrent " + name + ", which must be replaced:\n" + text::utf8_safe_cut_bytes(*current, kSiblingChars);
  if (evidence && !evidence->empty())
    prompt += "\n\nThe last validation/run check failed. Correct this exact problem:\n" +
              text::utf8_safe_cut_bytes(*evidence, kFailureChars);
  const std::string system =
      "You write one file of a small Node.js project at a time. Answer with the complete contents of the "
      "file only: no explanation and no code fence. Keep the file consistent with the other files of the "
      "project.";
  return run_gates::tool_free_request(model, system, prompt, 0.2, 4096);
}

std::string file_text_from_answer(std::string_view answer) {
  // The file ends with one line feed, as a text file does.
  std::string_view text = text::trim(answer);
  if (text.empty()) return {};
  if (!text.starts_with("```")) return std::string(text) + "\n";
  const size_t first_line = text.find('\n');
  if (first_line == std::string_view::npos) return {};
  text.remove_prefix(first_line + 1);
  const size_t fence = text.rfind("```");
  if (fence != std::string_view::npos) text = text.substr(0, fence);
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out + "\n";
}

boost::asio::awaitable<OperatorResult> run_node_project_build(NodeProjectPorts& ports,
                                                              const NodeProjectRequest& request) {
  const std::vector<std::string> files = node_write_order(request.files);
  std::vector<std::string> changed;
  std::vector<std::string> done;
  std::optional<std::string> failure;
  std::optional<std::string> headline;
  for (const auto& file : files) {
    const std::string name = name_of(file);
    auto validating = ports.validate(file);
    std::optional<std::string> defect = co_await std::move(validating);
    if (!defect) {
      add_once(changed, file);
      add_once(done, file);
      publish(ports.events, request, done, false, false, "Validated " + name + ".",
              "This deliverable passed its JSON/JavaScript and explicit file-contract checks.");
      continue;
    }
    emit_operator_event(
        ports.events,
        {{"type", "op_thinking"}, {"label", "Writing " + name + " with shared Node project context..."}});
    const std::optional<fs::file_time_type> before = stamp_of(file);
    auto writing = ports.write(file, std::nullopt);
    std::optional<std::string> written = co_await std::move(writing);
    if (!written || stamp_of(file) != before) add_once(changed, file);
    if (written) {
      failure = std::move(written);
      break;
    }
    add_once(done, file);
    publish(ports.events, request, done, false, false, "Wrote and validated " + name + ".",
            "The file exists and passed its local contract check; remaining deliverables stay pending.");
  }
  const fs::path folder = node_project_folder(files, request.build_dir);
  for (int attempt = 0; attempt < 3 && !failure && !headline; ++attempt) {
    constexpr std::string_view kStarting =
        "Starting the Node project and checking its declared HTTP route...";
    emit_operator_event(ports.events, {{"type", "op_thinking"}, {"label", kStarting}});
    publish(ports.events, request, done, true, false, kStarting,
            "All named files passed local checks; the runtime verifier is now booting the app on an isolated "
            "port.");
    auto verifying = ports.verify(folder);
    const std::optional<NodeRunReport> report = co_await std::move(verifying);
    if (!report) {
      failure =
          "the Node run verifier was unavailable, so it is unknown whether the project starts and responds";
      break;
    }
    if (!report->ran) {
      failure = "the files exist but the run verifier found no runnable server: " + report->detail;
      break;
    }
    if (report->ok) {
      publish(ports.events, request, done, true, true, "Node project verified.", report->detail);
      std::string names;
      for (const auto& f : files) names += (names.empty() ? "" : ", ") + name_of(f);
      headline =
          "Created " + names +
          " as one coherent Node project. Verified JavaScript/JSON and started the app successfully: " +
          report->detail;
      break;
    }
    if (attempt == 2) {
      failure = "the Node project still failed its start/route check after repairs: " + report->detail;
      break;
    }
    const std::optional<std::string> repair = node_repair_file(report->detail, attempt, files);
    if (!repair) {
      failure = "the Node run check failed: " + report->detail;
      break;
    }
    emit_operator_event(ports.events, {{"type", "op_thinking"},
                                       {"label", "Run check failed; repairing " + name_of(*repair) +
                                                     " with the verifier evidence..."}});
    const std::optional<fs::file_time_type> before = stamp_of(*repair);
    auto repairing = ports.write(*repair, report->detail);
    std::optional<std::string> repaired = co_await std::move(repairing);
    if (!repaired || stamp_of(*repair) != before) add_once(changed, *repair);
    if (repaired) {
      failure = std::move(repaired);
      break;
    }
    publish(
        ports.events, request, done, true, false, "Repaired and revalidated a Node deliverable.",
        "The repaired file passed its local contract again; runtime verification will retry without rolling "
        "checklist progress backward.");
  }
  if (!failure && !headline) failure = "the Node project did not reach a verified state";
  OperatorResult result;
  result.iterations = 1;
  // Only files that are on disk are the run's changes.
  std::error_code ec;
  std::erase_if(changed, [&ec](const std::string& f) { return !fs::is_regular_file(f, ec); });
  result.files_changed = std::move(changed);
  if (headline) {
    result.status = "done";
    result.summary = std::move(*headline);
  } else {
    result.status = "error";
    result.summary = std::string(kFailedHeadline) + ".\n\n" + std::string(kFailureNote) +
                     text::utf8_prefix_chars(*failure, 300);
  }
  co_return result;
}

namespace {

// The node behind the route: the run's model writes each file, held to the screen of the run's
// own write_file; the local contract check and the backend verifier run as blocking work.
class NodeProjectNode final : public NodeProjectPorts {
 public:
  NodeProjectNode(std::shared_ptr<OperatorServices> services, const NodeProjectRequest& request,
                  std::shared_ptr<RunContext> run,
                  const std::optional<code_checks::BackendRouteContract>& contract, const Env& env)
      : services_(std::move(services)),
        request_(request),
        run_(std::move(run)),
        contract_(contract),
        env_(env) {
    events = run_ ? run_->events.get() : nullptr;
  }

  boost::asio::awaitable<std::optional<std::string>> validate(std::string file) override {
    auto check = [this, file] {
      return validate_node_deliverable(request_.core_request, request_.files, file, env_);
    };
    auto checking = run_blocking_work(services_->node, std::move(check));
    std::optional<std::string> defect = co_await std::move(checking);
    co_return defect;
  }

  // Up to two answers of the model for the file, each written and validated; the second is told
  // exactly what the first got wrong. A model or write failure ends the attempts at once.
  boost::asio::awaitable<std::optional<std::string>> write(std::string file,
                                                           std::optional<std::string> evidence) override {
    const std::string name = name_of(file);
    std::optional<std::string> last_failure = std::move(evidence);
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      auto writing = write_once(file, last_failure);
      std::optional<std::string> failed = co_await std::move(writing);
      if (failed) co_return failed;
      auto validating = validate(file);
      std::optional<std::string> defect = co_await std::move(validating);
      if (!defect) co_return std::nullopt;
      log::out(fmt::format("[Operator] Node project file {} failed its check (attempt {}): {}", name, attempt + 1,
                           *defect));
      last_failure = std::move(defect);
    }
    co_return last_failure && !last_failure->empty() ? *last_failure : "could not produce a valid " + name;
  }

  boost::asio::awaitable<std::optional<NodeRunReport>> verify(fs::path folder) override {
    auto check = [this, folder] { return run_node_project_verifier(*services_, run_, folder, contract_); };
    auto checking = run_blocking_work(services_->node, std::move(check));
    std::optional<NodeRunReport> report = co_await std::move(checking);
    co_return report;
  }

 private:
  static constexpr int kWriteAttempts = 2;

  // One answer of the model for the file, screened as the run's own write_file and written.
  boost::asio::awaitable<std::optional<std::string>> write_once(const std::string& file,
                                                                const std::optional<std::string>& evidence) {
    const std::string name = name_of(file);
    json body = node_file_body(request_.model, request_.core_request, request_.files, file, evidence);
    auto asking = call_run_model(services_->calls, run_, std::move(body));
    Result<json> reply = co_await std::move(asking);
    if (!reply) co_return "the model could not write " + name + ": " + reply.error().message;
    std::string content;
    for (const char* pointer : {"/message/content", "/choices/0/message/content"}) {
      const json::json_pointer p(pointer);
      if (reply->contains(p) && (*reply)[p].is_string()) content = (*reply)[p].get<std::string>();
    }
    const std::string text = file_text_from_answer(content);
    if (text::trim(text).empty()) co_return "the model gave no contents for " + name;
    // The write is held to the same screen as the run's own write_file.
    const json args = {{"path", file}, {"content", text}};
    if (auto blocked = screens::screen_tool_call("write_file", args, request_.core_request,
                                                 run_ && run_->worktree.has_value()))
      co_return "could not write " + name + ": " + *blocked;
    auto put = [file, text]() -> std::optional<std::string> {
      std::error_code ec;
      if (fs::path(file).has_parent_path()) fs::create_directories(fs::path(file).parent_path(), ec);
      if (!page_io::write_text(file, text)) return "could not write " + fs::path(file).filename().string();
      return std::nullopt;
    };
    auto putting = run_blocking_work(services_->node, std::move(put));
    if (std::optional<std::string> failed = co_await std::move(putting)) co_return failed;
    if (run_) run_->written_files.add(file);
    co_return std::nullopt;
  }

  std::shared_ptr<OperatorServices> services_;
  const NodeProjectRequest& request_;
  std::shared_ptr<RunContext> run_;
  const std::optional<code_checks::BackendRouteContract>& contract_;
  const Env& env_;
};

}  // namespace

boost::asio::awaitable<OperatorResult> build_node_project(std::shared_ptr<OperatorServices> services,
                                                          NodeProjectRequest request) {
  const std::shared_ptr<RunContext> run = request.run;
  const std::optional<code_checks::BackendRouteContract> contract =
      code_checks::read_node_route_contract(request.core_request);
  const Env& env = services ? services->environment() : ProcessEnv::instance();
  NodeProjectNode ports(std::move(services), request, run, contract, env);
  auto building = run_node_project_build(ports, request);
  OperatorResult result = co_await std::move(building);
  log::out(fmt::format("[Operator] direct Node project build ended {} with {} file(s)", result.status,
                       result.files_changed.size()));
  co_return result;
}

}  // namespace sivo::operator_::builder
