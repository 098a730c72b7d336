// What the model routes read of the lanes: the node's lane supervisor (none before the node starts
// one), the model folders, and the active chat model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/models/models_deps.h"
#include "db/database.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_folders.h"

namespace sivo::api::models {

std::shared_ptr<lanes::LaneSupervisor> route_lanes(const LaneReadingDeps& lanes);
// The supervisor's folders; without one, those of the data folder SIVO_APP_DATA_DIR names (or the
// user's default data folder).
lanes::FolderContext route_folders(const LaneReadingDeps& lanes);
// The `active_model` setting of user 1, trimmed ("" when unset).
std::string active_model(db::Database* database);
// The chat model as the chat resolves it (it may settle and store the setting when the stored one
// is served by nothing); without the node's resolver, the stored setting.
boost::asio::awaitable<std::string> resolved_active_model(const ModelsDeps& deps);

}  // namespace sivo::api::models
