// The studio routes of an operator run. A request the run-start studio read gave to a media studio
// is not hand-built as a page: the run calls one tool directly, without a model loop
// (`generate_image` for the image studio, `generate_video` for the video studio, `drive_studio_app`
// for the world lab and the 3D studio), checks that real files came out and closes. The image and
// video routes always end the run ("done" with a file, "incomplete" without); a 3D studio that did
// not export both a model and a screenshot hands the run back to the page builders.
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

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;

// The studios, in the order of `studio_route_name`.
enum class Studio { world_lab = 0, three_d_studio = 1, image_studio = 2, video_studio = 3 };

// The studio read's two messages for a task.
nlohmann::json studio_read_messages(std::string_view task);
// The studio a reply names: the JSON object between its first "{" and last "}", its "deliverable"
// member trimmed ("world_scene", "3d_object", "image", "video"); none for anything else.
std::optional<Studio> parse_studio_answer(std::string_view answer);

// Asks the decision lane at `port` (12 seconds at most) which studio, if any, the request's
// deliverable needs; asked only when the request read says it makes a picture, a video or a 3D
// model, or says nothing. Never fails: a timeout, a lane error or an unreadable reply is no studio.
boost::asio::awaitable<std::optional<Studio>> decide_studio_route(const OperatorServices& services,
                                                                  std::string core_request, RequestRead read,
                                                                  uint16_t port);

// The clip length a request asks for: the first number ("one" to "ten", or a figure, decimals
// kept) followed by a seconds word, "video" or "clip", held to 1..10; else 5.
double requested_video_seconds(std::string_view task);
// The task with its image or video lead-in ("make an image of ") cut and its edge quotes, blanks,
// full stops and backticks trimmed; the whole trimmed task when nothing is left.
std::string studio_prompt(std::string_view task, Studio studio);

struct StudioCall {
  std::string tool;
  nlohmann::json args;
};
// The tool and its arguments for a studio: the prompt, size and output path of a picture or clip
// (the first named output of the medium's extensions), or the studio's command plan.
StudioCall studio_tool_call(Studio studio, std::string_view task, const std::vector<std::string>& named_outputs,
                            std::string_view makes, const std::vector<std::string>& requested_files);

// Whether a 3D studio's files hold both a screenshot (a PNG of at least 1,025 bytes) and a model of
// the kind the task wants (an STL the artifact check accepts for a printable model, else a glTF
// text with an "asset" member).
bool studio_3d_files_verified(const std::vector<std::string>& files, std::string_view task);

struct StudioRouteInput {
  std::shared_ptr<RunContext> run;
  Studio studio = Studio::image_studio;
  std::string task;
  std::vector<std::string> named_outputs;
  std::vector<std::string> requested_files;
};

// How a studio route ended: the run's result (summary, files, status) and the label its outcome
// is remembered under; no result when a 3D studio fell back to the page builders.
struct StudioRouteEnd {
  std::optional<OperatorResult> result;
  std::string outcome_label;
};

boost::asio::awaitable<StudioRouteEnd> run_studio_route(const OperatorServices& services,
                                                        StudioRouteInput input);

}  // namespace sivo::operator_
