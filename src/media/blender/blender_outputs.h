// What a Blender run made, from its stage folder to the places the model asked for. Blender writes
// only into the job's stage folder; each staged file is checked with the artifact validators, then
// moved into place one by one, keeping the file it replaces and putting everything back when a
// move fails. A manifest records the plan before and after. The scene report is condensed into a
// few facts (size, the meshes without UVs or materials).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sivo::media {

// One wanted output: its role ("blend", "export", "render"), where it goes and where Blender
// writes it first.
struct BlenderOutput {
  std::string role;
  std::filesystem::path destination;
  std::filesystem::path staged;
};

// `<stage>/<role>/<destination's file name>` (the role again when it has none).
std::filesystem::path staged_output_path(const std::filesystem::path& stage, const std::string& role,
                                         const std::filesystem::path& destination);

// The wanted outputs in role order, only those with a destination.
std::vector<BlenderOutput> requested_outputs(const std::filesystem::path& stage,
                                             const std::optional<std::filesystem::path>& blend,
                                             const std::optional<std::filesystem::path>& export_path,
                                             const std::optional<std::filesystem::path>& render);

struct BlenderOutputCheck {
  std::filesystem::path path;
  uint64_t bytes = 0;
  bool verified = false;
  std::optional<std::string> problem;
};
std::vector<BlenderOutputCheck> output_checks(const std::vector<BlenderOutput>& outputs);
nlohmann::json output_checks_json(const std::vector<BlenderOutputCheck>& checks);

// A publication entry: what was (or will be) put where, with the staged file's size and SHA-256
// and the kept previous file.
struct PublicationEntry {
  std::string role;
  std::filesystem::path destination;
  std::filesystem::path staged;
  uint64_t bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::filesystem::path> previous_kept_at;
};
nlohmann::json publication_entries_json(const std::vector<PublicationEntry>& entries);

// Writes `<job>/manifest.json` (two-blank indentation); the path, or the error text.
Result<std::filesystem::path> write_publication_manifest(const std::filesystem::path& job_dir,
                                                         const std::string& job_id, const std::string& state,
                                                         const std::vector<PublicationEntry>& entries,
                                                         std::chrono::system_clock::time_point now);

// Moves one file to a place where nothing is: a rename that never replaces an existing file (a
// file that appeared at `to` meanwhile is kept, and the move fails); across file systems, a copy
// to a temporary file beside `to`, renamed the same way, then `from` removed.
Status place_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Undoes the moved entries, last first: the destination removed, its kept file put back.
void roll_back_publication(const std::vector<PublicationEntry>& moved);

struct Publication {
  std::filesystem::path manifest;
  std::vector<PublicationEntry> entries;
};
// Plans, writes the "prepared" manifest, keeps and moves each output, writes the "published"
// manifest. The error is the run's "unverified" message; every destination then holds what it held.
Result<Publication> publish_blender_outputs(const std::filesystem::path& job_dir, const std::string& job_id,
                                            const std::vector<BlenderOutput>& outputs,
                                            std::chrono::system_clock::time_point now);

std::vector<std::string> mesh_objects_without_uvs(const nlohmann::json& report);
std::vector<std::string> mesh_objects_without_materials(const nlohmann::json& report);
// The facts of a scene report (blender_version, counts, sizes, the largest object, the meshes
// without UVs or materials).
nlohmann::json scene_facts(const nlohmann::json& report);

}  // namespace sivo::media
