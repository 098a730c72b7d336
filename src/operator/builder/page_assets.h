// Pictures made for a page before it is written (step by step or whole): a picture per named subject (no
// model asked when there are two or more), else what an art-director model plans (0 to 4), with a
// hero background first when pictures are required and none lies under "images/". They are made
// next to the page by the image port, and the step prompts get a manifest of the files that exist.
// A build whose required pictures all failed stops before any step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

struct PageAssetSpec {
  std::string id, role, prompt, filename;  // filename: relative, under "assets/" or "images/"
  uint32_t width = 1024, height = 1024;
};
struct GeneratedPageAsset {
  std::string id, role, prompt, relative;
  std::filesystem::path written;
};

// Lower-case letters and digits, one "-" for any run of other characters, at most 40 characters,
// no "-" at either end; `fallback` when nothing is left.
std::string page_asset_slug(std::string_view text, std::string_view fallback);
// "<assets|images>/<slug>.png" for a file name or path (the folder "assets" unless it is "images").
std::string page_asset_path(std::string_view name);

// One asset per named subject (at most eight), 1024 x 1024 under "assets/".
std::vector<PageAssetSpec> named_picture_specs(const std::vector<std::string>& subjects);
// The art director's reply read into 0 to 4 assets.
std::vector<PageAssetSpec> read_planned_assets(std::string_view reply);
// The hero background put first when pictures are required and none lies under "images/"; at
// most 4 kept. `added` tells whether it was put in.
std::vector<PageAssetSpec> ensure_hero_image_asset(std::vector<PageAssetSpec> assets,
                                                   std::string_view request, bool required,
                                                   bool* added = nullptr);
std::string format_asset_manifest(const std::vector<GeneratedPageAsset>& assets);

struct PageAssetRequest {
  std::string task;
  std::string model;
  std::filesystem::path target;
  bool is_game = false;
  bool needs_pictures = false;      // the request read says pictures must be generated
  bool pictures_ruled_out = false;  // the request read says no generated pictures
  bool makes_page_or_game = false;
  std::vector<std::string> picture_subjects;
  // A deliverable built with the clean build loop switched off: a page written whole then plans
  // only the pictures it must have (a page built step by step plans as it otherwise would).
  bool deliverable_without_clean_loop = false;
  // The pictures of a page written whole rather than step by step: planned "before full-file
  // authoring", for a game too only when the pictures it must have are not all it plans, never for
  // a request that is code work; a picture that failed is named with its role.
  bool whole_page = false;
  bool code_work = false;
};
struct PageAssetOutcome {
  std::string manifest;                // empty when nothing was produced
  std::vector<std::string> written;    // the pictures made
  std::optional<std::string> failure;  // the build stops with it
};
// The pictures are made by `ports.make_image`; without it every one fails.
boost::asio::awaitable<PageAssetOutcome> run_page_asset_phase(WebRepairPorts& ports,
                                                              PageAssetRequest request);

}  // namespace sivo::operator_::builder
