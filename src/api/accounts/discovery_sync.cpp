#include "api/accounts/discovery_sync.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/accounts/account_import.h"
#include "api/accounts/discovery_client.h"
#include "core/log.h"
#include "core/request_context.h"
#include "db/settings_store.h"
#include "server/auth/subject_user.h"

namespace sivo::api::accounts {
namespace {

// Everything one run needs, copied out of the request that started it: the run outlives it.
struct SyncRun {
  db::Database* database;
  std::shared_ptr<mesh::MeshPeerList> mesh_peers;
  std::shared_ptr<mesh::MeshSyncState> mesh_sync;
  int64_t account_id;
  std::vector<std::string> urls;
  std::string username, password, email;
  bool registering;
  DeviceRegistration device;
  std::optional<std::string> tailscale, endpoint_at_start;
  std::function<nlohmann::json()> gpus;
  // Read for a running tunnel's URL; a sign-in never starts one.
  std::shared_ptr<mesh::TunnelState> tunnel;
};

void run_account_sync(SyncRun& run) {
  db::Database& db = *run.database;
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "discovery_url", run.urls.front());
  HttpClient client;
  auto signed_in = discovery_login_with(client, run.urls, run.username, run.password, run.mesh_peers.get());
  if (!signed_in && run.registering) {
    if (auto registered = register_discovery_account(client, run.urls, run.username, run.password, run.email);
        !registered) {
      log::out("[Discovery] Register failed (non-fatal): " + registered.error().message);
    } else {
      signed_in = discovery_login_with(client, run.urls, run.username, run.password, run.mesh_peers.get());
    }
  }
  if (!signed_in) {
    log::out("[Discovery] Login failed (non-fatal): " + signed_in.error().message);
    return;
  }
  log::out("[Discovery] Login OK — " + std::to_string(signed_in->devices.size()) + " peers found");
  (void)db::upsert_setting(db, nullptr, run.account_id, "discovery_token", signed_in->discovery_token);
  if (run.mesh_peers)
    mesh::upsert_discovered_peers(*run.mesh_peers, signed_in->devices, run.device.device_id);

  run.device.token = signed_in->discovery_token;
  run.device.endpoint =
      ensure_public_endpoint(db, run.tailscale, run.endpoint_at_start, {.tunnel = run.tunnel.get()});
  run.device.tailscale = run.tailscale;
  if (run.gpus) run.device.gpus = run.gpus();
  auto registered = register_device_with_discovery(client, run.urls, run.device);
  if (!registered) {
    log::out("[Discovery] Device registration failed: " + registered.error().message);
    return;
  }
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "public_endpoint", *registered);
  if (run.mesh_sync) run.mesh_sync->set_preferred_endpoint(*registered);
}

}  // namespace

void start_discovery_account_sync(const AccountsDeps& deps, const std::string& username,
                                  const std::string& password, const std::string& email, bool registering) {
  const auto env = deps.effective_env();
  std::vector<std::string> urls = discovery_base_urls(env, *deps.database);
  if (urls.empty()) {
    log::out("[Discovery] No discovery URL configured; skipping account device sync.");
    return;
  }
  // The first address is the finder from now on, for this node's later discovery calls too.
  deps.env_overrides->set("SIVO_DISCOVERY_URL", urls.front());
  const auto account = server::auth::resolve_subject_user_id(*deps.database, username);
  auto run = std::make_shared<SyncRun>(SyncRun{.database = deps.database,
                                               .mesh_peers = deps.mesh_peers,
                                               .mesh_sync = deps.mesh_sync,
                                               .account_id = account ? *account : kOwnerAccountId,
                                               .urls = std::move(urls),
                                               .username = username,
                                               .password = password,
                                               .email = email,
                                               .registering = registering,
                                               .device = {.device_id = deps.device_id,
                                                          .device_name = deps.device_name,
                                                          .port = deps.server_port,
                                                          .canonical_port = deps.canonical_port,
                                                          .public_ip_url = public_ip_echo_url(env)},
                                               .tailscale = tailscale_endpoint(env, deps.server_port),
                                               .endpoint_at_start = deps.public_endpoint,
                                               .gpus = deps.gpus,
                                               .tunnel = deps.tunnel});
  auto sync = [run] {
    try {
      run_account_sync(*run);
    } catch (const std::exception& e) {
      log::err(std::string("[Discovery] account sync ended by an error: ") + e.what());
    }
  };
  if (http::BlockingPool* pool = deps.blocking_pool.load()) {
    pool->submit(std::move(sync));
    return;
  }
  sync();
}

}  // namespace sivo::api::accounts
