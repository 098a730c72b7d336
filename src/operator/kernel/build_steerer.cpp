#include "operator/kernel/build_steerer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string on_one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::string steer_goal(std::string_view request) {
  constexpr std::string_view marker = "## Operator request";
  std::string_view goal = request;
  if (const size_t at = goal.find(marker); at != std::string_view::npos)
    goal = goal.substr(at + marker.size());
  while (!goal.empty() &&
         (goal.front() == ' ' || goal.front() == '\t' || goal.front() == '\n' || goal.front() == '\r'))
    goal.remove_prefix(1);
  for (std::string_view cut : {"\n[", "\nSTEER"})
    if (const size_t at = goal.find(cut); at != std::string_view::npos) goal = goal.substr(0, at);
  return std::string(text::trim(text::utf8_prefix_chars(on_one_line(goal), 400)));
}

std::string build_steer_prompt(const SteerInput& in) {
  const std::string files = in.files.empty() ? std::string("(empty)") : review_file_names(in.files);
  std::string steps;
  for (size_t i = 0; i < in.steps.size(); ++i)
    steps += (i ? "\n" : "") + std::string("  step ") + std::to_string(i + 1) + ": " +
             std::string(text::trim(text::utf8_prefix_chars(on_one_line(in.steps[i]), 150)));
  if (steps.empty()) steps = "  (none yet)";
  std::string last;
  if (in.last_detail && !text::trim(*in.last_detail).empty())
    last = "\nLAST RESULT DETAIL:\n" + text::utf8_prefix_chars(*in.last_detail, 400) + "\n";
  return "You are Sivo-Agentic, the build steerer. Given the build goal and current state, output the single "
         "best next tool call as JSON.\n\nGOAL: " +
         steer_goal(in.request) + "\nFILES PRESENT: " + files + "\nRECENT STEPS:\n" + steps + "\n" + last +
         "WHAT IS THE SINGLE BEST NEXT ACTION? (one tool call)\n";
}

std::optional<SteerSuggestion> read_steer_answer(std::string_view content) {
  const std::string_view trimmed = text::trim(content);
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Result<json> object = parse_json(trimmed.substr(open, close - open + 1));
  if (!object || !object->is_object()) return std::nullopt;
  const auto name = object->find("name");
  if (name == object->end() || !name->is_string() || text::trim(name->get_ref<const std::string&>()).empty())
    return std::nullopt;
  SteerSuggestion out;
  out.name = std::string(text::trim(name->get_ref<const std::string&>()));
  if (const auto args = object->find("arguments"); args != object->end() && args->is_object())
    if (const auto path = args->find("path"); path != args->end() && path->is_string())
      out.path = path->get<std::string>();
  if (const auto say = object->find("say"); say != object->end() && say->is_string())
    out.say = std::string(text::trim(say->get_ref<const std::string&>()));
  return out;
}

std::optional<std::string> match_tool_path_to_files(std::string_view path,
                                                    const std::vector<std::string>& files,
                                                    std::string_view request,
                                                    const std::vector<std::string>& lines) {
  const std::string wanted(text::trim(path));
  if (wanted.empty()) return std::nullopt;
  const std::string name = fs::path(wanted).filename().string();
  std::vector<std::string> same_name;
  for (const auto& f : files)
    if (!name.empty() && fs::path(f).filename().string() == name &&
        std::ranges::find(same_name, f) == same_name.end())
      same_name.push_back(f);
  if (same_name.size() >= 2)
    return std::ranges::find(files, wanted) != files.end() ? std::optional<std::string>(wanted)
                                                           : std::nullopt;
  if (std::ranges::find(files, wanted) != files.end() || !same_name.empty()) return wanted;
  if (name.empty()) return std::nullopt;
  if (request.find(name) != std::string_view::npos) return wanted;
  for (const auto& line : lines)
    if (line.find(name) != std::string::npos) return wanted;
  return std::nullopt;
}

asio::awaitable<std::optional<SteerSuggestion>> ask_build_steerer(ReviewLane& lane, SteerInput in) {
  // The helper trials measured that the steerer does not pay for itself here: it is not asked.
  if (const std::optional<std::string> note = lane.measured_note()) {
    log::out("[helpers] the steerer was not asked: " + *note);
    co_return std::nullopt;
  }
  auto ensuring = lane.ensure();
  const std::optional<uint16_t> port = co_await std::move(ensuring);
  if (!port) co_return std::nullopt;
  const std::string prompt = build_steer_prompt(in);
  json body = {
      {"prompt", prompt}, {"n_predict", 192}, {"temperature", 0}, {"stop", json::array({"\n\n", "</s>"})}};
  auto asking = lane.ask(*port, std::move(body));
  const std::optional<std::string> answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  std::optional<SteerSuggestion> steer = read_steer_answer(*answer);
  if (!steer) co_return std::nullopt;
  if (lane.log_dir) {
    std::error_code ec;
    fs::create_directories(*lane.log_dir, ec);
    const int64_t now = lane.now_seconds();
    const json line = {{"kind", "steer"},
                       {"session_id", in.session_id},
                       {"ts", now},
                       // The last result and the steps can quote a command's output or a key.
                       {"state", redact::redact_sensitive_lines(prompt)},
                       {"steer",
                        {{"name", steer->name},
                         {"path", steer->path ? json(*steer->path) : json(nullptr)},
                         {"say", steer->say}}}};
    // The log is its owner's alone and never written through a link; one that cannot be opened
    // is left out, and the suggestion still counts.
    const fs::path file = *lane.log_dir / "sivo_agentic_steers.jsonl";
    if (const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        fd >= 0) {
      const std::string text = dump_json(line) + "\n";
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  co_return steer;
}

}  // namespace sivo::operator_::kernel
