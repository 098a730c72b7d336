// What an interactive page build that failed still ships, when the run allows it:
//   - a failed game, with SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK set, gets the built-in voxel
//     game (labelled a system scaffold everywhere: progress, summary, outcome label), dressed with
//     the PNG textures the failed build made;
//   - a failed real-time 3D page (not a game) gets the built-in GPU particle world, named and
//     coloured by one short model call.
// Both pages load the pinned three.js module build from the CDN address of its version with the
// file's integrity (the node's browsers answer it from the node's copy), are written after an undo
// snapshot, and ship only through the artifact exit gate; a failure of either names both failures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/builder/page_build_loop.h"
#include "operator/verify/three_cdn.h"

namespace sivo::operator_::builder {

enum class PageFallback { none, game_scaffold, three_d_world };

// What the run's request read says the page is.
struct PageFallbackFacts {
  bool makes_game = false;
  bool real_time_3d_page = false;
  bool real_time_3d_game = false;
};
// The fallback a failed interactive build may take: the game scaffold for a game when
// SIVO_ENABLE_PLAYABLE_GAME_TEMPLATE_FALLBACK is set (any value); else the 3D world for a real-time
// 3D page that is no 3D game, unless the request says "no scaffold", "no fallback", "from scratch
// only" or "hand-code only" while SIVO_ENABLE_3D_SCAFFOLD_FALLBACK is unset.
PageFallback choose_page_fallback(const PageFallbackFacts& facts, std::string_view core_request, const Env& env);

// Lower-cased; ASCII letters and digits kept, every run of anything else one '-', '-' trimmed from
// both ends, at most 48 characters; "asset" when nothing is left.
std::string slug_key(std::string_view text);
// The scaffold's texture map: one member per produced .png (any case), named by the slug of its stem,
// valued with its path relative to `target_folder` ('/' separators; the whole path when it is not
// inside), sorted by name, a later file winning a shared name.
std::string texture_map_text(const std::vector<std::string>& produced, const std::filesystem::path& target_folder);

// The particle world's design, each field cleaned and cut (or its default).
struct WorldDesign {
  std::string title = "NEBULA";
  std::string subtitle = "Living Particle Worlds";
  std::string tagline =
      "A real-time GPU particle cosmos. 150,000 points morph between living forms with volumetric bloom, "
      "depth, and filmic color.";
  std::string color_a = "#7c5cff", color_b = "#26d0ce", color_c = "#ff5d8f";
  std::string form1 = "Spiral Galaxy", form2 = "Nebula Core", form3 = "Ion Ring", form4 = "Quantum Field";
};
WorldDesign parse_world_design(const nlohmann::json& object);
// The design object of a model reply: the text from its first "{" to its last "}" parsed; none
// when there is no such pair or it does not parse to an object.
std::optional<nlohmann::json> design_object(std::string_view reply);

// Where the pages load three.js from: the CDN addresses and the node's copies, whose bytes give the
// integrity of each address the page names.
struct ThreeSource {
  verify::ThreeCdn cdn;
  std::filesystem::path copies;
};
// The import map of the pinned module build: "three" and "three/addons/" at the CDN, with the
// integrity of the module build and of each addon path given (inside examples/jsm/) whose copy
// is there.
std::string three_import_map(const ThreeSource& three, const std::vector<std::string>& addons);

// The voxel game scaffold: `world_radius` chunks made on each side of the player's own.
std::string voxel_scaffold_page(std::string_view texture_map, std::string_view import_map, int world_radius);
std::string world_page(const WorldDesign& design, std::string_view import_map);

// The label the run's outcome is remembered under, and the headline a failed fallback is worded
// under.
inline constexpr std::string_view kScaffoldOutcomeLabel = "system_fallback_scaffold_model_did_not_converge";
inline constexpr std::string_view kScaffoldNotCompleted = "the playable game was not completed";
inline constexpr std::string_view kWorldOutcomeLabel = "three_d_asset_fallback";
inline constexpr std::string_view kWorldNotCompleted = "the 3D build was not completed";

// The fallback's ending: "done" with its summary and changed files, or "incomplete" with the
// summary worded under the fallback's headline.
struct PageFallbackOutcome {
  std::string status;
  std::string summary;
  std::vector<std::string> files;
  std::string outcome_label;
};

boost::asio::awaitable<PageFallbackOutcome> run_game_scaffold_fallback(WebRepairPorts& ports,
                                                                       const PageBuildRequest& request,
                                                                       const ThreeSource& three,
                                                                       std::string authored_failure,
                                                                       std::vector<std::string> produced);
boost::asio::awaitable<PageFallbackOutcome> run_three_d_world_fallback(WebRepairPorts& ports,
                                                                       const PageBuildRequest& request,
                                                                       const ThreeSource& three,
                                                                       std::string authored_failure,
                                                                       std::vector<std::string> authored_files);

}  // namespace sivo::operator_::builder
