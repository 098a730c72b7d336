#include "self_extension/tool_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "self_extension/task_queue.h"

namespace sivo::self_extension {
namespace {

using nlohmann::json;

constexpr std::string_view kFileKinds = "py, js, mjs, sh, ps1, json, md, txt";
constexpr std::string_view kStartPrograms = "python, python3, py, node, sh, bash, pwsh, powershell";

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

std::vector<std::string> split_words(std::string_view value) {
  std::vector<std::string> words;
  std::string current;
  for (char c : value) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

// The value of the key K the line carries, or none (see the answer shape: leading "#", "*", "-"
// and blanks, then K, then "*"s and blanks, then ":").
std::optional<std::string> carried_value(std::string_view line, std::string_view key) {
  size_t at = 0;
  while (at < line.size() &&
         (line[at] == '#' || line[at] == '*' || line[at] == '-' || line[at] == ' ' || line[at] == '\t'))
    ++at;
  std::string_view rest = line.substr(at);
  if (!rest.starts_with(key)) return std::nullopt;
  rest.remove_prefix(key.size());
  size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == '*' || rest[skip] == ' ' || rest[skip] == '\t')) ++skip;
  rest.remove_prefix(skip);
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  return std::string(text::trim(rest.substr(1)));
}

std::vector<std::string> alias_list(const std::string& value) {
  const char separator = value.find(';') != std::string::npos ? ';' : ',';
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size() && out.size() < 6) {
    size_t end = value.find(separator, start);
    if (end == std::string::npos) end = value.size();
    std::string piece(text::trim(std::string_view(value).substr(start, end - start)));
    while (!piece.empty() && piece.front() == '"') piece.erase(0, 1);
    while (!piece.empty() && piece.back() == '"') piece.pop_back();
    piece = std::string(text::trim(piece));
    if (piece.size() >= 3 && piece.size() <= 120) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::string rules_block() {
  const std::string check(kCheckFileName);
  return fmt::format(
      "- At most {} files, each under 64 KB.\n"
      "- File names may end in: {}.\n"
      "- The tool is started with one of: {}.\n"
      "- It MUST accept --selftest. With that option it checks its own work on data it makes up itself, "
      "PRINTS "
      "what it checked, and exits 0 when everything is right. The self-test must pass with nothing present "
      "but the "
      "tool's own folder: no other file, no network, no install step.\n"
      "- Plain ASCII names and messages.\n"
      "\n"
      "- The check goes in its OWN file, {check}, and drives the tool from outside by running it. It must "
      "NOT be "
      "inside the tool itself: if it were, improving the tool later would quietly replace the check as well, "
      "and "
      "nobody could tell whether the improvement broke what the tool already did.\n"
      "\n"
      "ANSWER IN EXACTLY THIS SHAPE. No json, no code fences, no explanation.\n"
      "\n"
      "SUMMARY: one plain sentence saying what the tool does\n"
      "ALSO CALLED: three other ways someone might ask for this, separated by semicolons\n"
      "RUN: python main.py\n"
      "SELFTEST: python {check}\n"
      "FILE: main.py\n"
      "... the whole tool, exactly as it should be on disk ...\n"
      "END\n"
      "FILE: {check}\n"
      "... the whole check, exactly as it should be on disk ...\n"
      "END\n"
      "\n"
      "main.py does the real work and nothing else:\n"
      "\n"
      "import sys\n"
      "\n"
      "def main(argv):\n"
      "    ... the real work, printing the answer ...\n"
      "    return 0\n"
      "\n"
      "if __name__ == \"__main__\":\n"
      "    sys.exit(main(sys.argv[1:]))\n"
      "\n"
      "{check} RUNS main.py on data it makes up itself, checks the answers, PRINTS what it checked, and "
      "exits 0 "
      "when everything is right:\n"
      "\n"
      "import subprocess, sys\n"
      "\n"
      "def run(args):\n"
      "    done = subprocess.run([sys.executable, \"main.py\"] + args, capture_output=True, text=True)\n"
      "    return done.stdout.strip()\n"
      "\n"
      "def main():\n"
      "    checked = 0\n"
      "    ... make a file or an input here, run the tool on it, compare the answer ...\n"
      "    print(\"checked \" + str(checked) + \" cases, all correct\")\n"
      "    return 0\n"
      "\n"
      "if __name__ == \"__main__\":\n"
      "    sys.exit(main())\n"
      "\n"
      "Repeat FILE: and END for each extra file.",
      kMaxToolFiles, kFileKinds, kStartPrograms, fmt::arg("check", check));
}

}  // namespace

std::string tool_name_for(std::string_view app, std::string_view missing) {
  const std::string source = std::string(app) + " " + std::string(missing);
  std::string name;
  bool last_plain = false;
  for (char c : source) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalpha(u)) {
      name.push_back(static_cast<char>(std::tolower(u)));
      last_plain = true;
    } else if (u < 0x80 && std::isdigit(u)) {
      name.push_back(c);
      last_plain = true;
    } else {
      if (last_plain) name.push_back('-');
      last_plain = false;
    }
    if (name.size() > 47) break;
  }
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name.empty() ? std::string("sivo-tool") : name;
}

