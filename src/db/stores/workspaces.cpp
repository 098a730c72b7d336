#include "db/stores/workspaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/row_reading.h"
#include "db/statement.h"
#include "db/stores/workspace_names.h"
#include "db/stores/workspace_records.h"

namespace sivo::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kMaxFileNoteChars = 120;
constexpr size_t kMaxCheckLabelChars = 120;
constexpr size_t kMaxCheckDetailChars = 300;
constexpr size_t kMaxRequestChars = 400;
constexpr size_t kMaxStatusChars = 60;
constexpr size_t kMaxSummaryChars = 1000;
constexpr size_t kMaxNameChars = 200;
constexpr size_t kMaxNamingReadBytes = 65'536;
constexpr int64_t kMaxIndexedWorkspaces = 200;

std::optional<std::string> string_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json& object_member(const json& object, const char* name) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// The filing sees the redacted event: a path that redaction replaced names no place.
bool is_redaction_marker(std::string_view s) {
  return s == redact::kRedactedLine || s == redact::kRedactedValue;
}

struct RunFile {
  std::string path;  // normal form
  std::string key;
  std::string note;
};

struct RunCheck {
  std::string label;
  std::string detail;
  bool ok = false;
};

// What one event tells about a run.
struct EventFacts {
  std::vector<std::string> folders;  // normal forms, no two with one key
  std::vector<std::string> folder_keys;
  std::vector<RunFile> files;
  std::vector<RunCheck> checks;
  std::string status;
  std::string request;

  void add_unique_folder(std::string_view path) {
    const std::string normal = normalize_path_text(path);
    if (normal.empty() || is_redaction_marker(normal)) return;
    std::string key = path_key(normal);
    if (std::find(folder_keys.begin(), folder_keys.end(), key) != folder_keys.end()) return;
    folders.push_back(normal);
    folder_keys.push_back(std::move(key));
  }

  void add_run_file(std::string_view path, std::string_view raw_note) {
    const std::string normal = normalize_path_text(path);
    if (normal.empty() || is_redaction_marker(normal)) return;
    const std::string note = text::utf8_prefix_chars(text::trim(raw_note), kMaxFileNoteChars);
    std::string key = path_key(normal);
    for (RunFile& file : files) {
      if (file.key != key) continue;
      if (text::trim(file.note).empty() && !note.empty()) file.note = note;
      return;
    }
    files.push_back(RunFile{normal, std::move(key), note});
  }
};

EventFacts collect_facts(const json& payload) {
  EventFacts facts;
  if (auto build_dir = string_member(payload, "build_dir")) facts.add_unique_folder(*build_dir);
  if (const json& changed = object_member(payload, "files_changed"); changed.is_array())
    for (const json& path : changed)
      if (path.is_string()) facts.add_run_file(path.get_ref<const std::string&>(), "");
  const json& report = object_member(payload, "final_report");
  if (const json& files = object_member(report, "files"); files.is_array())
    for (const json& file : files)
      if (auto path = string_member(file, "path"))
        facts.add_run_file(*path, string_member(file, "note").value_or(""));
  if (const json& checks = object_member(report, "verification"); checks.is_array())
    for (const json& check : checks) {
      const std::string label(text::trim(string_member(check, "label").value_or("")));
      if (label.empty()) continue;
      const json& ok = object_member(check, "ok");
      facts.checks.push_back(
          RunCheck{text::utf8_prefix_chars(label, kMaxCheckLabelChars),
                   text::utf8_prefix_chars(text::trim(string_member(check, "detail").value_or("")),
                                           kMaxCheckDetailChars),
                   ok.is_boolean() && ok.get<bool>()});
    }
  facts.status = text::trim(string_member(payload, "status").value_or(""));
  if (facts.status.empty()) facts.status = text::trim(string_member(report, "status").value_or(""));
  facts.request = text::utf8_prefix_chars(text::trim(string_member(report, "original_request").value_or("")),
                                          kMaxRequestChars);
  for (const RunFile& file : facts.files)
    if (auto parent = parent_dir_text(file.path)) facts.add_unique_folder(*parent);
  return facts;
}

