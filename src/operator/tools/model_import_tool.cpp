#include "operator/tools/model_import_tool.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>

#include "core/text.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string text_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : std::string();
}

// The host of an http(s) address: after "://" up to "/", "?" or "#", without user information,
// a bracketed IPv6 address between its brackets, else without a port.
std::string address_host(std::string_view lower) {
  std::string_view rest = lower.substr(lower.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos)
    rest = rest.substr(0, colon);
  return std::string(rest);
}

std::string studio_of(std::string_view app) {
  static constexpr std::array<std::string_view, 3> kWorld = {"world-lab", "world_lab", "worldlab"};
  static constexpr std::array<std::string_view, 4> kStudio = {"3d-studio", "3d_studio", "three-d-studio", "three_d_studio"};
  for (std::string_view a : kWorld)
    if (app == a) return "world-lab";
  for (std::string_view a : kStudio)
    if (app == a) return "3d-studio";
  return {};
}

StudioDriveResult refused(std::string text) { return {"Error: " + std::move(text), {}}; }

}  // namespace

std::expected<std::string, std::string> check_model_address(std::string_view url) {
  const std::string lower = text::ascii_lower(text::trim(url));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return std::unexpected("url must be a public http(s) link");
  const std::string path = lower.substr(0, lower.find_first_of("?#"));
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  if (ext != "glb" && ext != "gltf" && ext != "obj" && ext != "stl")
    return std::unexpected("url must point to a .glb/.gltf/.obj/.stl model");
  const std::string host = address_host(lower);
  if (host.empty() || host == "localhost" || host.ends_with(".local")) return std::unexpected("url host is not allowed");
  return ext;
}

StudioDriveResult run_fetch_and_import_model(const ModelImportServices& s, const json& args) {
  const std::string url = text_arg(args, "url");
  const auto ext = check_model_address(url);
  if (!ext) return refused(ext.error());
  const std::string given_app = text_arg(args, "app");
  const std::string app = studio_of(given_app.empty() ? "world-lab" : given_app);
  if (app.empty()) return refused("app must be world-lab or 3d-studio");
  if (s.http == nullptr || s.outbound == nullptr) return refused("could not build http client: this node has no outbound client");

  // One more byte than the cap is read, so a body just over it is told from one at it.
  PublicFetchRequest request;
  request.url = url;
  request.total_timeout = std::chrono::seconds(45);
  request.max_redirects = 0;
  request.max_bytes = kModelImportMaxBytes + 1;
  request.cancel = s.drive.cancel;
  const PublicFetchOutcome fetched = fetch_public_url(*s.http, std::move(request), *s.outbound);
  if (!fetched) {
    if (fetched.error().kind == HttpErrorKind::body_too_large)
      return refused(fmt::format("model is too large (more than {} bytes; cap {})", kModelImportMaxBytes,
                                 kModelImportMaxBytes));
    if (fetched.error().kind == HttpErrorKind::blocked)
      return refused("url resolves to a private/internal address (blocked)");
    return refused("could not fetch model: " + fetched.error().message);
  }
  const int status = fetched->response.head.status;
  if (status < 200 || status > 299) return refused(fmt::format("model URL returned status {}", status));
  const std::string& body = fetched->response.body;
  if (body.size() < 16) return refused("fetched model was empty or not a real file");
  if (body.size() > kModelImportMaxBytes)
    return refused(fmt::format("model is too large ({} bytes; cap {})", body.size(), kModelImportMaxBytes));

  const SystemClock system;
  const auto now = (s.clock ? *s.clock : static_cast<const Clock&>(system)).system_now().time_since_epoch();
  const std::string name =
      fmt::format("_fim_{}.{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), *ext);
  const fs::path staged = s.uploads / name;
  std::error_code ec;
  fs::create_directories(s.uploads, ec);
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) {
      fs::remove(staged, ec);
      return refused("could not stage model for the studio: could not write " + staged.string());
    }
  }
  json command = {{"action", "importModel"}, {"url", "/api/uploads/" + name}};
  if (const std::string wanted = text_arg(args, "name"); !wanted.empty()) command["name"] = wanted;
  StudioDriveResult driven = run_drive_studio_app_tool(
      s.drive, json{{"app", app}, {"commands", json::array({std::move(command)})}, {"screenshot", true}});
  fs::remove(staged, ec);
  driven.message =
      fmt::format("Fetched {} bytes from {} and imported into {}.\n{}", body.size(), url, app, driven.message);
  return driven;
}

}  // namespace sivo::operator_
