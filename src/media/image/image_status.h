// Where local image generation stands on this machine: the native image models found in the model
// folders, scored best first; the quality plan and the recommended packs drawn from them; the
// media model policy for a blank install; the runtime probe; and the facts of a missing runtime.
// Everything is built anew on every call; nothing here changes a file or the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "lanes/model_folders.h"
#include "media/image/image_catalog.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// A file name that names a native image or video model family.
bool is_media_model_file_name(std::string_view name);

// The image model files of `folders` (one level each, in order), scored and sorted best first, at
// most 20: name, family, priority, runtime_preference_rank, quant_quality_rank, path.
nlohmann::json native_image_model_inventory(const std::vector<std::filesystem::path>& folders);

// The pixel-detail decoder's plan for a device of `memory_gb` and class `device_class`.
nlohmann::json pixel_detail_decoder_plan(double memory_gb, std::string_view device_class);
// The plan for a device class with its assumed memory: 6 GB a phone, 16 a desktop, 32 a server, else 10.
nlohmann::json pixel_detail_decoder_report(std::string_view device_class);
// Whether `p` is, or within the folder levels left below it holds, a file of the research
// decoder by its lower-cased name: "pixel_diffusion_decoder", "pid_res" or "pid-" in it, or "pid_"
// at its start. False from depth 4 on and for a missing path; folder entries in listing order,
// the first hit ends the search; an unreadable folder counts as false.
bool contains_pid_files(const std::filesystem::path& p, int depth = 0);
// Where the research decoder is looked for, in order, later repeats dropped: SIVO_PID_HOME; under
// the user data folder sivora/models/pid, sivora/pid and <application identifier>/models/pid;
// each model folder joined with "pid" and with "PiD"; the working folder's models/pid and
// research/pid.
std::vector<std::filesystem::path> pid_candidate_folders(const Env& env, const lanes::FolderContext& folders);
// The optional outside decoder integration, never a default: installed when a candidate folder
// holds its files, and that folder as the detected path.
nlohmann::json nvidia_pid_status(const Env& env, const lanes::FolderContext& folders);
// The same for the process's environment and folders.
nlohmann::json nvidia_pid_status();

nlohmann::json recommended_native_image_packs(const nlohmann::json& inventory);
nlohmann::json native_image_quality_plan(const nlohmann::json& inventory);
// `pack_owner`: the hub account of the catalogue's packs named by repository alone. Its media packs
// are the image catalogue's entries followed by `video_rows` (the video engine catalogue).
nlohmann::json media_model_policy(const nlohmann::json& inventory,
                                  std::string_view pack_owner = kDefaultImagePackOwner,
                                  const nlohmann::json& video_rows = nlohmann::json::array());

// Whether the media runtime program and a starter image model are present.
struct MediaModelScan {
  bool runtime_present = false;
  bool model_present = false;
};
// The folders the media runtime and its starter models are looked for in.
std::vector<std::filesystem::path> media_runtime_folders(server::AppState& state);
MediaModelScan scan_media_model_files(server::AppState& state);          // blocking
bool accelerated_media_runtime_present(server::AppState& state);         // blocking
std::vector<std::filesystem::path> media_model_folder_candidates(const server::AppState& state);

// The runtime's status from its options document (2 s), never failing.
boost::asio::awaitable<nlohmann::json> native_media_runtime_status(server::AppState& state, bool runtime_present,
                                                                   bool model_present);
// The answers of the image status and the image server stats routes; `video_rows` is the video
// engine catalogue their blank-install policy lists after the image packs.
boost::asio::awaitable<nlohmann::json> image_status_answer(server::AppState& state, nlohmann::json video_rows);
boost::asio::awaitable<nlohmann::json> image_server_stats_answer(server::AppState& state, nlohmann::json video_rows);

// The facts of an image turn that got no picture: what was asked, the runtime, whether an image
// model is on the device, whether it runs, what would fix it. Blocking.
std::vector<std::pair<std::string, std::string>> describe_missing_media_runtime(server::AppState& state);
// The same facts from a scan, whether the runtime can use the graphics card and whether it is up.
std::vector<std::pair<std::string, std::string>> missing_media_runtime_facts(const MediaModelScan& scan, bool gpu,
                                                                             bool running);

}  // namespace sivo::media