// The first column of the first row as an integer, for statements with text or integer binds.
template <class... Binds>
std::optional<int64_t> first_int(ConnectionGuard& writer, std::string_view sql, const Binds&... binds) {
  auto stmt = Statement::prepare_cached(writer, sql);
  if (!stmt) return std::nullopt;
  stmt->bind_in_order(binds...);
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  return stmt->column_int64(0);
}

template <class... Binds>
std::optional<std::string> first_text(ConnectionGuard& writer, std::string_view sql, const Binds&... binds) {
  auto stmt = Statement::prepare_cached(writer, sql);
  if (!stmt) return std::nullopt;
  stmt->bind_in_order(binds...);
  return first_if_text(*stmt);
}

template <class... Binds>
void run_ignoring_errors(ConnectionGuard& writer, std::string_view sql, const Binds&... binds) {
  auto stmt = Statement::prepare_cached(writer, sql);
  if (!stmt) return;
  stmt->bind_in_order(binds...);
  (void)stmt->run();
}

bool lies_under(const std::string& key, const std::string& folder_key) {
  return !folder_key.empty() && key.size() > folder_key.size() && key.starts_with(folder_key) &&
         key[folder_key.size()] == '/';
}

// The first bytes of a file the run produced, read only when it lies inside one of the
// workspace's folders with every link followed, and only from a regular file (never a device or
// a pipe that would block).
std::optional<std::string> read_file_head(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (folder.empty() || !path.starts_with(folder + "/")) continue;
    auto confined = confine_path(folder, std::string_view(path).substr(folder.size() + 1));
    if (!confined) continue;
    const int fd = ::open(confined->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string head;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      head.resize(kMaxNamingReadBytes);
      const ssize_t n = ::read(fd, head.data(), head.size());
      head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return head;
  }
  return std::nullopt;
}

// A name from the files a run produced: a page's title or first heading, else the first file's
// name without its extension.
std::optional<std::string> name_from_files(const std::vector<WorkspaceRecord::File>& files,
                                           const std::vector<std::string>& folders) {
  for (const auto& file : files) {
    auto head = read_file_head(file.display, folders);
    if (!head) continue;
    const std::string page = text::lossy_utf8(*head);
    auto title = extract_tag_text(page, "title");
    if (!title) title = extract_tag_text(page, "h1");
    if (!title) continue;
    std::string name = clean_display_name(*title);
    if (!name.empty()) return name;
  }
  if (files.empty()) return std::nullopt;
  auto leaf = folder_leaf_name(files.front().display);
  if (!leaf) return std::nullopt;
  if (const size_t dot = leaf->rfind('.'); dot != std::string::npos && dot != 0) leaf->resize(dot);
  std::replace(leaf->begin(), leaf->end(), '-', ' ');
  std::replace(leaf->begin(), leaf->end(), '_', ' ');
  std::string name = clean_display_name(*leaf);
  if (name.empty()) return std::nullopt;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// The home folder's name inside the projects folder.
std::string home_folder_name(std::string_view name) {
  std::string cleaned = clean_display_name(name);
  std::erase_if(cleaned, [](char c) { return c == '.' || c == ','; });
  std::string collapsed;
  for (char c : cleaned) {
    if (c == ' ' && (collapsed.empty() || collapsed.ends_with(' '))) continue;
    collapsed += c;
  }
  while (collapsed.ends_with(' ')) collapsed.pop_back();
  return collapsed.empty() ? "Untitled work" : collapsed;
}

void write_or_report(const fs::path& folder, std::string_view file, const std::string& content) {
  if (auto written = write_confined_file(folder, file, content); !written)
    log::err("[workspace] could not write " + (folder / file).string() + ": " + written.error().message);
}

void rewrite_index(Database& db, const fs::path& projects_dir) {
  std::error_code ec;
  fs::create_directories(projects_dir, ec);
  if (ec) {
    log::err("[workspace] could not write " + (projects_dir / kWorkspaceIndexFile).string() + ": " +
             ec.message());
    return;
  }
  std::vector<WorkspaceIndexEntry> entries;
  {
    auto writer = db.lock_database_connection();
    auto stmt = Statement::prepare_cached(
        writer,
        "SELECT name, status, home_dir, updated_at, "
        "(SELECT COUNT(*) FROM workspace_items i WHERE i.workspace_id = w.id AND i.kind = 'run'), "
        "(SELECT COUNT(*) FROM workspace_items i WHERE i.workspace_id = w.id AND i.kind = 'file') "
        "FROM workspaces w WHERE w.user_id = ?2 ORDER BY updated_at DESC, id DESC LIMIT ?1");
    if (!stmt) return;
    stmt->bind(1, kMaxIndexedWorkspaces).bind(2, kOwnerAccountId);
    each_row(*stmt, [&](const Statement& row) {
      entries.push_back(WorkspaceIndexEntry{row.column_text(0), row.column_text(1), row.column_text(2),
                                            row.column_text(3), row.column_int64(4), row.column_int64(5)});
    });
  }
  write_or_report(projects_dir, kWorkspaceIndexFile, render_workspace_index(entries));
}

}  // namespace

