#include "api/files/media_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "files/convert/media.h"
#include "files/local/file_ops.h"
#include "files/paths/path_rule.h"
#include "files/remote/file_host.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
namespace sf = sivo::files;
using nlohmann::json;

constexpr uint64_t kPictureLimit = 64ull * 1024 * 1024;

// The local file `host` and `path` name (a mounted share's through its mount), or the answer.
std::variant<fs::path, http::Response> locate(const http::Request& request, const FilesDeps& deps,
                                              bool any_host) {
  const http::QueryParams query(request.query);
  const std::string path = query.get("path").value_or("");
  if (any_host) {
    sf::HostChoices choices{
        deps.device_id, deps.device_name,
        deps.peers_of ? deps.peers_of(request.context.account_id) : std::vector<mesh::PairedPeer>{},
        deps.db ? sf::load_file_machines(*deps.db) : std::vector<sf::FileMachineConfig>{}};
    auto host = sf::resolve_file_host(query.get("host").value_or("local"), choices);
    if (!host) return http::Response::text(400, host.error().message);
    if (std::holds_alternative<sf::PeerHost>(*host))
      return http::Response::text(404, "Peer thumbnails are not available here yet.");
    if (auto* machine = std::get_if<sf::MachineHost>(&*host)) {
      auto mounted = sf::resolve_smb_path(machine->machine, path, deps.mount_table);
      if (!mounted) return http::Response::text(400, mounted.error().message);
      return *mounted;
    }
  }
  auto local = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps));
  if (!local) return http::Response::text(400, local.error().message);
  return local->path();
}

http::Response probe(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  auto local =
      sf::resolve_workspace_path(query.get("path").value_or(""), WorkspaceAccess::read, rule_of(deps));
  if (!local) return http::Response::json(200, dump_json(json{{"detail", local.error().message}}));
  return http::Response::json(200, dump_json(sf::probe_media(local->path(), deps.media_tools)));
}

http::Response bytes_answer(sf::MediaBytes made, const std::string& type) {
  if (made.status != 200) return http::Response::text(made.status, std::move(made.body));
  http::Response out = http::Response::text(200, std::move(made.body), type);
  out.headers.set("cache-control", "public, max-age=3600");
  out.headers.set("x-content-type-options", "nosniff");
  return out;
}

http::Response thumbnail(const http::Request& request, const FilesDeps& deps) {
  auto located = locate(request, deps, true);
  if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
  const fs::path& file = std::get<fs::path>(located);
  std::error_code ec;
  if (!fs::exists(file, ec)) return http::Response::text(404, "File not found");
  const std::string kind = sf::media_kind(file);
  if (kind == "picture") {
    auto bytes = sf::read_regular_file(file, kPictureLimit);
    if (!bytes) return http::Response::text(500, "Read failed");
    const std::string ext = text::ascii_lower(file.extension().string());
    const std::string type = ext == ".png"    ? "image/png"
                             : ext == ".gif"  ? "image/gif"
                             : ext == ".webp" ? "image/webp"
                             : ext == ".bmp"  ? "image/bmp"
                             : ext == ".avif" ? "image/avif"
                                              : "image/jpeg";
    return bytes_answer({200, std::move(*bytes)}, type);
  }
  if (kind != "video") return http::Response::text(400, "Unsupported file type for thumbnail");
  const http::QueryParams query(request.query);
  const auto asked = http::parse_int64(query.get("size").value_or(""));
  const uint32_t width = asked && *asked > 0 && *asked <= 4096 ? static_cast<uint32_t>(*asked) : 200;
  auto work_root = ensure_private_temp_root(deps.data_dir);
  if (!work_root) return http::Response::text(500, work_root.error().message);
  return bytes_answer(sf::video_thumbnail(file, width, deps.media_tools, *work_root), "image/jpeg");
}

http::Response transcode(const http::Request& request, const FilesDeps& deps) {
  auto located = locate(request, deps, false);
  if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
  const fs::path& file = std::get<fs::path>(located);
  std::error_code ec;
  if (!fs::exists(file, ec)) return http::Response::text(404, "File not found");
  auto work_root = ensure_private_temp_root(deps.data_dir);
  if (!work_root) return http::Response::text(500, work_root.error().message);
  http::Response out = bytes_answer(sf::transcode_to_mp4(file, deps.media_tools, *work_root), "video/mp4");
  if (out.status == 200) {
    std::string name = text::lossy_utf8(file.stem().string());
    for (char& c : name)
      if (c == '"' || static_cast<unsigned char>(c) < 0x20) c = '_';
    out.headers.set("content-disposition", "inline; filename=\"" + name + ".mp4\"");
    out.headers.remove("cache-control");
  }
  return out;
}

}  // namespace

server::RouteTable media_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"GET", "/files/probe", with_deps(deps, on_pool<probe>)},
      {"GET", "/files/thumbnail", with_deps(deps, on_pool<thumbnail>)},
      {"GET", "/files/transcode", with_deps(deps, on_pool<transcode>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
