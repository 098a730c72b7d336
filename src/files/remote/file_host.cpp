#include "files/remote/file_host.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "files/paths/path_rule.h"

namespace sivo::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShareFormHint =
    "Enter SMB shares as //server/share, for example //filesrv/TeamFiles";

std::string share_key(std::string_view share) {
  std::string s(text::trim(share));
  for (char& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::ascii_lower(s);
}

// The mount folder of the share, from the mount table's "cifs" and "smb3" lines.
Result<fs::path> mount_folder_of(const std::string& canonical_share, const MountTables& tables) {
  std::ifstream in(tables.first);
  if (!in && !tables.second.empty()) in.open(tables.second);
  if (!in) return fail("Could not read mounted filesystems: " + std::string(std::strerror(errno)));
  const std::string wanted = share_key(canonical_share);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, folder, type;
    fields >> source >> folder >> type;
    if (type != "cifs" && type != "smb3") continue;
    if (share_key(unescape_mount_field(source)) == wanted) return fs::path(unescape_mount_field(folder));
  }
  return fail("The SMB share " + canonical_share +
              " is saved, but it is not mounted on this device. Mount it first, then reopen Files.");
}

// The pieces between separators, empty ones kept.
std::vector<std::string> split_at(std::string_view s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

bool unsafe_piece(std::string_view piece) {
  return piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos;
}

}  // namespace

std::string device_label(std::string_view name, std::string_view device_id) {
  return std::string(name) + " \u2022 " + std::string(device_id.substr(0, 8));
}

Result<FileHost> resolve_file_host(std::string_view raw, const HostChoices& choices) {
  const std::string host(text::trim(raw));
  if (host.empty() || text::ascii_lower(host) == "local") return LocalHost{};
  if (host == choices.own_id || host == choices.own_name) return LocalHost{};
  // The first peer the text names decides: one without an address ends the search of peers, and
  // a saved machine of that name is tried next.
  for (const mesh::PairedPeer& peer : choices.peers) {
    if (host != peer.device_id && host != peer.name && host != device_label(peer.name, peer.device_id)) continue;
    if (peer.base_url.empty()) break;
    return PeerHost{peer};
  }
  for (const FileMachineConfig& machine : choices.machines)
    if (machine.name == host) return MachineHost{machine};
  return fail("Unknown machine: " + host);
}

std::vector<FileMachineConfig> load_file_machines(db::Database& db) {
  std::vector<FileMachineConfig> out;
  const auto stored = db::read_setting_row(db, 1, "file_machines");
  if (!stored) return out;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return out;
  static constexpr const char* kFields[] = {"name", "host", "user", "machine_type", "password", "domain"};
  for (const nlohmann::json& item : *parsed) {
    std::string values[6];
    for (size_t i = 0; i < 6; ++i) {
      const nlohmann::json* v = nullptr;
      if (item.is_object() && item.contains(kFields[i])) v = &item[kFields[i]];
      if (item.is_array() && item.size() == 6) v = &item[i];
      if (!v || !v->is_string()) return {};  // one broken record makes the list unreadable
      values[i] = v->get<std::string>();
    }
    out.push_back({values[0], values[1], values[2], values[3], values[4], values[5]});
  }
  return out;
}

Result<std::string> normalize_smb_share(std::string_view share) {
  std::vector<std::string> pieces;
  for (const std::string& piece : split_at(share_key(share), '/'))
    if (!piece.empty()) pieces.push_back(piece);
  if (pieces.size() < 2) return fail(std::string(kShareFormHint));
  return "//" + pieces[0] + "/" + pieces[1];
}

std::string unescape_mount_field(std::string_view field) {
  std::string s(field);
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
  };
  replace_all("\\040", " ");
  replace_all("\\011", "\t");
  replace_all("\\012", "\n");
  replace_all("\\134", "\\");
  return s;
}

Result<fs::path> resolve_smb_path(const FileMachineConfig& machine, std::string_view raw,
                                  const MountTables& table) {
  if (text::ascii_lower(machine.machine_type) != "smb")
    return fail("Saved " + machine.machine_type + " machines are not browsable on this device yet.");
  auto share = normalize_smb_share(machine.host);
  if (!share) return std::unexpected(share.error());
  auto mount = mount_folder_of(*share, table);
  if (!mount) return std::unexpected(mount.error());
  std::string path(raw);
  for (char& c : path)
    if (c == '\\') c = '/';
  fs::path out;
  if (fs::path(path).is_absolute() && path_is_inside(*mount, fs::path(path))) {
    for (const auto& piece : fs::path(path))
      if (unsafe_piece(piece.string())) return fail("Unsafe SMB path");
    out = fs::path(path);
  } else {
    std::string rest(text::trim(path));
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    out = *mount;
    for (const std::string& piece : split_at(rest, '/')) {
      if (piece.empty()) continue;
      if (unsafe_piece(piece)) return fail("Unsafe SMB path");
      out /= piece;
    }
  }
  // A link inside the share may not lead out of the mount: compared in canonical forms.
  auto canonical_mount = canonicalize_lenient(mount->lexically_normal());
  auto canonical = canonicalize_lenient(out.lexically_normal());
  if (!canonical_mount || !canonical || !path_is_inside(*canonical_mount, *canonical))
    return fail("Unsafe SMB path");
  return *canonical;
}

bool is_share_root(const FileMachineConfig& machine, const fs::path& path, const MountTables& table) {
  auto root = resolve_smb_path(machine, "", table);
  return !root || *root == path;
}

}  // namespace sivo::files
