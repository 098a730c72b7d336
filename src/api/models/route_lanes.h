// What the model routes read of the lanes: the process-wide lane supervisor (none before the app
// installs it), the model folders, and the active chat model.
#pragma once

#include <memory>
#include <string>

#include "db/database.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_folders.h"

namespace sivo::api::models {

std::shared_ptr<lanes::LaneSupervisor> route_lanes();
// The supervisor's folders; without one, those of the data folder SIVO_APP_DATA_DIR names (or the
// user's default data folder).
lanes::FolderContext route_folders();
// The `active_model` setting of user 1, trimmed ("" when unset).
std::string active_model(db::Database* database);

}  // namespace sivo::api::models
