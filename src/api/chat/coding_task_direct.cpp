#include "api/chat/coding_task_direct.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "chat/reply/think_blocks.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/engine_body.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr uint32_t kFirstAttempts = 3;
constexpr uint32_t kRepairAttempts = 2;
constexpr std::chrono::seconds kAttemptLimit{180};
constexpr uint64_t kDefaultMaxTokens = 4096;
constexpr uint64_t kRepairMaxTokens = 2048;
constexpr size_t kRepairAnswerChars = 8000;
constexpr size_t kCompileSourceBytes = 250000;

constexpr std::array<std::string_view, 9> kSamplingKeys = {
    "temperature",       "top_p",          "min_p", "top_k", "stop", "presence_penalty",
    "frequency_penalty", "repeat_penalty", "seed"};

constexpr std::array<std::string_view, 11> kCodeStarts = {"import ",    "from ", "class ",      "def ",
                                                          "async def ", "@",     "if __name__", "for ",
                                                          "while ",     "try:",  "with "};

constexpr std::array<std::string_view, 4> kIndexedNames = {"s", "response", "resp", "ans"};

constexpr std::string_view kInvalidAnswerPrompt =
    "The previous answer is invalid for the automated judge because it contains prose, comments, incomplete "
    "reasoning, or blocking interactive input. Rewrite it as the final executable Python solution only. "
    "Start "
    "directly with Python code inside one ```python block. Do not include explanations, observations, "
    "examples, "
    "comments, docstrings, or markdown outside the code block.{}";

constexpr std::string_view kCompletionCompilePrompt =
    "The previous answer does not compile under python3 when appended to the provided starter "
    "code:\n{}\nRewrite "
    "it as the missing Python suffix only. Output one ```python fenced block and do not repeat the starter "
    "code, "
    "class, function signature, explanations, comments, or markdown outside the code block.";

constexpr std::string_view kProgramCompilePrompt =
    "The previous answer does not compile under python3:\n{}\nRewrite it as the final executable Python "
    "solution "
    "only. Start directly with Python code inside one ```python block. Do not include explanations, "
    "observations, "
    "examples, comments, docstrings, or markdown outside the code block.{}";

bool is_local_engine(std::string_view provider) { return provider == "ollama" || provider == "llama-server"; }

bool is_output_line(std::string_view line) {
  return line.starts_with("return ") || line == "return" || line.starts_with("print(") ||
         line.starts_with("print ") || text::contains(line, " sys.stdout.write") ||
         line.starts_with("sys.stdout.write");
}

bool has_unguarded_indexing(std::string_view code) {
  for (std::string_view v : kIndexedNames) {
    const std::string name(v);
    if (!text::contains(code, name + "[i]")) continue;
    if (text::contains(code, "len(" + name + ")") || text::contains(code, name + ".ljust") ||
        text::contains(code, name + " = " + name + " +") || text::contains(code, name + "+="))
      continue;
    return true;
  }
  return false;
}

// The rules an interactive answer must follow: one read of all input and bounded indexing.
bool interactive_code_is_acceptable(std::string_view lower) {
  for (std::string_view banned :
       {"stdin.buffer", "int(s, 2)", "int(s,2)", "int(response, 2)", "int(response,2)"})
    if (text::contains(lower, banned)) return false;
  const bool reads_all =
      text::contains(lower, "stdin.read(") || text::contains(lower, "stdin.buffer.read(") ||
      text::contains(lower, "sys.stdin.read(") || text::contains(lower, "sys.stdin.buffer.read(");
  const bool live_input = text::contains(lower, "readline(") || text::contains(lower, "input(") ||
                          text::contains(lower, "stdout.flush");
  const size_t reads =
      text::count_occurrences(lower, "stdin.read(") + text::count_occurrences(lower, "stdin.buffer.read(");
  return !has_unguarded_indexing(lower) && reads < 2 && !(live_input && !reads_all);
}

uint64_t repair_max_tokens(const json& body) {
  auto it = body.find("max_tokens");
  const bool unsigned_count = it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 0;
  const uint64_t asked = unsigned_count ? it->get<uint64_t>() : kDefaultMaxTokens;
  return std::min(asked, kRepairMaxTokens);
}

json repair_messages(const json& prepared, std::string_view answer, std::string prompt) {
  json messages = prepared.is_array() ? prepared : json::array();
  messages.push_back(
      json{{"content", text::utf8_prefix_chars(answer, kRepairAnswerChars)}, {"role", "assistant"}});
  messages.push_back(json{{"content", std::move(prompt)}, {"role", "user"}});
  return messages;
}

json repair_body(const json& first_body, json messages) {
  json body = first_body;
  body["messages"] = std::move(messages);
  lanes::set_engine_max_tokens(body, repair_max_tokens(first_body));
  if (!body.contains("cache_prompt")) body["cache_prompt"] = true;
  return body;
}

// The source the compile check reads, or nothing when it is skipped.
std::optional<std::string> compile_source(std::string_view answer, CodingTaskKind kind,
                                          std::string_view user_text) {
  const std::string shaped = shape_coding_answer(user_text, answer);
  const std::string code(trim_newlines(extract_code_block(shaped).value_or(shaped)));
  std::string source;
  if (kind == CodingTaskKind::kCompletion) {
    const std::optional<std::string> starter = starter_code_from_prompt(user_text);
    if (!starter) return std::nullopt;
    std::string_view head = *starter;
    while (!head.empty() && head.back() == '\n') head.remove_suffix(1);
    std::string_view tail = code;
    while (!tail.empty() && tail.front() == '\n') tail.remove_prefix(1);
    source = std::string(head) + "\n" + std::string(tail);
  } else {
    source = code;
  }
  if (source.size() > kCompileSourceBytes) return std::nullopt;
  return source;
}

}  // namespace

