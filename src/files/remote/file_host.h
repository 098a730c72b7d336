// Which machine a file route's `host` names: this device, one of the caller's paired devices
// (reached at the address its pairing recorded, with the token that device gave), or a saved file
// machine (an SMB share, reached here through where it is mounted). A discovery listing or a LAN
// announce never makes a host: a forwarded request only goes where the caller's own pairing leads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "mesh/paired_peers.h"

namespace sivo::files {

// One saved file machine (the device-wide setting `file_machines`).
struct FileMachineConfig {
  std::string name;  // what the host text selects it by, exactly
  std::string host;  // for SMB: //server/share
  std::string user;
  std::string machine_type;  // "smb" in any letter case is the kind reachable here
  std::string password;
  std::string domain;
};

struct LocalHost {};
struct PeerHost {
  mesh::PairedPeer peer;
};
struct MachineHost {
  FileMachineConfig machine;
};
using FileHost = std::variant<LocalHost, PeerHost, MachineHost>;

struct HostChoices {
  std::string own_id;
  std::string own_name;
  std::vector<mesh::PairedPeer> peers;  // the caller's account's paired devices
  std::vector<FileMachineConfig> machines;
};

// Blank or "local" (any case), this device's id or name: this device; then the first paired peer
// whose device id, name or label equals the text (exactly), when it has an address (without one,
// no later peer is looked at); then the saved machine of that name; otherwise
// "Unknown machine: <host>".
Result<FileHost> resolve_file_host(std::string_view host, const HostChoices& choices);

// "<name> • <first eight characters of the id>".
std::string device_label(std::string_view name, std::string_view device_id);

// The saved machines of the device (user 1's `file_machines`): empty when absent or unreadable.
std::vector<FileMachineConfig> load_file_machines(db::Database& db);

// //server/share in lower case, from a text written with either slash, any case and stray
// separators; otherwise the error that asks for that form.
Result<std::string> normalize_smb_share(std::string_view share);

// Decodes the four escapes the mount table writes (\040 space, \011 tab, \012 line feed, \134
// backslash), the backslash last.
std::string unescape_mount_field(std::string_view field);

// Where the mounts are listed: the first of the two files that opens (an empty second is not
// tried). The kernel's per-process table, else the system-wide one, unless a setting names a file.
struct MountTables {
  MountTables(std::filesystem::path first_table, std::filesystem::path second_table = {})
      : first(std::move(first_table)), second(std::move(second_table)) {}
  std::filesystem::path first;
  std::filesystem::path second;
};
inline const MountTables kSystemMountTables{"/proc/self/mounts", "/proc/mounts"};

// The local path inside the folder where the machine's share is mounted (a "cifs" or "smb3" line of
// the mount table). A path is taken inside the share unless it is already an absolute path inside
// the mount; "." and ".." pieces and NUL bytes are refused in both forms ("Unsafe SMB path"), and
// the canonical result must still lie inside the canonical mount folder (a link in the share may
// not lead out).
Result<std::filesystem::path> resolve_smb_path(const FileMachineConfig& machine, std::string_view path,
                                               const MountTables& mount_table);
// Whether `path` is the mount folder of the share itself (what no delete may remove).
bool is_share_root(const FileMachineConfig& machine, const std::filesystem::path& path,
                   const MountTables& mount_table);

}  // namespace sivo::files
