// The media model packs (image and video model files installed in sets) and the checks that say,
// from what lies on disk, whether a pack, a video model set or one model file is installed. A file
// smaller than its pack row's minimum size is a partial download and counts as missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/time.h"

namespace sivo::lanes {

struct MediaPackFile {
  std::string subdir;
  std::string filename;
  std::string repository;
  uint64_t min_bytes = 0;
  // The file's path on the model hub, behind its origin: <repository>/resolve/main/...
  std::string hub_path() const;
};

struct MediaModelPack {
  std::string id;
  std::string kind;  // "image" or "video"
  std::string title;
  std::string summary;
  std::string recommended_for;
  std::vector<MediaPackFile> files;
};

// The four packs, in their fixed order.
const std::vector<MediaModelPack>& media_model_packs();
// The minimum size listed for "<subdir>/<filename>"; 1 byte for a file no pack lists.
uint64_t media_file_min_bytes(std::string_view subdir, std::string_view filename);

// "fp8_e4m3fn" when the lower-cased name contains "fp8", else "default".
std::string wan_weight_dtype(std::string_view filename);
// True only when the status's "installed" is the JSON boolean true.
bool asset_status_installed(const nlohmann::json& status);
// The entry's "quality_rank", else "min_ram_gb", as a non-negative integer; else 0.
std::pair<uint64_t, nlohmann::json> media_model_rank_key(nlohmann::json entry);

struct QwenImageFiles {
  std::string diffusion_model;
  std::string text_encoder;
  std::string vae;
};

enum class AssetFileState { unknown, installed, not_installed };

// Presence checks against one image-server folder (its "models" subfolder holds the files by
// kind) and the chat model folders. Answers are cached briefly: a present file for 10 s, an absent
// one for 2 s. Safe from any thread.
class MediaModelFiles {
 public:
  MediaModelFiles(std::filesystem::path image_server_dir, std::vector<std::filesystem::path> model_dirs,
                  const Clock& clock = SystemClock::instance());

  bool file_present(std::string_view subdir, std::string_view filename);
  bool file_installed(std::string_view filename);
  std::optional<std::string> first_present(std::string_view subdir, std::span<const std::string_view> names);

  std::optional<std::string> find_qwen_image_base_model();
  std::optional<std::string> find_qwen_image_distill_model();
  std::optional<std::string> find_qwen_image_4step_model();
  std::optional<std::string> find_qwen_lightning4_lora();
  std::optional<std::string> find_qwen_lightning8_lora();
  std::optional<std::string> find_qwen_edit_lightning4_lora();
  std::optional<std::string> find_qwen_edit_lightning4_model();
  std::optional<std::string> find_qwen_edit_lightning8_lora();
  std::optional<QwenImageFiles> resolve_qwen_image_files_any();
  std::optional<QwenImageFiles> resolve_qwen_image_files();

  bool wan_lite_files_present(bool image_to_video);
  bool wan_14b_files_present(bool image_to_video);
  bool media_pack_installed(std::string_view pack_id);
  // {"subdir", "filename"} of each of the pack's files that is missing, in table order.
  nlohmann::json missing_pack_files(std::string_view pack_id);

  AssetFileState asset_file_state(const std::optional<std::string>& filename);
  // The entry with "installed", "optimized_installed", "selected_filename" (when there is one) and
  // "install_state"; an entry that is not an object comes back unchanged.
  nlohmann::json media_model_asset_status(nlohmann::json entry);

 private:
  struct CachedPresence {
    uint64_t size = 0;
    bool present = false;
    std::chrono::steady_clock::time_point checked;
  };
  std::filesystem::path models_dir_;
  std::vector<std::filesystem::path> model_dirs_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, CachedPresence, std::less<>> cache_;
};

// The statuses of the catalogue entries whose status says installed, in catalogue order.
std::vector<nlohmann::json> installed_catalog_statuses(MediaModelFiles& files, const nlohmann::json& catalog);
// The statuses of the video rows that are installed, or downloadable (the boolean true) with a
// numeric min_ram_gb within `ram_gb`, in catalogue order. A row without a numeric min_ram_gb
// needs more than any device has.
std::vector<nlohmann::json> fitting_video_pack_statuses(MediaModelFiles& files, const nlohmann::json& rows,
                                                        float ram_gb);

}  // namespace sivo::lanes
