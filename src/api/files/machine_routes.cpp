#include "api/files/machine_routes.h"

#include <nlohmann/json.hpp>
#include <set>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/text.h"
#include "core/workspace_roots.h"
#include "files/remote/file_host.h"
#include "files/remote/ssh_browse.h"
#include "providers/provider_key_vault.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

json stored_record(const sf::FileMachineConfig& m) {
  return json{{"name", m.name},         {"host", m.host},
              {"user", m.user},         {"machine_type", m.machine_type},
              {"password", m.password}, {"domain", m.domain}};
}

http::Response list(const http::Request& request, const FilesDeps& deps) {
  json roots = json::array();
  for (const fs::path& r : list_workspace_roots(WorkspaceAccess::read, *deps.env))
    roots.push_back(r.string());
  json machines = json::array({json{{"name", "local"},
                                    {"host", "this device"},
                                    {"user", "local"},
                                    {"type", "local"},
                                    {"machine_type", "local"},
                                    {"source", "local"},
                                    {"is_local", true},
                                    {"home", home_folder(*deps.env).string()},
                                    {"projects_root", file_projects_root(*deps.env).string()},
                                    {"roots", std::move(roots)}}});
  std::set<std::string> used{"local"};
  for (const sf::FileMachineConfig& m :
       deps.db ? sf::load_file_machines(*deps.db) : std::vector<sf::FileMachineConfig>{})
    if (used.insert(m.name).second)
      machines.push_back({{"name", m.name},
                          {"host", m.host},
                          {"user", m.user},
                          {"machine_type", m.machine_type},
                          {"source", "saved"}});
  if (deps.peers_of)
    for (const mesh::PairedPeer& peer : deps.peers_of(request.context.account_id)) {
      const std::string name = sf::device_label(peer.name, peer.device_id);
      if (peer.base_url.empty() || !used.insert(name).second) continue;
      machines.push_back({{"name", name},
                          {"host", peer.base_url},
                          {"user", "mesh"},
                          {"machine_type", "peer"},
                          {"source", "lan"},
                          {"device_id", peer.device_id}});
    }
  return answer({{"machines", std::move(machines)}});
}

Status change_machines(const FilesDeps& deps, const std::function<void(json&)>& change) {
  if (!deps.db || !deps.settings_locks) return fail("no database");
  return db::update_setting_document(*deps.db, *deps.settings_locks, 1, "file_machines",
                                     [&](json& list) -> Status {
                                       if (!list.is_array()) list = json::array();
                                       change(list);
                                       return {};
                                     });
}

http::Response save(const json& body, const http::Request&, const FilesDeps& deps) {
  auto text_of = [&body](const char* key, const std::string& fallback) {
    return common::string_member(body, key).value_or(fallback);
  };
  sf::FileMachineConfig m{std::string(text::trim(text_of("name", ""))),
                          std::string(text::trim(text_of("host", ""))),
                          std::string(text::trim(text_of("user", deps.ssh_user))),
                          std::string(text::trim(text_of("machine_type", "ssh"))),
                          text_of("password", ""),
                          text_of("domain", "")};
  if (m.name.empty() || m.host.empty()) return answer({{"detail", "name and host are required"}});
  if (text::ascii_lower(m.machine_type) == "smb")
    if (auto mounted = sf::resolve_smb_path(m, "", deps.mount_table); !mounted)
      return answer({{"ok", false},
                     {"detail", mounted.error().message},
                     {"hint",
                      "Use the exact mounted CIFS source, such as //server/share. Sivo will not save an SMB "
                      "connection it cannot open."}},
                    400);
  // The password is kept sealed with this install's key, never in the clear.
  if (!m.password.empty()) {
    auto vault = providers::ProviderKeyVault::open(deps.data_dir);
    if (!vault) return answer({{"ok", false}, {"detail", vault.error().message}});
    auto sealed = vault->seal(m.password);
    if (!sealed) return answer({{"ok", false}, {"detail", sealed.error().message}});
    m.password = *sealed;
  }
  auto changed = change_machines(deps, [&](json& list) {
    json kept = json::array();
    for (json& entry : list)
      if (!entry.is_object() || entry.value("name", "") != m.name) kept.push_back(std::move(entry));
    kept.push_back(stored_record(m));
    list = std::move(kept);
  });
  if (!changed) return answer({{"ok", false}, {"detail", changed.error().message}});
  return answer({{"ok", true}, {"name", m.name}});
}

http::Response remove(const std::string& name, const FilesDeps& deps) {
  bool removed = false;
  auto changed = change_machines(deps, [&](json& list) {
    json kept = json::array();
    for (json& entry : list) {
      if (entry.is_object() && entry.value("name", "") == name)
        removed = true;
      else
        kept.push_back(std::move(entry));
    }
    list = std::move(kept);
  });
  if (!changed) return answer({{"ok", false}, {"detail", changed.error().message}});
  return answer({{"ok", removed}, {"name", name}});
}

http::Response serve_remove(const http::Request& request, const FilesDeps& deps) {
  return remove(std::string(request.param("name").value_or("")), deps);
}

Awaitable get_pubkey(http::Request& request, const FilesDeps& deps) {
  const int64_t account = request.context.account_id;
  auto work = [&deps, account] {
    return sf::ensure_ssh_key(sf::ssh_keys_in(deps.data_dir / "ssh", account));
  };
  auto key = co_await server::run_blocking_work(*deps.blocking_pool, work);
  if (!key) co_return answer({{"detail", key.error().message}});
  co_return answer({{"pubkey", *key}});
}

}  // namespace

std::optional<sf::FileMachineConfig> saved_machine_with_password(const FilesDeps& deps,
                                                                 const std::string& name) {
  if (!deps.db) return std::nullopt;
  for (sf::FileMachineConfig m : sf::load_file_machines(*deps.db)) {
    if (m.name != name) continue;
    if (providers::ProviderKeyVault::is_sealed(m.password)) {
      auto vault = providers::ProviderKeyVault::open(deps.data_dir);
      if (!vault) return std::nullopt;
      auto opened = vault->unseal(m.password);
      if (!opened) return std::nullopt;
      m.password = *opened;
    }
    return m;
  }
  return std::nullopt;
}

server::RouteTable machine_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"GET", "/files/machines", with_deps(deps, on_pool<list>)},
      {"POST", "/files/machines", with_deps(deps, on_pool_with_body<save>)},
      {"GET", "/files/machines/ssh-pubkey", with_deps(deps, get_pubkey)},
      {"DELETE", "/files/machines/{name}", with_deps(deps, on_pool<serve_remove>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
