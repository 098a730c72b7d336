#include "media/music/project/music_project.h"

#include <fmt/format.h>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/log.h"
#include "db/settings_store.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string key_of(std::string_view id) { return std::string(kMusicProjectKeyPrefix) + std::string(id); }

struct SectionText {
  std::string_view name, lifecycle, purpose;
};
constexpr std::array<SectionText, 6> kSectionTexts{{
    {"sources", "reusable", "uploaded song, identity references and user keyframes"},
    {"takes", "discardable", "generated candidates and rejected takes"},
    {"clips", "reusable", "approved project-owned moving clips"},
    {"preview", "discardable", "live and low-bandwidth working previews"},
    {"review", "audit", "whole-work proof and machine-readable critic receipts"},
    {"delivery", "published", "verified masters and device delivery variants"},
}};

std::string pretty(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace

bool is_valid_music_project_folder_name(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<fs::path> music_video_project_dir(const MediaFolderRoots& roots, std::string_view id) {
  if (!is_valid_music_project_folder_name(id)) return std::nullopt;
  auto base = music_video_projects_dir(roots);
  if (!base) return std::nullopt;
  return *base / std::string(id);
}

Result<fs::path> ensure_music_video_project_dirs(const MediaFolderRoots& roots, std::string_view id) {
  auto dir = music_video_project_dir(roots, id);
  if (!dir) return fail(fmt::format("Invalid music-video project id: {}", id));
  for (const std::string_view section : kMusicProjectSections) {
    std::error_code ec;
    fs::create_directories(*dir / std::string(section), ec);
    if (ec) return fail(fmt::format("could not create {}: {}", (*dir / std::string(section)).string(), ec.message()));
  }
  return *dir;
}

MusicProjectRead read_music_video_project(db::Database& db, int64_t account_id, std::string_view id) {
  MusicProjectRead read;
  const std::string key = key_of(id);
  auto text = db::read_setting_row(db, db::settings_owner_id(account_id, key), key);
  if (!text) return read;
  read.row_present = true;
  if (auto parsed = parse_json(*text)) read.document = std::move(*parsed);
  return read;
}

std::optional<json> load_music_video_project(db::Database& db, int64_t account_id, std::string_view id) {
  return read_music_video_project(db, account_id, id).document;
}

void save_music_video_project(db::Database& db, const MediaFolderRoots& roots, int64_t account_id,
                              std::string_view id, const json& doc) {
  if (auto saved = db::upsert_setting(db, nullptr, account_id, key_of(id), dump_json(doc)); !saved)
    log::err(fmt::format("[MusicVideo] could not persist project {}: {}", id, saved.error().message));
  if (!music_video_project_dir(roots, id)) return;
  auto dir = ensure_music_video_project_dirs(roots, id);
  if (!dir) return;
  if (auto written = write_confined_file(*dir, "project.json", pretty(doc)); !written)
    log::err(fmt::format("[MusicVideo] could not write project manifest {}: {}", id, written.error().message));
}

Status update_music_video_project(db::Database& db, const MediaFolderRoots& roots, MusicProjectLocks& locks,
                                  int64_t account_id, std::string_view id,
                                  const std::function<bool(json&)>& change) {
  auto held = locks.lock(std::string(id));
  MusicProjectRead read = read_music_video_project(db, account_id, id);
  if (read.unreadable()) return fail(fmt::format("music-video project {} is unavailable", id));
  json doc = read.document && read.document->is_object() ? std::move(*read.document) : json::object();
  if (!change(doc)) return {};
  save_music_video_project(db, roots, account_id, id, doc);
  return {};
}

std::optional<json> shots_of_plan(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto plan = doc.find("plan");
  if (plan == doc.end() || !plan->is_object()) return std::nullopt;
  const auto shots = plan->find("shots");
  if (shots == plan->end() || !shots->is_array()) return std::nullopt;
  return *shots;
}

json media_project_storage_manifest(const MediaFolderRoots& roots, std::string_view id) {
  const auto dir = music_video_project_dir(roots, id);
  const std::string root = dir ? dir->string() : std::string();
  json sections = json::array();
  for (const SectionText& s : kSectionTexts)
    sections.push_back({{"name", s.name},
                        {"path", dir ? (*dir / std::string(s.name)).string() : std::string(s.name)},
                        {"lifecycle", s.lifecycle},
                        {"purpose", s.purpose}});
  return {{"schema", "sivo.media_project_storage.v1"},
          {"root", root},
          {"delete_scope", "Delete this project root to remove this project without touching other projects."},
          {"reusable_sections", json::array({"sources", "clips"})},
          {"publication_rule", "Only delivery assets with a passed whole-video review are published or exported."},
          {"sections", std::move(sections)}};
}

}  // namespace sivo::media::music
