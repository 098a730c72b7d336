// The compiled-in catalogue of native image model packs (what each needs of the device, what it
// is good at, and the files it downloads), the packs that can be fetched, and the pack that fits a
// device's memory best.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::media {

// The hub account that holds the packs the catalogue names by repository alone.
inline constexpr std::string_view kDefaultImagePackOwner = "sivora-models";
// SIVO_IMAGE_PACK_OWNER when it is a plain account name, else the default.
std::string image_pack_owner(const Env& env);

// The eight catalogue entries, in their order, with `pack_owner` as the account of the packs
// named by repository alone; built fresh on each call.
nlohmann::json builtin_image_model_catalog(std::string_view pack_owner = kDefaultImagePackOwner);

struct ModelDownloadFile {
  std::string filename;
  std::string model_id;
  std::optional<std::string> remote_filename;
  uint64_t bytes = 0;
};
struct DownloadableImageModel {
  std::string id, title, good_at;
  std::vector<ModelDownloadFile> files;  // the main file first, then the assets
  uint64_t total_bytes() const;
};

// The catalogue's downloadable image entries with a complete main file and complete assets.
std::vector<DownloadableImageModel> list_downloadable_image_models(const nlohmann::json& catalog);
// min_ram_gb is a number within `ram_gb`, and weights_gb (when stated) within 55% of it.
bool catalog_entry_fits(float ram_gb, const nlohmann::json& entry);
// Among the fitting entries the one with the highest min_ram_gb, then quality_rank (missing: 0);
// the later entry on a full tie.
std::optional<nlohmann::json> pick_best_fitting_catalog_model(const std::vector<nlohmann::json>& entries,
                                                              float ram_gb);

}  // namespace sivo::media
