#include "api/models/route_lanes.h"

#include "core/env.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "db/settings_store.h"

namespace sivo::api::models {

std::shared_ptr<lanes::LaneSupervisor> route_lanes(const LaneReadingDeps& lanes) {
  return lanes.supervisor ? lanes.supervisor->get() : nullptr;
}

lanes::FolderContext route_folders(const LaneReadingDeps& lanes) {
  if (auto l = route_lanes(lanes)) return l->folders();
  const Env& env = ProcessEnv::instance();
  return lanes::FolderContext::from_process(app_local_data_dir(env), env);
}

std::string active_model(db::Database* database) {
  if (!database) return {};
  auto v = db::read_setting_row(*database, kOwnerAccountId, "active_model");
  return v ? std::string(text::trim(*v)) : std::string();
}

boost::asio::awaitable<std::string> resolved_active_model(const ModelsDeps& deps) {
  if (!deps.resolve_active_model) co_return active_model(deps.database);
  auto resolving = deps.resolve_active_model();
  co_return co_await std::move(resolving);
}

}  // namespace sivo::api::models
