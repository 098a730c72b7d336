#include "operator/entry/small_fix.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/entry/code_run_watch.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/run/run_doors.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
namespace br = pipeline_steps;
using nlohmann::json;

namespace {

constexpr uintmax_t kSmallFixFileBytes = 16 * 1024;

// The file inside the project the request's word names, when it is a small regular file there.
std::optional<fs::path> project_file(const fs::path& project, const std::string& word) {
  const fs::path relative = fs::path(word).lexically_normal();
  if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::error_code ec;
  const fs::path full = project / relative;
  if (!fs::is_regular_file(full, ec) || fs::is_symlink(full, ec)) return std::nullopt;
  const uintmax_t size = fs::file_size(full, ec);
  if (ec || size > kSmallFixFileBytes) return std::nullopt;
  return relative;
}

std::string fenced(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The lines of the tests' output worth the model's attention: its tail, cut to 1,500 characters.
std::string failure_lines(std::string_view output) {
  const std::string trimmed(text::trim(output));
  return trimmed.size() <= 1500 ? trimmed : trimmed.substr(trimmed.size() - 1500);
}

}  // namespace

std::optional<SmallFix> small_fix_of(std::string_view request, const fs::path& project) {
  static const std::regex kPython(R"(([A-Za-z0-9_./-]+\.py)\b)");
  std::vector<fs::path> tests, sources;
  const std::string words(request);
  for (auto it = std::sregex_iterator(words.begin(), words.end(), kPython); it != std::sregex_iterator();
       ++it) {
    const std::optional<fs::path> file = project_file(project, (*it)[1].str());
    if (!file) return std::nullopt;
    auto& list = br::is_python_test_file(file->filename().string()) ? tests : sources;
    if (std::ranges::find(list, *file) == list.end()) list.push_back(*file);
  }
  if (tests.size() != 1 || sources.size() != 1) return std::nullopt;
  return SmallFix{.test = tests.front(), .source = sources.front()};
}

json small_fix_body(std::string_view model, std::string_view request, const SmallFix& fix,
                    std::string_view test_text, std::string_view source_text, std::string_view failure,
                    const json& tried) {
  const json example = {{"content", "def area(w, h):\n    return w * h\n"}};
  const std::string system = fmt::format(
      "You fix one Python file so that its failing test passes. You are given the test, the file and what "
      "the tests said. The file as it stands fails the test: find the line that does the wrong thing and "
      "change it. Answer with the whole fixed file as the content.\n\nAn example. The test asserts "
      "area(2, 3) == 6, shapes.py has `return w + h`, the tests say `assert 5 == 6`. The answer: {}",
      example.dump());
  const std::string name = fix.source.generic_string();
  const std::string user = fmt::format(
      "The task: {}\n\nThe test {}:\n```python\n{}```\n\nThe file {}:\n```python\n{}```\n\nThe tests say:\n"
      "```\n{}\n```\n\nAnswer with the whole fixed {}.",
      text::trim(request), fix.test.generic_string(), fenced(test_text), name, fenced(source_text),
      failure_lines(failure), name);
  json messages =
      json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
  for (const auto& m : tried) messages.push_back(m);
  json body = lanes::engine_chat_body({.model = std::string(model),
                                       .messages = std::move(messages),
                                       .stream = false,
                                       .temperature = 0.0,
                                       .max_tokens = 2048});
  const json schema = {{"type", "object"},
                       {"properties", {{"content", {{"type", "string"}}}}},
                       {"required", json::array({"content"})},
                       {"additionalProperties", false}};
  // The schema travels as the wire's response format, which the lane turns into its grammar.
  body["response_format"] =
      json{{"type", "json_schema"},
           {"json_schema", {{"name", "fixed_file"}, {"strict", true}, {"schema", schema}}}};
  body["think"] = false;
  // The answer is the file alone: no tool is offered beside the schema.
  body["tool_choice"] = "none";
  return body;
}

json small_fix_retry(std::string_view answer, std::string_view source, std::string_view command,
                     std::string_view failure, bool unchanged) {
  const std::string told =
      unchanged ? fmt::format("That is {} unchanged, and it fails the test.", source)
                : fmt::format("I wrote that to {} and ran `{}`; the test still fails:\n```\n{}\n```", source,
                              command, failure_lines(failure));
  return json::array(
      {{{"role", "assistant"}, {"content", std::string(answer)}},
       {{"role", "user"},
        {"content", told + fmt::format("\n\nAnswer with the whole fixed {} again, changed where "
                                       "the fault is.",
                                       source)}}});
}

std::optional<std::string> small_fix_content(const json& reply) {
  const json::json_pointer at("/message/content");
  if (!reply.contains(at) || !reply.at(at).is_string()) return std::nullopt;
  Result<json> parsed = parse_json(text::trim(reply.at(at).get<std::string>()));
  if (!parsed || !parsed->is_object() || !parsed->value("content", json()).is_string()) return std::nullopt;
  std::string content = (*parsed)["content"].get<std::string>();
  if (text::trim(content).empty()) return std::nullopt;
  return content;
}

namespace {

// Writes the source through the run's own write tool; the tool's error, if any.
boost::asio::awaitable<std::optional<std::string>> write_source(PipelineRun& p, const fs::path& file,
                                                                const std::string& content) {
  auto writing =
      run_operator_tool(p.services.calls, p.ctx, "write_file", {{"path", file.string()}, {"content", content}});
  const std::string said = co_await std::move(writing);
  if (said.starts_with("Error") || said.starts_with("error")) co_return said;
  co_return std::nullopt;
}

boost::asio::awaitable<br::ProjectTestRun> test_once(PipelineRun& p, const br::ProjectTestCommand& command) {
  return br::run_project_tests(command, std::chrono::seconds(120), run_bash_door(p.services.calls, p.ctx),
                               code_checks::is_cargo_environment_failure);
}

}  // namespace

boost::asio::awaitable<bool> run_small_fix(PipelineRun& p, const std::string& model, const SmallFix& fix,
                                           CodePlan& plan) {
  const fs::path source = p.project / fix.source;
  const std::string name = fix.source.generic_string();
  auto find = [project = p.project] {
    br::ProjectTestSetupCache cache;
    cache.find({}, project);
    return cache.setup();
  };
  const std::optional<br::ProjectTestCommand> command =
      co_await server::run_blocking_work(p.state, std::move(find));
  const std::optional<std::string> test_text = br::read_text_file(p.project / fix.test, kSmallFixFileBytes);
  const std::optional<std::string> original = br::read_text_file(source, kSmallFixFileBytes);
  if (!command || !test_text || !original) co_return false;
  auto first_testing = test_once(p, *command);
  br::ProjectTestRun tested = co_await std::move(first_testing);
  if (tested.verdict != br::TestVerdict::failed) co_return false;
  const std::string first_failure = tested.output_tail;
  plan.test_command = command;
  log::out(fmt::format("[SmallFix] {} fails ({}); asking {} for the whole fixed {}",
                       fix.test.generic_string(), command->display, model, fix.source.generic_string()));
  p.emit({{"type", "op_thinking"},
          {"label",
           fmt::format("`{}` fails; asking the model for the whole fixed {}, then running the tests again",
                       command->display, fix.source.generic_string())}});
  std::string current = *original;
  // What the model answered and was told since its first answer, so it does not answer it again.
  json tried = json::array();
  std::string why = "the model gave no file";
  size_t answered = 0;
  // The answers stop when the run's time is up, as its watch would stop a turn.
  const std::optional<std::chrono::seconds> limit = code_run_no_progress_limit(p.env, model);
  for (size_t attempt = 1; attempt <= kSmallFixAttempts && !p.ctx->is_cancelled(); ++attempt) {
    if (limit && p.state.auth.clock->steady_now() - p.started >= *limit) {
      why = "the run's time was up";
      break;
    }
    p.st.iterations += 1;
    auto asking = call_run_model(
        p.services.calls, p.ctx, small_fix_body(model, p.core, fix, *test_text, *original, first_failure, tried));
    Result<json> reply = co_await std::move(asking);
    if (!reply) {
      why = "the model call failed: " + reply.error().message;
      break;
    }
    const std::optional<std::string> content = small_fix_content(*reply);
    if (!content || *content == current || *content == *original) {
      why = content ? "the model answered the file unchanged" : "the model's answer held no file";
      log::out(fmt::format("[SmallFix] attempt {}: {}", attempt, why));
      if (content)
        for (auto& m : small_fix_retry(json{{"content", *content}}.dump(), name, command->display, "", true))
          tried.push_back(std::move(m));
      continue;
    }
    auto writing = write_source(p, source, *content);
    if (std::optional<std::string> refused = co_await std::move(writing)) {
      why = "the write was refused: " + *refused;
      break;
    }
    answered += 1;
    current = *content;
    auto testing = test_once(p, *command);
    tested = co_await std::move(testing);
    log::out(fmt::format("[SmallFix] attempt {}: wrote {} ({} bytes), tests {}", attempt,
                         fix.source.generic_string(), content->size(),
                         br::test_verdict_name(tested.verdict)));
    if (tested.verdict == br::TestVerdict::passed) {
      p.st.final_status = "done";
      p.st.summary = fmt::format("Fixed {}: `{}` passes now ({} passed).", fix.source.generic_string(),
                                 command->display, tested.passed);
      co_return true;
    }
    why = "the tests still fail";
    log::out("[SmallFix] the answer that failed begins: " +
             redact_for_record(text::utf8_prefix_chars(*content, 200)));
    for (auto& m : small_fix_retry(json{{"content", *content}}.dump(), name, command->display,
                                   tested.output_tail, false))
      tried.push_back(std::move(m));
  }
  // Nothing the run leaves behind is half a fix: the source goes back as it was.
  if (current != *original) {
    auto restoring = write_source(p, source, *original);
    (void)co_await std::move(restoring);
  }
  p.st.final_status = "incomplete";
  p.st.summary = fmt::format(
      "Stopped: {} could not fix {} so that `{}` passes ({} answer(s) written and tested, {} asked; last: "
      "{}). "
      "{} is as it was. Nothing is claimed done. {} could not do this here; a larger model may.\n\n{}",
      model, fix.source.generic_string(), command->display, answered, kSmallFixAttempts, why,
      fix.source.generic_string(), model, failure_lines(tested.output_tail));
  co_return true;
}

}  // namespace sivo::operator_
