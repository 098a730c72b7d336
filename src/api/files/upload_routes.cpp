#include "api/files/upload_routes.h"

#include "api/common/route_deps.h"
#include "core/confined_path.h"
#include "core/whole_file.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;

struct Served {
  int status = 404;
  std::string body;
};

// The stored file, or the refusal: 404 for a missing or unreadable file, 403 for one that resolves
// outside the uploads folder.
Served read_upload(const fs::path& uploads, const std::string& name) {
  std::error_code ec;
  const fs::path file = fs::canonical(uploads / name, ec);
  if (ec) return {404, "File not found"};
  const fs::path root = fs::canonical(uploads, ec);
  if (!ec && !path_is_inside(root, file)) return {403, "Access denied"};
  std::optional<std::string> bytes = read_whole_file(file);
  if (!bytes) return {404, "File not found"};
  return {200, std::move(*bytes)};
}

// Serves the file `name` of `folder`; a name is one path component, so a slash in it is no separator.
boost::asio::awaitable<http::Response> serve_upload(http::Request& request, const FilesDeps& deps,
                                                    fs::path folder) {
  std::string name(request.param("filename").value_or(""));
  for (char& c : name)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  auto work = [&folder, &name] { return read_upload(folder, name); };
  Served served = co_await server::run_blocking_work(*deps.blocking_pool, work);
  if (served.status != 200) co_return http::Response::text(served.status, std::move(served.body));
  http::Response response =
      http::Response::text(200, std::move(served.body), std::string(upload_content_type(name)));
  response.headers.set("content-disposition", "inline; filename=\"" + name + "\"");
  co_return response;
}

boost::asio::awaitable<http::Response> get_upload(http::Request& request, const FilesDeps& deps) {
  co_return co_await serve_upload(request, deps, deps.uploads_dir);
}

// The media studio's mixes and effects are written to the uploads folder's "media" folder and
// answered as "/uploads/media/<name>".
boost::asio::awaitable<http::Response> get_media_upload(http::Request& request, const FilesDeps& deps) {
  co_return co_await serve_upload(request, deps, deps.uploads_dir / "media");
}

}  // namespace

std::string_view upload_content_type(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"txt", "text/plain"},
      {"json", "application/json"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

server::RouteTable upload_routes(const std::shared_ptr<const FilesDeps>& deps) {
  return {{.method = "GET",
           .path = "/api/uploads/{filename}",
           .handler = common::with_deps(deps, get_upload),
           .access = server::RouteAccess::public_},
          {.method = "GET",
           .path = "/uploads/media/{filename}",
           .handler = common::with_deps(deps, get_media_upload),
           .access = server::RouteAccess::public_}};
}

}  // namespace sivo::api::files
