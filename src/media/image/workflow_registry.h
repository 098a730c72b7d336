// The media workflow registry: the generation pipelines the node knows for the node-graph image
// server (engine, mode, preference, needed features, official sizes, default sampling, video
// templates). A complete registry is compiled in; documents in a workflows folder on disk replace
// pipelines by id or add new ones, read again at most every five seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::media {

struct MediaWorkflowResolution {
  std::string aspect;
  uint32_t width = 0, height = 0;
};

struct MediaWorkflowProfile {
  std::string id, kind, engine, mode;
  int32_t priority = 0;
  std::string description;
  std::vector<std::string> templates;
  bool requires_reference = false;
  std::vector<std::string> requires_features, quality_features;
  bool snap_native_aspect = false;
  std::vector<MediaWorkflowResolution> official_resolutions;
  std::optional<uint32_t> default_steps;
  std::optional<double> default_cfg;
  std::optional<std::string> default_sampler, default_scheduler;
};

struct MediaWorkflowRegistry {
  uint32_t version = 1;
  std::vector<MediaWorkflowProfile> pipelines;
};

// A registry document read by the format's rules (unknown members ignored; a wrong type or a
// missing required member makes it unreadable), then normalised: pipelines with a blank id, kind,
// engine or mode dropped, the rest sorted by priority (higher first), then id.
Result<MediaWorkflowRegistry> read_media_workflow_document(const nlohmann::json& document);
// The compiled-in registry: version 1 and its 19 pipelines, normalised.
MediaWorkflowRegistry builtin_media_workflow_registry();
// Each pipeline of `document` replaces the one with its id in place, or is added; then sorted.
void merge_media_workflow_document(MediaWorkflowRegistry& registry, const MediaWorkflowRegistry& document);
// The compiled-in registry with media_registry.json and then registry/*.json (in path order) of
// the first workflows folder found merged in; unreadable files are skipped.
MediaWorkflowRegistry load_media_workflow_registry_from(const std::vector<std::filesystem::path>& candidates);
// The folders looked in: "../../server/workflows" and "../server/workflows" from the program's own
// sources (src/app of its build checkout), server/workflows under the current folder, its parent
// and grandparent, then sivora/server/workflows under the home folder; each once.
std::vector<std::filesystem::path> media_workflow_folder_candidates(const Env& env);

// The node's copy, reused for less than five seconds after its load.
class MediaWorkflowRegistryCache {
 public:
  MediaWorkflowRegistry load(const Env& env, const Clock& clock);

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> loaded_at_;
  MediaWorkflowRegistry registry_;
};

// Profile kind, engine and mode equal and every required feature available.
bool media_workflow_profile_matches(const MediaWorkflowProfile& profile, std::string_view kind,
                                    std::string_view engine, std::string_view mode,
                                    const std::set<std::string>& features);

// The registry as the route answers it: version, pipeline_count and the pipelines, 16 keys each.
nlohmann::json media_workflow_registry_json(const MediaWorkflowRegistry& registry);

}  // namespace sivo::media
