#include "operator/contracts/word_count_contract.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/text.h"
#include "operator/contracts/python_run.h"
#include "operator/contracts/value_predicates.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\r\n\f\v", at);
    if (at == std::string_view::npos) break;
    const size_t end = text.find_first_of(" \t\r\n\f\v", at);
    tokens.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return tokens;
}

bool looks_like_path(std::string_view token) {
  while (!token.empty() && std::string_view("\"'(),:;").find(token.front()) != std::string_view::npos)
    token.remove_prefix(1);
  while (!token.empty() && std::string_view("\"'(),:;").find(token.back()) != std::string_view::npos)
    token.remove_suffix(1);
  return token.find('/') != std::string_view::npos || token.find('\\') != std::string_view::npos ||
         token.ends_with(".txt") || token.ends_with(".md") || token.ends_with(".log");
}

// The text before the first comma outside quotes and brackets; none without one.
std::optional<std::string_view> before_top_level_comma(std::string_view args) {
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) return args.substr(0, i);
  }
  return std::nullopt;
}

std::optional<std::string> count_name_in(std::string_view args) {
  if (const auto first = before_top_level_comma(args)) {
    const std::string_view name = text::trim(*first);
    if (is_word_count_name(name)) return std::string(name);
  }
  static constexpr std::array<std::string_view, 4> kNames = {"word_count", "count", "words_count", "total_words"};
  for (const std::string_view name : kNames)
    if (args.find(name) != std::string_view::npos && is_word_count_name(name)) return std::string(name);
  return std::nullopt;
}

// The sample the script is run on: sample.txt of the folder, else the first text, Markdown or log
// file the folder lists (as the file system orders them).
std::optional<std::string> sample_input(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(folder / "sample.txt", ec)) return std::string("sample.txt");
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string path = it->path().string();
    if (path.ends_with(".txt") || path.ends_with(".md") || path.ends_with(".log")) return path;
  }
  return std::nullopt;
}

// The script's standard output when it ran to exit code 0 on the sample.
boost::asio::awaitable<std::optional<std::string>> run_cli_script(ContractRun& run, const fs::path& folder,
                                                                  const std::string& script,
                                                                  const std::string& sample) {
  PythonRun call{.args = {script, sample}, .folder = folder, .limit = kScriptLimit};
  auto running = run_python_async(run, std::move(call));
  const PythonRunOutcome outcome = co_await std::move(running);
  const auto* out = std::get_if<PythonRunOutput>(&outcome);
  if (!out || !out->success) co_return std::nullopt;
  co_return out->stdout_text;
}

}  // namespace

bool asks_word_count_cli(std::string_view lower) {
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string_view::npos; };
  if (!has("count") || !has("word") || !has("print")) return false;
  static constexpr std::array<std::string_view, 5> kArgument = {
      "first cli argument", "first command-line argument", "first command line argument", "argv[1]",
      "given as its first"};
  return std::ranges::any_of(kArgument, has);
}

std::optional<std::string> word_count_script_name(std::string_view request) {
  for (const std::string_view token : file_name_tokens(request)) {
    if (!text::ascii_lower(token).ends_with(".py")) continue;
    if (token.find('/') != std::string_view::npos || token.find('\\') != std::string_view::npos) continue;
    return std::string(token);
  }
  return std::nullopt;
}

bool is_plain_integer_output(std::string_view output) {
  const auto tokens = white_space_tokens(output);
  return tokens.size() == 1 && is_integer_text(tokens[0]);
}

bool output_is_count_and_path(std::string_view output) {
  const auto tokens = white_space_tokens(output);
  if (tokens.size() < 2 || !is_integer_text(tokens[0])) return false;
  if (std::ranges::count_if(tokens, [](std::string_view t) { return is_integer_text(t); }) != 1) return false;
  return std::any_of(tokens.begin() + 1, tokens.end(), looks_like_path);
}

std::optional<std::string> print_only_the_count(std::string_view script) {
  std::vector<std::string> lines;
  bool changed = false;
  for (const std::string_view line : text::split_lines(script)) {
    const size_t body_at = line.find_first_not_of(" \t");
    const std::string_view indent = line.substr(0, body_at == std::string_view::npos ? line.size() : body_at);
    const std::string_view body = body_at == std::string_view::npos ? std::string_view() : line.substr(body_at);
    if (body.starts_with("print(") && body.ends_with(")") && body.size() >= 7) {
      const std::string_view args = body.substr(6, body.size() - 7);
      const std::string lower = text::ascii_lower(args);
      if (lower.find("path") != std::string::npos || lower.find("file") != std::string::npos ||
          lower.find("argv") != std::string::npos) {
        if (const auto name = count_name_in(args)) {
          lines.push_back(std::string(indent) + "print(" + *name + ")");
          changed = true;
          continue;
        }
      }
    }
    lines.emplace_back(line);
  }
  if (!changed) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  if (script.ends_with('\n')) out.push_back('\n');
  return out;
}

boost::asio::awaitable<void> check_word_count_cli(ContractRun& run) {
  if (!asks_word_count_cli(text::to_lower(run.request()))) co_return;
  const std::optional<std::string> script = word_count_script_name(run.request());
  if (!script) co_return;
  const std::optional<fs::path> folder = work_folder(run);
  if (!folder) co_return;
  const fs::path path = *folder / *script;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) co_return;
  const std::optional<std::string> sample = sample_input(*folder);
  if (!sample) co_return;

  auto first_running = run_cli_script(run, *folder, *script, *sample);
  const std::optional<std::string> output = co_await std::move(first_running);
  if (!output) co_return;
  if (is_plain_integer_output(*output)) {
    run.contract_met = true;
    co_return;
  }
  run.unmet = fmt::format("Word-count CLI contract not met: {} does not print a plain integer count.", *script);
  if (!output_is_count_and_path(*output) || run.stopped()) co_return;

  const std::optional<std::string> kept = read_text_file(path);
  if (!kept) co_return;
  const std::optional<std::string> rewritten = print_only_the_count(*kept);
  if (!rewritten) co_return;
  run.label(fmt::format(
      "Word-count CLI format check: output was {}; normalizing {} to print only the integer count requested "
      "by the task.",
      text::quoted_escaped(text::trim(*output)), *script));
  if (!write_text_file(path, *rewritten)) co_return;
  const KeptFile before{path, *kept};
  bool holds = false;
  if (!run.stopped()) {
    auto checking = run_py_compile_check(run, path);
    const std::string report = co_await std::move(checking);
    if (compiles(report) && !run.stopped()) {
      auto again = run_cli_script(run, *folder, *script, *sample);
      const std::optional<std::string> second = co_await std::move(again);
      holds = second && is_plain_integer_output(*second);
    }
  }
  if (!holds) {
    (void)restore_file(before);
    co_return;
  }
  note_changed_file(run.result, path);
  run.contract_met = true;
}

}  // namespace sivo::operator_::contracts