BuilderRequest build_tool_request(const SelfExtensionTask& task) {
  return BuilderRequest{.name = tool_name_for(task.app, task.missing_capability),
                        .app = task.app,
                        .missing_capability = task.missing_capability,
                        .goal = task.goal,
                        .previous = std::nullopt};
}

std::string builder_system_message() {
  return "You write small, self-contained command line tools. You answer only in the SUMMARY / RUN / "
         "SELFTEST / "
         "FILE: ... END shape you are shown. Never json, never a code fence, nothing before it and nothing "
         "after it.";
}

std::string builder_user_message(const BuilderRequest& request, std::string_view last_failure) {
  std::string message;
  if (!request.previous) {
    message = fmt::format(
        "Sivo found twice that it cannot do something, so it is making itself a tool.\n\nWHAT SIVO COULD NOT "
        "DO: "
        "{}\nWHAT IT WAS TRYING TO DO: {}\nWHICH PART OF SIVO: {}\n\nWrite a small, self-contained command "
        "line "
        "tool that does it.\n\nRULES:\n",
        request.missing_capability, request.goal, request.app);
  } else {
    const PreviousTool& p = *request.previous;
    std::vector<std::string> listing;
    for (const auto& [path, bytes] : p.files)
      listing.push_back(fmt::format("FILE: {}\n{}\nEND\n", path, text::lossy_utf8(bytes)));
    message = fmt::format(
        "Sivo already has this tool, and it was still not enough. Improve it.\n\nTHE TOOL: {}\nWHAT IT DOES "
        "NOW: "
        "{}\nWHAT IT STILL COULD NOT DO: {}\nWHAT SIVO WAS TRYING TO DO: {}\n\nHERE IS THE WHOLE TOOL AS IT "
        "IS ON "
        "DISK RIGHT NOW:\n\n{}\nWrite the WHOLE tool again with the missing part added.\n\nRULES:\n",
        p.name, p.summary, request.missing_capability, request.goal, fmt::join(listing, "\n"));
    message += fmt::format(
        "- KEEP EVERYTHING IT ALREADY DOES. Add to it; do not replace it. Other things already use this "
        "tool.\n"
        "- It must still be started exactly the same way: {}\n"
        "- This exact check must still pass: {}\n"
        "- Sivo will run that old check against your new files. If it fails, your work is thrown away and "
        "the old "
        "tool is put back.\n",
        joined(p.run), joined(p.selftest));
  }
  message += rules_block();
  const std::string_view failure = text::trim(last_failure);
  if (!failure.empty())
    message += fmt::format(
        "\n\nYOUR LAST ATTEMPT WAS THROWN AWAY. Sivo ran it and it failed:\n{}\nWrite the whole tool again, "
        "fixed. "
        "Most often the file simply never handled --selftest.",
        failure);
  return message;
}