json copy_generation_params(const json& client_request, json body) {
  if (!body.is_object()) return body;
  if (client_request.is_object()) {
    auto max_tokens = client_request.find("max_tokens");
    if (max_tokens == client_request.end()) max_tokens = client_request.find("max_completion_tokens");
    if (max_tokens != client_request.end()) lanes::set_engine_max_tokens(body, *max_tokens);
    for (std::string_view key : kSamplingKeys)
      if (auto it = client_request.find(key); it != client_request.end()) body[std::string(key)] = *it;
  }
  if (!body.contains("max_tokens")) lanes::set_engine_max_tokens(body, kDefaultMaxTokens);
  body["stream"] = false;
  return body;
}

bool coding_answer_is_acceptable(std::string_view answer, std::string_view user_text) {
  const std::string stripped = sivo::chat::strip_think_blocks(answer);
  const std::string code = clean_code_text(extract_code_block(stripped).value_or(stripped));
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split_lines(code)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  const size_t k = lines.size();
  if (k == 0) return false;

  const std::string_view first = lines.front();
  if (first.starts_with("#")) return false;
  const std::string first_lower = text::ascii_lower(first);
  const bool looks_like_code =
      std::ranges::any_of(kCodeStarts, [&](std::string_view s) { return first_lower.starts_with(s); }) ||
      (text::contains(first, "=") && !text::contains(first, "->"));
  if (!looks_like_code) return false;

  const size_t comments = std::ranges::count_if(lines, [](std::string_view l) { return l.starts_with("#"); });
  const bool has_output = std::ranges::any_of(lines, is_output_line);
  if (!(k < 31 || 2 * comments < k || (has_output && k < 121))) return false;

  if (is_interactive_coding_task(user_text)) return interactive_code_is_acceptable(text::ascii_lower(code));
  return true;
}

Result<std::string> choose_coding_model(std::string_view requested, std::string_view active_model) {
  const std::string trimmed(text::trim(requested));
  std::string chosen = trimmed;
  if (trimmed.empty()) {
    chosen = std::string(active_model);
  } else if (text::contains(trimmed, "/")) {
    auto [provider, name] = split_provider_model(trimmed);
    if (is_local_engine(provider) && !name.empty()) chosen = name;
  }
  const size_t slash = chosen.find('/');
  if (slash != std::string::npos && !is_local_engine(std::string_view(chosen).substr(0, slash)))
    return fail("coding task adapter only handles local model endpoints");
  return chosen;
}

asio::awaitable<Result<CodingAnswer>> answer_coding_task_directly(
    server::AppState& state, const ChatRouteServices& services, const json& prepared_messages,
    const json& request_body, CodingTaskKind kind, std::string_view user_text) {
  const std::string active = co_await services.resolve_active_model(state);
  std::string requested;
  if (auto it = request_body.find("model"); it != request_body.end() && it->is_string()) requested = *it;
  Result<std::string> model = choose_coding_model(requested, active);
  if (!model) co_return std::unexpected(model.error());

  json body = copy_generation_params(request_body, json{{"messages", prepared_messages}, {"model", *model}});
  if (!body.contains("cache_prompt")) body["cache_prompt"] = true;
  const uint16_t port = state.lanes->ports.main;

  const LocalLlamaCall first_call{port, body, kFirstAttempts, kAttemptLimit};
  Result<std::string> first = co_await services.answer_with_local_llama(state, first_call);
  if (!first) co_return std::unexpected(first.error());
  std::string answer = std::move(*first);

  if (kind == CodingTaskKind::kFullProgram && !coding_answer_is_acceptable(answer, user_text)) {
    const std::string prompt =
        fmt::format(fmt::runtime(kInvalidAnswerPrompt), interactive_judge_note(user_text));
    const LocalLlamaCall repair{port, repair_body(body, repair_messages(prepared_messages, answer, prompt)),
                                kRepairAttempts, kAttemptLimit};
    Result<std::string> repaired = co_await services.answer_with_local_llama(state, repair);
    if (repaired) answer = std::move(*repaired);
  }

  if (std::optional<std::string> source = compile_source(answer, kind, user_text)) {
    auto check = [&services, &source] { return services.python_compile_error(*source); };
    std::optional<std::string> error = co_await server::run_blocking_work(state, check);
    if (error) {
      const std::string prompt =
          kind == CodingTaskKind::kCompletion
              ? fmt::format(fmt::runtime(kCompletionCompilePrompt), *error)
              : fmt::format(fmt::runtime(kProgramCompilePrompt), *error, interactive_judge_note(user_text));
      const LocalLlamaCall repair{port, repair_body(body, repair_messages(prepared_messages, answer, prompt)),
                                  kRepairAttempts, kAttemptLimit};
      Result<std::string> repaired = co_await services.answer_with_local_llama(state, repair);
      if (repaired) answer = std::move(*repaired);
    }
  }
  co_return CodingAnswer{std::move(answer), std::move(*model)};
}

}  // namespace sivo::api::chat