void upsert_workspace_item(ConnectionGuard& writer, int64_t workspace_id, std::string_view kind,
                           std::string_view ref, std::string_view display, std::string_view note, bool ok) {
  const std::string_view trimmed_ref = text::trim(ref);
  if (trimmed_ref.empty()) return;
  run_ignoring_errors(writer,
                      "INSERT INTO workspace_items (workspace_id, kind, ref, display, note, ok) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT(workspace_id, kind, ref) DO UPDATE SET "
                      "display = CASE WHEN excluded.display != '' THEN excluded.display ELSE display END, "
                      "note = CASE WHEN excluded.note != '' THEN excluded.note ELSE note END, "
                      "ok = excluded.ok, updated_at = datetime('now')",
                      workspace_id, kind, trimmed_ref,
                      text::truncate_chars_marked(display, kMaxWorkspaceItemTextChars),
                      text::truncate_chars_marked(note, kMaxWorkspaceItemTextChars), int64_t{ok ? 1 : 0});
}

std::optional<int64_t> workspace_for_run(ConnectionGuard& writer, std::string_view session_id) {
  const std::string_view id = text::trim(session_id);
  if (id.empty()) return std::nullopt;
  return first_int(writer, "SELECT workspace_id FROM workspace_items WHERE kind = 'run' AND ref = ?1 LIMIT 1",
                   id);
}

