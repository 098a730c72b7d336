#include "api/models/route_lanes.h"

#include "core/env.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::api::models {

std::shared_ptr<lanes::LaneSupervisor> route_lanes(const LaneReadingDeps& lanes) {
  return lanes.supervisor ? lanes.supervisor->get() : nullptr;
}

lanes::FolderContext route_folders(const LaneReadingDeps& lanes) {
  if (auto l = route_lanes(lanes)) return l->folders();
  const Env& env = ProcessEnv::instance();
  std::filesystem::path data;
  if (auto d = env::non_blank(env, "SIVO_APP_DATA_DIR"))
    data = *d;
  else if (auto x = env::non_blank(env, "XDG_DATA_HOME"))
    data = std::filesystem::path(*x) / lanes::kApplicationIdentifier;
  else if (auto h = env::non_blank(env, "HOME"))
    data = std::filesystem::path(*h) / ".local" / "share" / lanes::kApplicationIdentifier;
  else
    data = std::filesystem::path(".") / lanes::kApplicationIdentifier;
  return lanes::FolderContext::from_process(data, env);
}

std::string active_model(db::Database* database) {
  if (!database) return {};
  auto v = db::read_setting_row(*database, kOwnerAccountId, "active_model");
  return v ? std::string(text::trim(*v)) : std::string();
}

}  // namespace sivo::api::models