std::variant<BuilderAnswer, std::string> parse_builder_answer(std::string_view content,
                                                              std::string_view finish_reason) {
  if (text::trim(content).empty()) return std::string("the model said nothing");
  BuilderAnswer answer;
  std::optional<std::pair<std::string, std::vector<std::string>>> open;
  const auto close = [&answer, &open] {
    std::string body;
    for (const std::string& line : open->second) body += line + "\n";
    answer.files.emplace_back(open->first, body);
    open.reset();
  };
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::string_view t = text::trim(line);
    if (open) {
      if (t == "END" || t == "END FILE")
        close();
      else
        open->second.emplace_back(line);
      continue;
    }
    if (t.starts_with("```")) continue;
    if (auto v = carried_value(t, "SUMMARY")) {
      answer.summary = *v;
    } else if (auto a = carried_value(t, "ALSO CALLED"); a || (a = carried_value(t, "ALSO_CALLED"))) {
      answer.also_called = alias_list(*a);
    } else if (auto r = carried_value(t, "RUN")) {
      answer.run = split_words(*r);
    } else if (auto s = carried_value(t, "SELFTEST")) {
      answer.selftest = split_words(*s);
    } else if (auto f = carried_value(t, "FILE")) {
      open.emplace(*f, std::vector<std::string>{});
    }
  }
  if (open && !open->second.empty()) close();
  std::string failure;
  if (answer.files.empty())
    failure = "the answer had no FILE: block in it";
  else if (answer.run.empty())
    failure = "the answer never said how to RUN the tool";
  else if (answer.selftest.empty())
    failure = "the answer never said how to SELFTEST the tool";
  if (failure.empty()) return answer;
  return fmt::format("{}{}; the model said: {}", failure,
                     finish_reason == "length" ? " (the model ran out of room part way through)" : "",
                     text::utf8_prefix_chars(content, 300));
}

std::variant<BuilderAnswer, std::string> ask_tool_builder(const BuilderSettings& settings,
                                                          const BuilderRequest& request,
                                                          std::string_view last_failure) {
  if (!settings.http || settings.port == 0) return std::string("could not reach the model: no engine to ask");
  const json body = lanes::engine_chat_body(
      {.model = settings.model.empty() ? std::string("local") : settings.model,
       .messages = json::array({{{"role", "system"}, {"content", builder_system_message()}},
                                {{"role", "user"}, {"content", builder_user_message(request, last_failure)}}}),
       .temperature = 0.2,
       .max_tokens = 3072});
  std::string text = dump_json(body);
  // The main lane's engine takes one prompt per slot: the request waits its turn within its limit
  // and holds it until the answer is read.
  const Clock& clock = settings.http->clock();
  const auto until = clock.steady_now() + settings.limit;
  const std::optional<lanes::EngineTurn> turn = lanes::acquire_turn_for_body(
      settings.gated, settings.port, text, [&] { return clock.steady_now() >= until; });
  if (!turn) {
    const std::string failure = fmt::format("the model lane on port {} gave no turn within {} ms",
                                            settings.port, settings.limit.count());
    log::out("[self_extension] " + failure);
    return "the model did not answer: " + failure;
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  auto fetched = settings.http->fetch(lanes::lane_post_request(
      settings.keys, settings.port, lanes::engine_chat_path(lanes::EngineDialect::openai), std::move(text),
      std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  if (!fetched) return fmt::format("the model did not answer: {}", fetched.error().message);
  // The reply is read whatever its status: an error body carries no choices, so it reads as empty.
  const Result<json> parsed = parse_json(fetched->body);
  if (!parsed) return fmt::format("the model's answer did not parse: {}", parsed.error().message);
  const json& reply = *parsed;
  std::string content;
  std::string finish;
  if (const json* choice =
          reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()
              ? &reply["choices"][0]
              : nullptr) {
    if (choice->contains("message") && (*choice)["message"].is_object()) {
      const json& m = (*choice)["message"];
      if (m.contains("content") && m["content"].is_string()) content = m["content"].get<std::string>();
    }
    if (choice->contains("finish_reason") && (*choice)["finish_reason"].is_string())
      finish = (*choice)["finish_reason"].get<std::string>();
  }
  return parse_builder_answer(content, finish);
}

}  // namespace sivo::self_extension
