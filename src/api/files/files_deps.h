// What the files route family uses of its node: the operator's undo store, the node's own folders
// the owner's undo works under (every account's also under the working roots of its live runs),
// the home folder it never takes as a root, the blocking pool file work runs on, and the database
// that keeps the audit rows of each snapshot, undo and redo; and what the file manager reads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "core/keyed_locks.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "files/convert/document_text.h"
#include "files/convert/media.h"
#include "files/convert/preview.h"
#include "files/remote/file_host.h"
#include "http/blocking_pool.h"
#include "mesh/paired_peers.h"
#include "operator/door/tools.h"
#include "server/auth/audit_log.h"

namespace sivo::api::files {

struct FilesDeps {
  operator_::UndoStore* undo;
  std::vector<std::filesystem::path> owner_roots;  // the owner account's alone
  std::string home;
  const std::atomic<http::BlockingPool*>* blocking_pool;
  const operator_::LiveRunRoots* run_roots = nullptr;  // none: the workspace roots alone
  db::Database* db = nullptr;                          // none: no audit rows
  // The node's own list of route audit entries; none: the entries are only stored as rows.
  server::auth::KeptRouteAuditEntries* route_audit = nullptr;
  std::filesystem::path uploads_dir;                   // the folder GET /api/uploads/ serves

  // The file manager's: the environment its named folders come from, the node's data folder
  // (private to the path rule but for its uploads, outputs and models), this device's id and name,
  // the paired devices of an account (blocking), the client requests to them go through, the
  // mount table saved SMB machines are found in, and the folder pieces of uploads go to by default.
  const Env* env = &ProcessEnv::instance();
  const Clock* clock = &SystemClock::instance();  // the node's clock, for the time stamps the routes write
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_name;
  std::function<std::vector<mesh::PairedPeer>(int64_t)> peers_of;
  std::shared_ptr<HttpClient> http;
  sivo::files::MountTables mount_table = sivo::files::kSystemMountTables;
  std::filesystem::path chunk_dir = "/tmp/sivora-uploads";
  std::chrono::milliseconds peer_read_limit{15'000};
  std::chrono::milliseconds peer_write_limit{30'000};
  // SSH: the login name when the request names none, and the limit of each step of a listing.
  std::string ssh_user = "sivo";
  std::chrono::milliseconds ssh_limit{30'000};
  // SMB: the limit of each wait of a listing, and the lock the SMB library's calls take in turn.
  std::chrono::milliseconds smb_limit{30'000};
  std::shared_ptr<std::mutex> smb_library = std::make_shared<std::mutex>();
  // One lock per code studio folder: its commits follow each other.
  std::shared_ptr<KeyedLocks<std::string>> studio_locks = std::make_shared<KeyedLocks<std::string>>();
  // The lock of each settings document (the device's workspace list), and the web UI's folder,
  // whose vendor folder holds the Three.js copy the scene starter carries.
  db::SettingsKeyLocks* settings_locks = nullptr;
  std::filesystem::path ui_folder;
  // The converters of previews and media, found on the search path once.
  sivo::files::PreviewTools preview_tools;
  sivo::files::MediaTools media_tools;
  sivo::files::DocumentTools document_tools;
  // Drives one studio page of this node with the operator's studio driver (blocking); none: the
  // drive route answers that it cannot run.
  std::function<operator_::StudioDriveResult(const nlohmann::json& args)> drive_studio;
};

}  // namespace sivo::api::files
