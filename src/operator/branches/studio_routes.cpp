#include "operator/branches/studio_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

#include "artifacts/artifact_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/run/bounded_decision.h"
#include "operator/run/operator_services.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/run_doors.h"
#include "operator/text/small_text.h"
#include "operator/text/studio_scripts.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kStudioTaskChars = 1200;
constexpr uint32_t kStudioReadTokens = 80;
constexpr std::chrono::milliseconds kStudioReadWindow{12'000};
constexpr double kDefaultClipSeconds = 5;
constexpr uintmax_t kMinScreenshotBytes = 1025;

constexpr std::string_view kStudioSystem =
    "A task has been given to an assistant that can build things. Decide what the FINISHED DELIVERABLE "
    "of the task is, whatever language it is written in. Answer with only compact JSON of the form "
    "{\"deliverable\": ...} and exactly one of these values:\n"
    "- \"none\": information, a written answer, a list, a document, a page, an app, code, anything read "
    "on a screen. This is the DEFAULT and by far the most common.\n"
    "- \"3d_object\": an actual three-dimensional model file to view, print or open in 3D software.\n"
    "- \"world_scene\": a 3D room, building, landscape or interior scene.\n"
    "- \"image\": a picture that is generated.\n"
    "- \"video\": a video that is generated.\n"
    "Judge what would be DELIVERED, never individual words. Words such as model, part, object and render "
    "have ordinary meanings: a parts list with model numbers, a data model, a fashion model and a rendered "
    "web page are all \"none\". Choose a studio only when handing back anything else would obviously fail "
    "the person. When unsure, answer \"none\".";

constexpr std::array<std::string_view, 15> kImageLeadIns = {
    "please generate an image of ", "generate an image of ", "generate a picture of ", "generate a photo of ",
    "create an image of ",          "create a picture of ",  "create a photo of ",     "make an image of ",
    "make a picture of ",           "make a photo of ",      "draw an image of ",      "draw a picture of ",
    "paint an image of ",           "render an image of ",   "illustrate "};

constexpr std::array<std::string_view, 22> kVideoLeadIns = {
    "please create a short video clip of ", "create a short video clip of ",   "create a video clip of ",
    "create a short clip of ",              "create a clip of ",               "create a video of ",
    "generate a short video clip of ",      "generate a video clip of ",       "generate a short clip of ",
    "generate a clip of ",                  "generate a video of ",            "make a short video clip of ",
    "make a video clip of ",                "make a short clip of ",           "make a clip of ",
    "make a video of ",                     "produce a short video clip of ",  "produce a video clip of ",
    "produce a video of ",                  "animate a short clip of ",        "animate a clip of ",
    "animate "};

constexpr std::array<std::string_view, 9> kImageExtensions = {"png",  "jpg", "jpeg", "webp", "bmp",
                                                              "gif",  "tiff", "avif", "ico"};
constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "mov", "m4v", "webm",
                                                              "mkv", "avi", "mpeg", "mpg"};

