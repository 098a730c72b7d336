// The operator's image and video tools. Neither renders anything itself: each asks the node's own
// media routes on 127.0.0.1 (with the run account's operator bearer on every request), waits for
// the answer, finds the file the route produced, copies it where the caller asked and checks the
// delivered bytes are the container they claim to be (a PNG; an MP4 or WebM). A route this node
// does not serve is a refusal, never a file made up. The tools take no render lock: the routes
// serialise renders on their own side. Every answer is a message; errors are messages too.
// Beside them: where the build loop places a generated asset in its artifact folder.
// Both block (the executor runs them on the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "operator/tools/tool_node.h"

namespace sivo::operator_ {

// generate_image or generate_video.
inline bool is_media_generation_tool(std::string_view name) {
  return name == "generate_image" || name == "generate_video";
}

struct MediaToolResult {
  std::string message;                    // the only thing the model sees
  std::optional<std::string> final_path;  // the delivered file, on success only
};

struct MediaToolServices {
  HttpClient* http = nullptr;  // none: every call answers that the media routes cannot be reached
  uint16_t port = 0;           // the node's own port; 0: the same
  std::string authorization;   // the run account's operator bearer ("Bearer ..."); empty: none sent
  MediaFolderRoots roots;      // where the media outputs folder is
  Clock* clock = nullptr;      // the music-video polls wait and measure on it; none: the system clock
  std::shared_ptr<CancelToken> cancel;
  std::chrono::seconds image_limit{1200};
  std::chrono::seconds video_limit{900};
  std::chrono::milliseconds music_poll{5000};
  std::chrono::seconds music_limit{86400};
  // Reviews each delivered picture against its prompt; none: no review.
  ToolNode* reviewer = nullptr;
};

// The tools' limits from the node's settings.
void apply_media_tool_settings(MediaToolServices& services, const Env& env);

// The body of the image route's request (clamped sizes and steps, the copied keys).
nlohmann::json image_request_body(const nlohmann::json& args);
// The body of the video route's request for a plain clip.
nlohmann::json video_request_body(const nlohmann::json& args);
// The arguments ask for a music-video production ("purpose", "project_type" or "mode").
bool is_music_video_request(const nlohmann::json& args);
// The body that starts a music-video production: the arguments with the production's own keys.
nlohmann::json music_project_body(const nlohmann::json& args);

// The VRAM note of a media answer (a line break and one line), empty without "vram_swap".
std::string describe_vram_swap(const nlohmann::json& response);
// The existing regular file of that name in the media outputs folder; none for a name that is
// blank or carries "/", "\" or "..".
std::optional<std::filesystem::path> resolve_media_output_file(const MediaFolderRoots& roots,
                                                               std::string_view name);
// The file's size when it is a regular file of at least 8 bytes that opens with the PNG
// signature; else why not.
Result<uint64_t> check_png_file(const std::filesystem::path& path);
// The file's size when it is a regular file of at least 12 bytes holding a WebM/Matroska header
// or an MP4-family "ftyp" box; else why not.
Result<uint64_t> check_video_file(const std::filesystem::path& path);

// One picture through POST /api/generate/image, delivered at `output_path` (blank: where the
// route left it); the reviewer's line on the delivered picture follows "SELF-REVIEW: ".
MediaToolResult run_generate_image_tool(const MediaToolServices& services, const nlohmann::json& args,
                                        const std::string& output_path);
// One clip through POST /api/generate/video, or a music-video production through its routes.
MediaToolResult run_generate_video_tool(const MediaToolServices& services, const nlohmann::json& args,
                                        const std::string& output_path);

// A file name without one known media ending (".png", ".jpg", ".jpeg", ".webp", ".mp4", ".webm",
// ".mov", ".m4v", in any case) when it is longer than the ending; the part after the last "/".
std::string media_file_stem(std::string_view name);
// Where the build loop puts the asset a generate_image (`video` false) or generate_video call asks
// for, relative to the artifact folder: "<folder>/<stem>.png|.mp4" from a usable `output_path`,
// else "images|videos/<slug of the prompt>-<id8>.png|.mp4" with `id8` as given.
std::string build_loop_media_relative_path(bool video, const nlohmann::json& args, std::string_view id8);

// What the build loop's executor hands its media branch.
struct BuildLoopMedia {
  MediaToolServices services;
  std::filesystem::path entry;  // the build's entry file; its folder is the artifact folder
};
// The build loop's generate_image / generate_video: the asset placed in the artifact folder,
// checked on disk, the exact relative path to reference told to the model. `written` receives
// every delivered path (the expected one on success, any other the tool reported).
std::string run_build_loop_media_tool(const BuildLoopMedia& media, std::string_view name,
                                      const nlohmann::json& args, std::vector<std::string>& written);

}  // namespace sivo::operator_
