// fetch_and_import_model: a public .glb, .gltf, .obj or .stl model brought into Vudir Odi or the
// 3D Studio. The address is checked (http(s), a model extension, no local host name), fetched
// through the one outbound fetcher (its screen refuses internal addresses; no redirect is
// followed; 45 s; 16 bytes to 30 MiB), staged under a fresh name in the node's open uploads folder
// the studio pages load from, imported by a studio drive and deleted again.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/public_fetch.h"
#include "core/time.h"
#include "operator/tools/studio_drive_tool.h"

namespace sivo::operator_ {

inline constexpr size_t kModelImportMaxBytes = 31457280;

// The model's lower-cased extension ("glb", "gltf", "obj", "stl") when the address may be asked
// for, else the refusal text (without "Error: ").
std::expected<std::string, std::string> check_model_address(std::string_view url);

struct ModelImportServices {
  HttpClient* http = nullptr;
  const OutboundPolicy* outbound = nullptr;
  std::filesystem::path uploads;  // the node's open uploads folder (served at /api/uploads/)
  const Clock* clock = nullptr;   // names the staged copy; none: the system clock
  StudioDriveServices drive;
};

// Blocking.
StudioDriveResult run_fetch_and_import_model(const ModelImportServices& s, const nlohmann::json& args);

}  // namespace sivo::operator_