bool has_any_text(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::string lower_extension(std::string_view path) {
  const std::string ext = fs::path(std::string(path)).extension().string();
  return text::ascii_lower(ext.empty() ? ext : ext.substr(1));
}

template <size_t N>
std::optional<std::string> first_output_of(const std::vector<std::string>& outputs,
                                           const std::array<std::string_view, N>& extensions) {
  for (const std::string& out : outputs)
    if (std::ranges::find(extensions, lower_extension(out)) != extensions.end()) return out;
  return std::nullopt;
}

// A word as a clip length: "one" to "ten", or a real number written out in full.
std::optional<double> number_of(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kWords = {"one", "two",   "three", "four", "five",
                                                              "six", "seven", "eight", "nine", "ten"};
  for (size_t i = 0; i < kWords.size(); ++i)
    if (word == kWords[i]) return static_cast<double>(i + 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_gltf_text(const fs::path& path) {
  const std::string body = read_whole_file(path);
  const std::string_view rest = text::trim(body);
  return rest.starts_with('{') && rest.find("\"asset\"") != std::string_view::npos;
}

void emit_studio_call(const RunContext* run, const StudioCall& call) {
  emit_operator_event(run, {{"type", "tool_call"},
                            {"tool", call.tool},
                            {"args", call.args},
                            {"phase", "studio_route"},
                            {"iteration", 0}});
}

void emit_studio_result(const RunContext* run, const std::string& tool, std::string_view result) {
  emit_operator_event(run, {{"type", "tool_result"},
                            {"tool", tool},
                            {"result", tools::format_tool_result_for_model(result)},
                            {"phase", "studio_route"},
                            {"iteration", 0}});
}

// The route's text when a media tool made no file: the tool's own words when they say the work is
// still going on, else what failed followed by them.
std::string no_file_text(std::string_view message, std::string_view result) {
  const std::string trimmed(text::trim(result));
  const std::string lower = text::ascii_lower(trimmed);
  if (has_any_text(lower, {"keep building", "keep repairing", "still converging", "did not converge",
                           "max iteration", "iteration ceiling"}))
    return trimmed;
  return std::string(message) + ": " + trimmed;
}

std::string file_list(const std::vector<std::string>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) out += (i ? "\n- " : "") + files[i];
  return out;
}

}  // namespace

json studio_read_messages(std::string_view task) {
  return json::array({{{"role", "system"}, {"content", kStudioSystem}},
                      {{"role", "user"}, {"content", "The task is:\n" + std::string(task)}}});
}

std::optional<Studio> parse_studio_answer(std::string_view answer) {
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const Result<json> parsed = parse_json(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("deliverable");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  const std::string_view word = text::trim(it->get_ref<const std::string&>());
  if (word == "3d_object") return Studio::three_d_studio;
  if (word == "world_scene") return Studio::world_lab;
  if (word == "image") return Studio::image_studio;
  if (word == "video") return Studio::video_studio;
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Studio>> decide_studio_route(const OperatorServices& services,
                                                                  std::string core_request, RequestRead read,
                                                                  uint16_t port) {
  const std::string task = text::utf8_prefix_chars(text::trim(core_request), kStudioTaskChars);
  if (task.empty()) co_return std::nullopt;
  if (!read.makes.empty() && read.makes != "image" && read.makes != "video" && read.makes != "three_d_model") {
    log::out(fmt::format("[StudioRoute] not asked: the run-start read said {}, which no studio makes", read.makes));
    co_return std::nullopt;
  }
  if (!services.decisions) {
    log::out(fmt::format("[StudioRoute] semantic lane ERROR (port {}): no decision lane is installed — routing "
                         "as ordinary build",
                         port));
    co_return std::nullopt;
  }
  LaneDecisionAsk ask{.schema = json(), .messages = studio_read_messages(task), .max_tokens = kStudioReadTokens,
                      .port = port};
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<Result<std::string>> asking =
      ask_decision_within(services, std::move(ask), kStudioReadWindow);
  const Result<std::string> answer = co_await std::move(asking);
  if (!answer) {
    const std::string& why = answer.error().message;
    if (why.find("timed out") != std::string::npos)
      log::out(fmt::format("[StudioRoute] semantic lane TIMED OUT after 12s (port {}) — routing as ordinary build",
                           port));
    else
      log::out(fmt::format("[StudioRoute] semantic lane ERROR (port {}): {} — routing as ordinary build", port, why));
    co_return std::nullopt;
  }
  const std::optional<Studio> studio = parse_studio_answer(*answer);
  log::out(fmt::format("[StudioRoute] decided={} for task: {}",
                       studio ? "Some(" + std::string(studio_route_name(static_cast<int>(*studio))) + ")"
                              : std::string("None"),
                       text::utf8_prefix_chars(task, 80)));
  co_return studio;
}

double requested_video_seconds(std::string_view task) {
  // A full stop between two figures is a decimal point ("2.5 second"); every other full stop,
  // comma and hyphen separates words.
  std::string spaced = text::ascii_lower(task);
  for (size_t i = 0; i < spaced.size(); ++i) {
    const char c = spaced[i];
    const bool decimal_point = c == '.' && i > 0 && i + 1 < spaced.size() && is_digit(spaced[i - 1]) &&
                               is_digit(spaced[i + 1]);
    if (c == ',' || c == '-' || (c == '.' && !decimal_point)) spaced[i] = ' ';
  }
  std::vector<std::string_view> words;
  std::string_view rest = spaced;
  while (true) {
    const size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n\f\v");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  static constexpr std::array<std::string_view, 7> kUnits = {"s", "sec", "secs", "second", "seconds", "video", "clip"};
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::optional<double> n = number_of(words[i]);
    if (!n || std::ranges::find(kUnits, words[i + 1]) == kUnits.end()) continue;
    return std::clamp(*n, 1.0, 10.0);
  }
  return kDefaultClipSeconds;
}

std::string studio_prompt(std::string_view task, Studio studio) {
  const std::string lower = text::ascii_lower(task);
  std::string_view rest = task;
  auto cut_first = [&](auto const& lead_ins) {
    for (std::string_view lead : lead_ins)
      if (std::string_view(lower).starts_with(lead)) {
        rest.remove_prefix(lead.size());
        return;
      }
  };
  if (studio == Studio::video_studio)
    cut_first(kVideoLeadIns);
  else
    cut_first(kImageLeadIns);
  constexpr std::string_view kEdges = " \"'.`";
  const size_t first = rest.find_first_not_of(kEdges);
  if (first == std::string_view::npos) return std::string(text::trim(task));
  const size_t last = rest.find_last_not_of(kEdges);
  return std::string(rest.substr(first, last - first + 1));
}

StudioCall studio_tool_call(Studio studio, std::string_view task, const std::vector<std::string>& named_outputs,
                            std::string_view makes, const std::vector<std::string>& requested_files) {
  switch (studio) {
    case Studio::world_lab:
      return {"drive_studio_app", build_world_scene_commands(task, makes, requested_files)};
    case Studio::three_d_studio:
      return {"drive_studio_app", studio_model_script(task)};
    case Studio::image_studio: {
      const std::string lower = text::ascii_lower(task);
      int width = 1024, height = 768;
      if (has_any_text(lower, {"icon", "logo", "texture", "sprite"}) || has_any_text(lower, {"avatar"}))
        width = height = 1024;
      else if (has_any_text(lower, {"portrait"}))
        width = 768, height = 1024;
      json args = {{"prompt", studio_prompt(task, studio)},
                   {"width", width},
                   {"height", height},
                   {"quality_tier", "standard"}};
      if (auto out = first_output_of(named_outputs, kImageExtensions)) args["output_path"] = *out;
      return {"generate_image", std::move(args)};
    }
    case Studio::video_studio: {
      const double seconds = requested_video_seconds(task);
      json args = {{"prompt", studio_prompt(task, studio)},
                   {"width", 768},
                   {"height", 448},
                   {"seconds", seconds},
                   {"duration_seconds", std::lround(seconds)},
                   {"fps", 12},
                   {"mode", "keyframe_motion"}};
      if (auto out = first_output_of(named_outputs, kVideoExtensions)) args["output_path"] = *out;
      return {"generate_video", std::move(args)};
    }
  }
  return {};
}

bool studio_3d_files_verified(const std::vector<std::string>& files, std::string_view task) {
  const bool stl = wants_3d_printable_model(task);
  bool model = false, screenshot = false;
  for (const std::string& file : files) {
    const std::string ext = lower_extension(file);
    std::error_code ec;
    if (ext == "png") {
      const uintmax_t size = fs::file_size(file, ec);
      screenshot = screenshot || (!ec && size >= kMinScreenshotBytes);
    } else if (!stl && ext == "gltf") {
      model = model || is_gltf_text(file);
    } else if (stl && ext == "stl") {
      model = model || !artifacts::validate_artifact_file(file, {"stl"});
    }
  }
  return model && screenshot;
}

boost::asio::awaitable<StudioRouteEnd> run_studio_route(const OperatorServices& services,
                                                        StudioRouteInput in) {
  const RunContext* run = in.run.get();
  const std::string app(studio_route_name(static_cast<int>(in.studio)));
  const RequestRead read = in.run->request_read();
  StudioCall call = studio_tool_call(in.studio, in.task, in.named_outputs, read.makes, in.requested_files);
  std::string label;
  if (in.studio == Studio::image_studio)
    label = "Standalone image generation request - using Sivo local image generation instead of chat.";
  else if (in.studio == Studio::video_studio)
    label = "Standalone video generation request - using Sivo local video generation instead of chat or HTML.";
  else
    label = "Clear studio-class creative request - driving " + app + " before considering hand-coded rendering.";
  emit_operator_event(run, {{"type", "op_thinking"}, {"label", label}});
  emit_studio_call(run, call);

  // What the tool produced: the files it added to the run's written files.
  const size_t before = in.run->written_files.snapshot().size();
  boost::asio::awaitable<std::string> calling =
      run_operator_tool(services.calls, in.run, call.tool, call.args);
  const std::string result = co_await std::move(calling);
  emit_studio_result(run, call.tool, result);
  std::vector<std::string> written = in.run->written_files.snapshot();
  std::vector<std::string> studio_files(written.begin() + static_cast<std::ptrdiff_t>(std::min(before, written.size())),
                                        written.end());

  StudioRouteEnd end;
  if (in.studio == Studio::world_lab || in.studio == Studio::three_d_studio) {
    if (!studio_3d_files_verified(studio_files, in.task)) {
      emit_operator_event(run, {{"type", "op_thinking"},
                                {"label", app +
                                              " route did not produce both GLTF and screenshot artifacts; falling "
                                              "back to the normal build path. " +
                                              collapse_whitespace_truncated(result, 220)}});
      // The studio's files are no part of what the fallback build delivers.
      for (const std::string& file : studio_files) in.run->uncounted_files.add(file);
      co_return end;
    }
    end.outcome_label = app + "_studio_route";
    end.result = OperatorResult{
        .summary = app + " built the 3D artifact and exported verified studio artifacts:\n- " + file_list(studio_files),
        .files_changed = studio_files,
        .iterations = 1,
        .status = "done"};
    co_return end;
  }

  const bool image = in.studio == Studio::image_studio;
  if (studio_files.empty()) {
    end.outcome_label = call.tool;
    end.result = OperatorResult{
        .summary = no_file_text(image ? "Local image generation ran but did not produce a local image file"
                                      : "Local video generation ran but did not produce a local video file",
                                result),
        .files_changed = {},
        .iterations = 1,
        .status = "incomplete"};
    co_return end;
  }
  std::string summary = std::string(image ? "Generated the image through Sivo local image generation:\n- "
                                          : "Generated the video through Sivo local video generation:\n- ") +
                        file_list(studio_files) + "\n\n" + collapse_whitespace_truncated(result, 800);
  if (image && services.web) {
    boost::asio::awaitable<std::optional<std::string>> reviewing =
        services.web->review_generated_image(studio_files.front(), in.task);
    const std::optional<std::string> review = co_await std::move(reviewing);
    if (review && !text::trim(*review).empty()) summary += "\n\nImage self-check: " + *review;
  }
  end.outcome_label = image ? "image_studio_generate_image_route" : "video_studio_generate_video_route";
  end.result = OperatorResult{.summary = std::move(summary),
                              .files_changed = std::move(studio_files),
                              .iterations = 1,
                              .status = "done"};
  co_return end;
}

}  // namespace sivo::operator_
