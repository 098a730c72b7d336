#include "api/pages/routes.h"

#include "api/common/route_deps.h"
#include "api/pages/image_files.h"
#include "api/pages/page_table.h"
#include "api/pages/release_downloads.h"
#include "api/pages/release_files.h"
#include "api/pages/ui_pages.h"

namespace sivo::api::pages {
namespace {

using server::RouteAccess;
using server::RouteRow;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScript = "application/javascript; charset=utf-8";

// The pages of the web UI that the program carries compiled in, from the page-file table (a page
// the UI does not have has no route: its path is not found).
const UiPage& index_page() {
  static const UiPage page{"index.html", kHtml, compiled_ui_file("/index.html")};
  return page;
}
const UiPage& manifest_page() {
  static const UiPage page{"manifest.json", "application/manifest+json; charset=utf-8",
                           compiled_ui_file("/manifest.json")};
  return page;
}
const UiPage& favicon_page() {
  static const UiPage page{"favicon.png", "image/png", compiled_ui_file("/favicon.png")};
  return page;
}
const UiPage& favicon_ico_page() {
  static const UiPage page{"favicon.ico", "image/x-icon", compiled_ui_file("/favicon.ico")};
  return page;
}
const UiPage& download_page() {
  static const UiPage page{"download.html", kHtml, compiled_ui_file("/download.html")};
  return page;
}
const UiPage& files_page() {
  static const UiPage page{"filesystem.html", kHtml, compiled_ui_file("/filesystem.html")};
  return page;
}
const UiPage& windowing_page() {
  static const UiPage page{"app-windowing.js", kScript, compiled_ui_file("/app-windowing.js")};
  return page;
}

// A page or file answered from the cache within its recheck interval is answered in the route's
// own frame: most requests for the UI's files start and end there.
template <const UiPage& (*Page)()>
boost::asio::awaitable<http::Response> get_page(http::Request& request, const PagesDeps& deps) {
  if (auto recent = recent_ui_page_answer(request, deps, Page().file_name)) co_return std::move(*recent);
  co_return co_await serve_ui_page(request, deps, Page());
}

boost::asio::awaitable<http::Response> get_service_worker(http::Request&, const PagesDeps& deps) {
  co_return co_await serve_service_worker(deps, compiled_ui_file("/sw.js"));
}

boost::asio::awaitable<http::Response> get_ui_file(http::Request& request, const PagesDeps& deps) {
  if (auto recent = recent_ui_file_answer(request, deps)) co_return std::move(*recent);
  co_return co_await serve_ui_file(request, deps);
}

// The node's pinned three.js copies ("/vendor/three/three@<version>/<path>"), open to every origin:
// the sandboxed previews of built pages load them from an opaque origin.
boost::asio::awaitable<http::Response> get_three_copy(http::Request& request, const PagesDeps& deps) {
  // The awaited answer is assigned in a statement of its own: a co_await inside a conditional
  // expression leaves the compiler's temporaries in the frame it frees.
  std::optional<http::Response> answer = recent_ui_file_answer(request, deps);
  if (!answer) answer = co_await serve_ui_file(request, deps);
  http::Response r = std::move(*answer);
  r.headers.set("access-control-allow-origin", "*");
  co_return r;
}

boost::asio::awaitable<http::Response> get_settings_page(http::Request&, const PagesDeps&) {
  co_return temporary_redirect("/?settings=essentials");
}

// The plural spelling people type for the download page.
boost::asio::awaitable<http::Response> get_downloads_redirect(http::Request&, const PagesDeps&) {
  co_return temporary_redirect("/download.html");
}

template <ImageFolder Folder>
boost::asio::awaitable<http::Response> get_image(http::Request& request, const PagesDeps& deps) {
  const std::string name(request.param("filename").value_or(""));
  co_return co_await serve_image_file(deps, Folder, name);
}

boost::asio::awaitable<http::Response> get_showcase(http::Request& request, const PagesDeps& deps) {
  const std::string name(request.param("filename").value_or(""));
  co_return co_await serve_showcase_file(deps, name);
}

boost::asio::awaitable<http::Response> get_showcase_list(http::Request&, const PagesDeps& deps) {
  auto listing = serve_showcase_list(deps);
  co_return co_await std::move(listing);
}

// One release file: its name and content type.
struct ReleaseFile {
  std::string_view file_name;
  std::string_view content_type;
};

template <const ReleaseFile& File>
boost::asio::awaitable<http::Response> get_release_file(http::Request& request, const PagesDeps& deps) {
  co_return co_await serve_release_file(request, deps, File.file_name, File.content_type);
}

constexpr ReleaseFile kApk{"sivora.apk", "application/vnd.android.package-archive"};
constexpr ReleaseFile kDebugApk{"sivora-debug.apk", "application/vnd.android.package-archive"};
constexpr ReleaseFile kWindows{"sivora-desktop-windows-x86_64.exe", "application/octet-stream"};
constexpr ReleaseFile kLinux{"sivora-desktop-linux-x86_64", "application/octet-stream"};
constexpr ReleaseFile kLinuxDeb{"sivora-desktop-linux-x86_64.deb", "application/vnd.debian.binary-package"};
constexpr ReleaseFile kChecksums{"CHECKSUMS.sha256", "text/plain; charset=utf-8"};

boost::asio::awaitable<http::Response> get_version_manifest(http::Request&, const PagesDeps& deps) {
  co_return co_await serve_version_manifest(deps);
}

boost::asio::awaitable<http::Response> get_release_downloads(http::Request&, const PagesDeps& deps) {
  co_return co_await serve_release_downloads(deps);
}

boost::asio::awaitable<http::Response> get_editor_extension(http::Request&, const PagesDeps& deps) {
  co_return co_await serve_editor_extension(deps);
}

RouteRow public_get(std::string path, server::RouteHandler handler, std::vector<std::string> aliases = {}) {
  return RouteRow{.method = "GET",
                  .path = std::move(path),
                  .aliases = std::move(aliases),
                  .handler = std::move(handler),
                  .access = RouteAccess::public_};
}

}  // namespace

server::RouteTable routes(PagesDeps deps) {
  using common::with_deps;
  const auto d = std::make_shared<const PagesDeps>(std::move(deps));
  return {
      public_get("/", with_deps(d, get_page<index_page>), {"/index.html"}),
      public_get("/settings.html", with_deps(d, get_settings_page)),
      public_get("/download", with_deps(d, get_page<download_page>), {"/download.html"}),
      public_get("/downloads", with_deps(d, get_downloads_redirect), {"/downloads.html"}),
      public_get("/files", with_deps(d, get_page<files_page>), {"/filesystem.html"}),
      public_get("/manifest.json", with_deps(d, get_page<manifest_page>)),
      public_get("/sw.js", with_deps(d, get_service_worker)),
      public_get("/showcase/{filename}", with_deps(d, get_showcase)),
      {.method = "GET", .path = "/api/showcase", .handler = with_deps(d, get_showcase_list)},
      public_get("/assets/{filename}", with_deps(d, get_image<ImageFolder::assets>)),
      public_get("/app-windowing.js", with_deps(d, get_page<windowing_page>)),
      public_get("/sprites/{filename}", with_deps(d, get_image<ImageFolder::sprites>)),
      public_get("/sivora.vsix", with_deps(d, get_editor_extension)),
      public_get("/sivora.apk", with_deps(d, get_release_file<kApk>)),
      public_get("/sivora-debug.apk", with_deps(d, get_release_file<kDebugApk>)),
      public_get("/sivora-desktop-windows-x86_64.exe", with_deps(d, get_release_file<kWindows>)),
      public_get("/sivora-desktop-linux-x86_64", with_deps(d, get_release_file<kLinux>)),
      public_get("/sivora-desktop-linux-x86_64.deb", with_deps(d, get_release_file<kLinuxDeb>)),
      public_get("/CHECKSUMS.sha256", with_deps(d, get_release_file<kChecksums>)),
      public_get("/version.json", with_deps(d, get_version_manifest)),
      public_get("/api/releases/downloads", with_deps(d, get_release_downloads)),
      public_get("/favicon.ico", with_deps(d, get_page<favicon_ico_page>)),
      public_get("/favicon.png", with_deps(d, get_page<favicon_page>)),
      public_get("/vendor/three/{*path}", with_deps(d, get_three_copy)),
  };
}

server::RouteHandler ui_fallback(PagesDeps deps) {
  return common::with_deps(std::make_shared<const PagesDeps>(std::move(deps)), get_ui_file);
}

}  // namespace sivo::api::pages
