#include "media/blender/blender_outputs.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "artifacts/artifact_file.h"
#include "media/ops/media_files.h"

namespace sivo::media {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string file_name_or(const fs::path& p, const std::string& fallback) {
  const std::string name = p.filename().string();
  return name.empty() ? fallback : name;
}

std::string errno_text(int e) { return std::strerror(e); }

// A rename that refuses to replace what is at `to`.
Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(Error{errno_text(errno)});
  return {};
}

json path_or_null(const std::optional<fs::path>& p) { return p ? json(p->string()) : json(nullptr); }

}  // namespace

fs::path staged_output_path(const fs::path& stage, const std::string& role, const fs::path& destination) {
  return stage / role / file_name_or(destination, role);
}

std::vector<BlenderOutput> requested_outputs(const fs::path& stage, const std::optional<fs::path>& blend,
                                             const std::optional<fs::path>& export_path,
                                             const std::optional<fs::path>& render) {
  std::vector<BlenderOutput> outputs;
  for (const auto& [role, destination] :
       {std::pair{"blend", blend}, std::pair{"export", export_path}, std::pair{"render", render}}) {
    if (!destination || destination->empty()) continue;
    outputs.push_back({role, *destination, staged_output_path(stage, role, *destination)});
  }
  return outputs;
}

std::vector<BlenderOutputCheck> output_checks(const std::vector<BlenderOutput>& outputs) {
  std::vector<BlenderOutputCheck> checks;
  for (const auto& output : outputs) {
    const auto checked = artifacts::check_artifact_file(output.staged);
    checks.push_back({output.staged, checked.size_bytes, checked.valid, checked.error});
  }
  return checks;
}

json output_checks_json(const std::vector<BlenderOutputCheck>& checks) {
  json out = json::array();
  for (const auto& c : checks)
    out.push_back({{"path", c.path.string()},
                   {"bytes", c.bytes},
                   {"verified", c.verified},
                   {"problem", c.problem ? json(*c.problem) : json(nullptr)}});
  return out;
}

json publication_entries_json(const std::vector<PublicationEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries)
    out.push_back({{"role", e.role},
                   {"path", e.destination.string()},
                   {"bytes", e.bytes},
                   {"sha256", e.sha256 ? json(*e.sha256) : json(nullptr)},
                   {"previous_kept_at", path_or_null(e.previous_kept_at)}});
  return out;
}

Result<fs::path> write_publication_manifest(const fs::path& job_dir, const std::string& job_id,
                                            const std::string& state,
                                            const std::vector<PublicationEntry>& entries,
                                            std::chrono::system_clock::time_point now) {
  std::string text;
  try {
    const json manifest = {
        {"job", job_id},
        {"state", state},
        {"written_at_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()},
        {"staging", (job_dir / "stage").string()},
        {"files", publication_entries_json(entries)}};
    text = manifest.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(Error{std::string("The publication manifest could not be encoded: ") + e.what()});
  }
  const fs::path path = job_dir / "manifest.json";
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int open_error = out ? 0 : errno;
  out << text << '\n';
  out.close();
  if (!out)
    return std::unexpected(
        Error{"The publication manifest could not be written: " +
              (open_error != 0 ? errno_text(open_error) : std::string("the write did not complete"))});
  return path;
}

Status place_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path folder = to.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error{"cannot use " + folder.string() + ": " + ec.message()});
  }
  auto renamed = rename_no_replace(from, to);
  if (renamed) return {};
  if (errno != EXDEV) return renamed;
  // Another file system: a copy beside the destination, so the last step is still a rename.
  const fs::path temp = folder / (".sivo-publishing-" + file_name_or(to, "output"));
  fs::copy_file(from, temp, fs::copy_options::none, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(Error{from.string() + " could not be copied: " + ec.message()});
  }
  if (auto moved = rename_no_replace(temp, to); !moved) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(Error{to.string() + " could not be replaced: " + moved.error().message});
  }
  fs::remove(from, ec);
  return {};
}

void roll_back_publication(const std::vector<PublicationEntry>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ignored;
    fs::remove(it->destination, ignored);
    if (it->previous_kept_at) (void)place_file(*it->previous_kept_at, it->destination);
  }
}