void file_workspace_event(Database& db, const WorkspacePlaces& places, int64_t conversation_id,
                          std::string_view session_id, const json& payload) {
  const std::string_view session = text::trim(session_id);
  const EventFacts facts = collect_facts(payload);
  if (facts.folders.empty() && facts.files.empty() && facts.checks.empty() && facts.status.empty()) return;

  auto writer = db.lock_database_connection();
  // A workspace belongs to the account of the chat its work was asked in; another account's
  // workspace is never joined, even for the same folder.
  const int64_t user_id =
      first_int(writer, "SELECT user_id FROM conversations WHERE id = ?1", conversation_id).value_or(1);

  std::optional<int64_t> workspace = workspace_for_run(writer, session);
  for (size_t i = 0; !workspace && i < facts.folder_keys.size(); ++i)
    workspace =
        first_int(writer,
                  "SELECT i.workspace_id FROM workspace_items i JOIN workspaces w ON w.id = i.workspace_id "
                  "WHERE i.kind = 'folder' AND i.ref = ?1 AND w.user_id = ?2 LIMIT 1",
                  facts.folder_keys[i], user_id);
  for (size_t i = 0; !workspace && i < facts.folders.size(); ++i) {
    if (!is_in_sivo_projects_dir(facts.folders[i], places)) continue;
    auto leaf = folder_leaf_name(facts.folders[i]);
    if (!leaf) continue;
    const std::string family = work_family(*leaf);
    if (family.empty()) continue;
    workspace = first_int(writer,
                          "SELECT id FROM workspaces WHERE family = ?1 AND user_id = ?2 "
                          "ORDER BY updated_at DESC, id DESC LIMIT 1",
                          family, user_id);
  }

  if (!workspace) {
    if (facts.folders.empty() && facts.files.empty()) return;
    std::string name = "Untitled work";
    bool name_is_known = false;
    std::string home_dir;
    std::string family;
    for (const std::string& folder : facts.folders) {
      if (is_temp_dir_path(folder, places)) continue;
      if (home_dir.empty()) home_dir = folder;
      if (!name_is_known)
        if (auto leaf = folder_leaf_name(folder)) {
          if (std::string cleaned = clean_display_name(*leaf); !cleaned.empty()) {
            name = std::move(cleaned);
            name_is_known = true;
          }
        }
    }
    for (const std::string& folder : facts.folders) {
      if (!is_in_sivo_projects_dir(folder, places)) continue;
      if (auto leaf = folder_leaf_name(folder)) {
        family = work_family(*leaf);
        break;
      }
    }
    auto insert = Statement::prepare_cached(writer,
                                            "INSERT INTO workspaces (user_id, name, name_is_known, home_dir, "
                                            "family) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return;
    insert->bind(1, user_id)
        .bind(2, text::truncate_chars_marked(name, kMaxNameChars))
        .bind(3, int64_t{name_is_known ? 1 : 0})
        .bind(4, home_dir)
        .bind(5, family);
    if (!insert->run()) return;
    workspace = insert->last_insert_rowid();
  }

  for (size_t i = 0; i < facts.folders.size(); ++i)
    upsert_workspace_item(writer, *workspace, "folder", facts.folder_keys[i], facts.folders[i], "", true);
  for (const RunFile& file : facts.files)
    upsert_workspace_item(writer, *workspace, "file", file.key, file.path, file.note, true);
  for (const RunCheck& check : facts.checks)
    upsert_workspace_item(writer, *workspace, "check", text::to_lower(check.label), check.label, check.detail,
                          check.ok);
  if (!session.empty()) {
    std::string display(text::trim(
        first_text(writer, "SELECT title FROM operator_sessions WHERE id = ?1", session).value_or("")));
    if (display.empty()) display = facts.request;
    upsert_workspace_item(writer, *workspace, "run", session, display, facts.status, true);
  }
  upsert_workspace_item(
      writer, *workspace, "chat", std::to_string(conversation_id),
      first_text(writer, "SELECT title FROM conversations WHERE id = ?1", conversation_id).value_or(""), "",
      true);
  run_ignoring_errors(writer, "UPDATE workspaces SET updated_at = datetime('now') WHERE id = ?1", *workspace);
}

void finish_workspace_run(Database& db, const WorkspacePlaces& places, std::string_view session_id,
                          std::string_view status, std::string_view summary) {
  const std::string_view session = text::trim(session_id);
  if (session.empty()) return;

  int64_t workspace = 0;
  std::string home_dir;
  WorkspaceRecord record;
  bool owners_work = false;
  std::vector<std::string> folder_keys;
  {
    auto writer = db.lock_database_connection();
    auto found = workspace_for_run(writer, session);
    if (!found) return;
    workspace = *found;
    const std::string cut_status = text::truncate_chars_marked(status, kMaxStatusChars);
    run_ignoring_errors(writer,
                        "UPDATE workspace_items SET note = ?2, updated_at = datetime('now') "
                        "WHERE kind = 'run' AND ref = ?1",
                        session, cut_status);
    run_ignoring_errors(
        writer, "UPDATE workspaces SET status = ?2, summary = ?3, updated_at = datetime('now') WHERE id = ?1",
        workspace, cut_status, text::truncate_chars_marked(summary, kMaxSummaryChars));
    auto head = Statement::prepare_cached(writer,
                                          "SELECT home_dir, name, name_is_known, status, summary, "
                                          "created_at, updated_at, user_id FROM workspaces WHERE id = ?1");
    if (!head) return;
    head->bind(1, workspace);
    if (auto row = head->step(); !row || !*row) return;
    home_dir = head->column_text(0);
    record.name = head->column_text(1);
    record.name_is_known = head->column_int64(2) != 0;
    record.status = head->column_text(3);
    record.summary = head->column_text(4);
    record.created_at = head->column_text(5);
    record.updated_at = head->column_text(6);
    owners_work = head->column_int64(7) == kOwnerAccountId;

    auto items = Statement::prepare_cached(
        writer,
        "SELECT kind, display, note, ok, updated_at, ref FROM workspace_items WHERE workspace_id = ?1 "
        "ORDER BY created_at, id");
    if (!items) return;
    items->bind(1, workspace);
    each_row(*items, [&](const Statement& row) {
      const std::string kind = row.column_text(0);
      std::string display = row.column_text(1);
      std::string note = row.column_text(2);
      if (kind == "run") {
        record.runs.push_back({row.column_text(4), std::move(note), std::move(display)});
      } else if (kind == "file") {
        record.files.push_back({std::move(display), std::move(note), true});
      } else if (kind == "check") {
        record.checks.push_back({std::move(display), std::move(note), row.column_int64(3) != 0});
      } else if (kind == "folder") {
        record.folders.push_back(std::move(display));
        folder_keys.push_back(row.column_text(5));
      } else if (kind == "chat") {
        record.chats.push_back(std::move(display));
      }
    });
  }

  // Disk work happens without the writer held.
  for (auto& file : record.files) {
    std::error_code ec;
    file.exists = fs::exists(file.display, ec);
  }

  if (!record.name_is_known) {
    if (auto name = name_from_files(record.files, record.folders)) {
      auto writer = db.lock_database_connection();
      run_ignoring_errors(writer,
                          "UPDATE workspaces SET name = ?2, name_is_known = 1, family = ?3 WHERE id = ?1",
                          workspace, text::truncate_chars_marked(*name, kMaxNameChars), work_family(*name));
      record.name = text::truncate_chars_marked(*name, kMaxNameChars);
      record.name_is_known = true;
    }
  }

  // The projects folder is the machine user's, the owner's: another account's work that named no
  // folder stays in its account's run folders, and the index lists the owner's work alone.
  if (text::trim(home_dir).empty() && places.projects_dir && owners_work) {
    std::error_code ec;
    fs::create_directories(*places.projects_dir, ec);
    const std::string folder_name = home_folder_name(record.name);
    auto home = ec ? Result<fs::path>(fail(ec.message()))
                   : confine_path(*places.projects_dir, folder_name, PathPresence::kMayBeMissing);
    if (home && (fs::create_directories(*home, ec), !ec) && fs::is_directory(*home, ec)) {
      home_dir = normalize_path_text((*places.projects_dir / folder_name).string());
      auto writer = db.lock_database_connection();
      run_ignoring_errors(writer, "UPDATE workspaces SET home_dir = ?2 WHERE id = ?1", workspace, home_dir);
    }
  }

  if (!text::trim(home_dir).empty()) {
    // The record goes only into the projects folder or into one of the folders the run itself
    // worked in; a home folder from anywhere else is not written to.
    const std::string home_key = path_key(home_dir);
    const bool own_folder = std::find(folder_keys.begin(), folder_keys.end(), home_key) != folder_keys.end();
    const bool in_projects =
        places.projects_dir && lies_under(home_key, path_key(places.projects_dir->string()));
    if (fs::path(home_dir).is_absolute() && (own_folder || in_projects))
      write_or_report(home_dir, kWorkspaceRecordFile, render_workspace_record(record));
    else
      log::err("[workspace] could not write " + (fs::path(home_dir) / kWorkspaceRecordFile).string() +
               ": the folder is neither one the run worked in nor inside the projects folder");
  }

  if (places.projects_dir && owners_work) rewrite_index(db, *places.projects_dir);
}

}  // namespace sivo::db
