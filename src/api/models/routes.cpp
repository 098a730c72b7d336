#include "api/models/routes.h"

#include "api/models/capability_audit.h"
#include "api/models/database_routes.h"
#include "api/models/doctor.h"
#include "api/models/gpu_routes.h"
#include "api/models/lane_listing.h"
#include "api/models/local_model_list.h"
#include "api/models/swarm_gpu_status.h"
#include "api/models/system_info.h"
#include "api/models/lane_model_routes.h"

namespace sivo::api::models {

server::RouteTable routes(ModelsDeps deps) {
  auto shared = std::make_shared<const ModelsDeps>(std::move(deps));
  server::RouteTable table = lane_model_routes(shared);
  for (auto& row : gpu_routes(shared)) table.push_back(std::move(row));
  for (auto& row : lane_listing_routes(shared)) table.push_back(std::move(row));
  for (auto& row : local_model_list_routes(shared)) table.push_back(std::move(row));
  for (auto& row : system_info_routes(shared)) table.push_back(std::move(row));
  for (auto& row : swarm_gpu_routes(shared)) table.push_back(std::move(row));
  for (auto& row : doctor_routes(shared)) table.push_back(std::move(row));
  for (auto& row : database_routes(shared)) table.push_back(std::move(row));
  for (auto& row : capability_routes(shared)) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::models
