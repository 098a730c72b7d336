#include "api/files/routes.h"

#include "api/files/bootstrap_routes.h"
#include "api/files/code_studio_routes.h"
#include "api/files/editor_routes.h"
#include "api/files/file_routes.h"
#include "api/files/hashline_routes.h"
#include "api/files/inspect_routes.h"
#include "api/files/machine_routes.h"
#include "api/files/media_routes.h"
#include "api/files/preview_routes.h"
#include "api/files/project_routes.h"
#include "api/files/smb_routes.h"
#include "api/files/ssh_routes.h"
#include "api/files/studio_routes.h"
#include "api/files/undo_routes.h"
#include "api/files/upload_routes.h"
#include "api/files/workspace_record_routes.h"
#include "api/files/worktree_routes.h"

namespace sivo::api::files {

server::RouteTable routes(FilesDeps deps) {
  const auto shared = std::make_shared<const FilesDeps>(std::move(deps));
  server::RouteTable table = undo_routes(shared);
  for (auto& row : upload_routes(shared)) table.push_back(std::move(row));
  for (auto& row : file_routes(shared)) table.push_back(std::move(row));
  for (auto& row : ssh_routes(shared)) table.push_back(std::move(row));
  for (auto& row : smb_routes(shared)) table.push_back(std::move(row));
  for (auto& row : worktree_routes(shared)) table.push_back(std::move(row));
  for (auto& row : hashline_routes(shared)) table.push_back(std::move(row));
  for (auto& row : project_routes(shared)) table.push_back(std::move(row));
  for (auto& row : code_studio_routes(shared)) table.push_back(std::move(row));
  for (auto& row : bootstrap_routes(shared)) table.push_back(std::move(row));
  for (auto& row : editor_routes(shared)) table.push_back(std::move(row));
  for (auto& row : preview_routes(shared)) table.push_back(std::move(row));
  for (auto& row : machine_routes(shared)) table.push_back(std::move(row));
  for (auto& row : media_routes(shared)) table.push_back(std::move(row));
  for (auto& row : workspace_record_routes(shared)) table.push_back(std::move(row));
  for (auto& row : inspect_routes(shared)) table.push_back(std::move(row));
  for (auto& row : studio_routes(shared)) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::files