Result<Publication> publish_blender_outputs(const fs::path& job_dir, const std::string& job_id,
                                            const std::vector<BlenderOutput>& outputs,
                                            std::chrono::system_clock::time_point now) {
  Publication publication;
  for (const auto& output : outputs) {
    PublicationEntry entry{output.role, output.destination, output.staged, 0, std::nullopt, std::nullopt};
    std::error_code ec;
    const auto size = fs::file_size(output.staged, ec);
    if (!ec) entry.bytes = size;
    if (auto hash = hash_media_artifact_file(output.staged)) entry.sha256 = *hash;
    publication.entries.push_back(std::move(entry));
  }
  auto manifest = write_publication_manifest(job_dir, job_id, "prepared", publication.entries, now);
  if (!manifest) return std::unexpected(manifest.error());
  publication.manifest = *manifest;

  std::vector<PublicationEntry> moved;
  for (auto& entry : publication.entries) {
    std::optional<fs::path> kept;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(entry.destination, ec))) {
      const fs::path keep =
          job_dir / "previous" / (entry.role + "-" + file_name_or(entry.destination, "output"));
      if (auto away = place_file(entry.destination, keep); !away) {
        roll_back_publication(moved);
        return std::unexpected(Error{"Nothing was published: " + entry.destination.string() +
                                     " could not be kept before it was replaced (" + away.error().message +
                                     "), and it still holds what it held."});
      }
      kept = keep;
    }
    if (auto placed = place_file(entry.staged, entry.destination); !placed) {
      if (kept) (void)place_file(*kept, entry.destination);
      roll_back_publication(moved);
      return std::unexpected(Error{"Nothing was published: " + entry.destination.string() +
                                   " could not be put in place (" + placed.error().message +
                                   "). Everything that had already moved was put back."});
    }
    entry.previous_kept_at = kept;
    moved.push_back(entry);
  }
  (void)write_publication_manifest(job_dir, job_id, "published", publication.entries, now);
  return publication;
}

namespace {

std::vector<std::string> mesh_names_where(const json& report, bool (*lacks)(const json&)) {
  std::vector<std::string> names;
  const auto objects = report.find("objects");
  if (objects == report.end() || !objects->is_array()) return names;
  for (const auto& obj : *objects) {
    if (!obj.is_object() || obj.value("type", "") != "MESH") continue;
    if (lacks(obj)) names.push_back(obj.value("name", ""));
  }
  return names;
}

json list_fact(const json& report, std::vector<std::string> (*list)(const json&)) {
  const auto objects = report.find("objects");
  if (objects == report.end() || !objects->is_array()) return nullptr;
  return list(report);
}

json at_pointer_or_null(const json& report, const char* pointer) {
  const json::json_pointer p(pointer);
  return report.contains(p) ? report.at(p) : json(nullptr);
}

}  // namespace

std::vector<std::string> mesh_objects_without_uvs(const json& report) {
  return mesh_names_where(report, [](const json& obj) {
    const auto has = obj.find("has_uvs");
    return has == obj.end() || !has->is_boolean() || !has->get<bool>();
  });
}

std::vector<std::string> mesh_objects_without_materials(const json& report) {
  return mesh_names_where(report, [](const json& obj) {
    const auto materials = obj.find("materials");
    return materials == obj.end() || !materials->is_array() || materials->empty();
  });
}

json scene_facts(const json& report) {
  if (!report.is_object()) return json::object();
  json largest = nullptr;
  double largest_size = -1.0;
  if (const auto objects = report.find("objects"); objects != report.end() && objects->is_array()) {
    for (const auto& obj : *objects) {
      if (!obj.is_object()) continue;
      const auto dims = obj.find("dimensions_m");
      if (dims == obj.end() || !dims->is_array()) continue;
      double size = 0.0;
      for (const auto& d : *dims)
        if (d.is_number()) size = std::max(size, d.get<double>());
      if (size > largest_size) {
        largest_size = size;
        largest = {{"name", obj.value("name", "")}, {"dimensions_m", *dims}};
      }
    }
  }
  return {
      {"blender_version", report.value("blender_version", json(nullptr))},
      {"object_count", report.value("object_count", json(nullptr))},
      {"mesh_count", report.value("mesh_count", json(nullptr))},
      {"scene_size_m", at_pointer_or_null(report, "/scene_bounds/size_m")},
      {"unit_scale_length", at_pointer_or_null(report, "/units/scale_length")},
      {"largest_object_m", largest},
      {"objects_without_uvs", list_fact(report, [](const json& r) { return mesh_objects_without_uvs(r); })},
      {"objects_without_materials",
       list_fact(report, [](const json& r) { return mesh_objects_without_materials(r); })}};
}

}  // namespace sivo::media
