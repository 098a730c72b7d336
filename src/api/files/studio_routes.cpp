#include "api/files/studio_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "core/workspace_roots.h"
#include "files/local/file_ops.h"
#include "files/paths/path_rule.h"
#include "files/projects/editors.h"
#include "files/text/repo_map.h"
#include "server/auth/crypto_kit.h"
#include "server/mime_types.h"

namespace sivo::api::files {
namespace {

// The name every studio page answers its state command to.
constexpr const char* kStateAction = "getState";

json agent_api(const char* app, const char* route, json formats) {
  return {{"tool", "drive_studio_app"},
          {"app", app},
          {"route", route},
          {"state_action", kStateAction},
          {"proof_action", "screenshot"},
          {"export_formats", std::move(formats)}};
}

json studio_app(const char* id, const char* name, const char* kind, const char* icon, const char* summary) {
  return {{"id", id}, {"name", name}, {"kind", kind}, {"icon", icon}, {"summary", summary}};
}

// The fixed catalogue of the workbench's studio apps, in the order the workbench shows them.
json studio_app_catalog() {
  json apps = json::array();
  auto project = [&](const char* id, const char* name, const char* icon, const char* summary,
                     const char* tpl) {
    json a = studio_app(id, name, "project", icon, summary);
    a["template"] = tpl;
    apps.push_back(std::move(a));
  };
  auto app = [&](const char* id, const char* name, const char* icon, const char* summary, const char* target,
                 json api = nullptr) {
    json a = studio_app(id, name, "app", icon, summary);
    a["launch_target"] = target;
    if (!api.is_null()) a["agent_api"] = std::move(api);
    apps.push_back(std::move(a));
  };
  auto workflow = [&](const char* id, const char* name, const char* icon, const char* summary,
                      const char* pipeline) {
    json a = studio_app(id, name, "workflow", icon, summary);
    a["pipeline"] = pipeline;
    apps.push_back(std::move(a));
  };
  project("site_builder", "Site Builder", "\U0001F310",
          "Landing pages, product sites, docs, and app frontends.", "website");
  project("fullstack", "Full-Stack App", "\U0001F9E9",
          "Frontend plus backend starter with routes, API, and deploy notes.", "fullstack_app");
  json build_center = agent_api("build-center", "/build-center.html", {"json"});
  build_center["commands"] = {"configureProject", "setRuntime",       "setTargets",
                              "addCapability",    "removeCapability", "validate",
                              "exportManifest",   "requestBuild",     "requestDeviceTest"};
  app("build_center", "Build Center", "\U0001F4E6",
      "Configure runtimes, target platforms, hardware permissions, build profiles, and device proof.",
      "build_center", std::move(build_center));
  project("three_d_game", "3D Game Studio", "\U0001F9CA",
          "Three.js starter for worlds, objects, gameplay, and export.", "three_d_game");
  app("three_d_studio", "3D Studio", "\U0001F39B\uFE0F",
      "Windowed model editor for scenes, meshes, exports, and previews.", "3d_studio",
      agent_api("3d-studio", "/3d-studio.html", {"gltf", "stl"}));
  app("world_lab", "Vudir Odi", "\U0001F30D",
      "Build playable 3D worlds with terrain, scenery, behavior, weather, and export.", "world_lab",
      agent_api("world-lab", "/world-lab.html", {"gltf", "stl"}));
  app("image_studio", "Image Studio", "\U0001F5BC\uFE0F",
      "Layered image creation and editing with selections, masks, drawing, and local AI.", "image_studio",
      agent_api("image-studio", "/image-studio.html", {"png"}));
  app("video_studio", "Video Studio", "\U0001F3AC",
      "Multi-track video and audio editing with trims, keyframes, markers, and interchange.", "video_studio",
      agent_api("video-studio", "/video-studio.html", {"json", "otio", "edl"}));
  app("visual_notes", "Visual Notes", "\U0001F5D2\uFE0F",
      "Arrange text, media, files, and ink on a shared visual board.", "notes");
  app("workspace_files", "Files", "\U0001F4C1",
      "Browse, preview, and organize local and connected project files.", "files");
  workflow("image_lab", "Image Lab", "\U0001F5BC\uFE0F",
           "Prompt-driven image generation and editing with Sivo' built-in Stable Diffusion runtime.",
           "creative");
  workflow("music_video", "Music Video", "\U0001F3B5",
           "Build lyric videos and soundtrack-driven visual projects.", "video");
  app("code_editor", "Code Editor", "\U0001F4BB", "Open the current project in VS Code, Cursor, or VSCodium.",
      "code_editor");
  return apps;
}

http::Response catalogue(const http::Request&, const FilesDeps& deps) {
  json editors = json::array();
  for (const auto& e : sf::list_installed_editors(*deps.env))
    editors.push_back({{"id", e.id}, {"name", e.name}, {"path", e.path}});
  return answer({{"ok", true},
                 {"apps", studio_app_catalog()},
                 {"editors", std::move(editors)},
                 {"projects_root", file_projects_root(*deps.env).string()}});
}

// Agent sandboxes.

fs::path home_or_temp(const Env& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

// An empty setting counts as unset.
fs::path sandbox_root(const Env& env) {
  if (auto root = env.get("SIVO_RARERORID_SANDBOX_ROOT"); root && !root->empty()) return *root;
  return home_or_temp(env) / ".sivora" / "rarerorid-sandboxes";
}

json sandbox_permissions(bool with_delete) {
  json p = {{"files_inside_sandbox", "read_write"},
            {"files_outside_sandbox", "import_with_user_action"},
            {"network", "off_until_needed"},
            {"shell", "operator_tool_policy"},
            {"desktop", "operator_approval_gate"}};
  if (with_delete) p["delete"] = "soft_delete_or_trash";
  return p;
}

json sandbox_contract(const fs::path& root) {
  return {
      {"kind", "sivo_rarerorid_agent_sandbox"},
      {"ok", true},
      {"version", 1},
      {"local_device_creatable", true},
      {"default_root", root.string()},
      {"truth",
       {{"is_real_os_vm_today", false},
        {"is_agent_sandbox_today", true},
        {"can_be_created_on_device", true},
        {"runner", "webview_iframe_plus_scoped_project_files"},
        {"upgrade_path",
         {"native process/container runner for desktop", "Android app-private runtime services",
          "macOS app-sandbox bookmarks for user-selected external folders"}}}},
      {"isolation_model",
       {{"iframe_sandbox",
         {{"enabled", true},
          {"tokens", {"allow-scripts", "allow-forms", "allow-popups", "allow-modals", "allow-downloads"}},
          {"same_origin", false},
          {"note", "Generated apps run in an isolated frame unless explicitly opened by the user."}}},
        {"project_files",
         {{"scoped_root", root.string()},
          {"agent_write_scope", "sandbox/files, sandbox/artifacts, sandbox/logs, sandbox/snapshots"},
          {"external_files", "import/copy only, never direct arbitrary path writes"}}},
        {"network",
         {{"default", "ask_or_project_setting"},
          {"web_fetch", "through Sivo tools with SSRF/policy checks"}}},
        {"device_access",
         {{"camera", "ask"},
          {"microphone", "ask"},
          {"clipboard", "ask"},
          {"desktop_control", "operator_approval_gate"}}}}},
      {"agent_contract",
       {{"sivo_role", "friendly coordinator: asks clarifying questions, keeps the brief, explains results"},
        {"operator_role", "agentic worker: edits, runs, tests, checkpoints, and reports evidence"},
        {"handoff",
         "Sivo passes a scoped sandbox id and brief to Operator; Operator writes evidence back into the "
         "sandbox."},
        {"no_hardcoded_prompt_examples", true},
        {"ttft_contract_ms", 3000}}},
      {"checkpoint_policy",
       {{"manifest_file", "sandbox.json"},
        {"checkpoint_every", "major edit, app launch, export, test pass/fail, or before risky actions"},
        {"resume_packet",
         {"current app", "open files", "brief", "latest artifact", "last test evidence", "known blockers"}}}},
      {"default_permissions", sandbox_permissions(true)},
      {"device_profiles",
       {{"phone",
         {{"mode", "app_private_sandbox"},
          {"heavy_background_work", "only_user_started_or_scheduled"},
          {"max_loaded_heavy_models", 1}}},
        {"desktop",
         {{"mode", "app_owned_project_sandbox"}, {"can_attach_external_folders", "with_user_grant"}}}}},
  };
}

// Lower-case ASCII letters, digits and single hyphens, never more than 64 characters and never a
// parent folder: other characters are dropped, separators become one hyphen.
std::string sandbox_id(std::string_view source, int64_t now) {
  std::string id;
  bool last_was_separator = false;
  for (const char c : source) {
    if (id.size() >= 64) break;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) {
      id.push_back(static_cast<char>(std::tolower(u)));
      last_was_separator = false;
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      if (!id.empty() && !last_was_separator) {
        id.push_back('-');
        last_was_separator = true;
      }
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? fmt::format("sandbox-{}", now) : id;
}

http::Response sandbox_status(const http::Request&, const FilesDeps& deps) {
  return answer(sandbox_contract(sandbox_root(*deps.env)));
}

http::Response sandbox_create(const json& body, const http::Request&, const FilesDeps& deps) {
  const fs::path root = sandbox_root(*deps.env);
  const json contract = sandbox_contract(root);
  const auto now = deps.clock->system_now();
  const int64_t seconds = unix_seconds(now);
  std::string name = trimmed_text_member(body, "name");
  if (name.empty()) name = "Sivo Rarerorid Sandbox";
  std::string wished = trimmed_text_member(body, "id");
  if (wished.empty()) wished = name;
  std::string device = trimmed_text_member(body, "device");
  if (device.empty()) device = "auto";
  const std::string id = sandbox_id(wished, seconds);
  const fs::path folder = root / id;
  json manifest = {{"id", id},
                   {"name", name},
                   {"created_at", seconds},
                   {"updated_at", seconds},
                   {"device_profile", device},
                   {"root", folder.string()},
                   {"status", "ready"},
                   {"permissions", sandbox_permissions(false)}};
  for (const char* sub : {"files", "artifacts", "logs", "snapshots", "tmp"}) {
    std::error_code ec;
    fs::create_directories(folder / sub, ec);
    if (ec) return answer({{"ok", false}, {"detail", ec.message()}, {"contract", contract}});
    manifest[std::string(sub) + "_dir"] = (folder / sub).string();
  }
  manifest["agent_contract"] = {{"sivo_chat", "brief, clarify, explain, and hand off scoped work"},
                                {"operator_chat", "execute, test, checkpoint, and report evidence"},
                                {"checkpoint_required", true},
                                {"evidence_required", true}};
  const auto member = [&](const char* key, json fallback) {
    return body.is_object() && body.contains(key) ? body[key] : fallback;
  };
  manifest["resume_packet"] = {{"brief", member("brief", nullptr)},
                               {"current_app", member("app", "workspace")},
                               {"last_evidence", json::array()},
                               {"known_blockers", json::array()}};
  const fs::path manifest_path = folder / "sandbox.json";
  if (auto written = sf::write_file_atomic(manifest_path, manifest.dump(2) + "\n"); !written)
    return answer({{"ok", false}, {"detail", written.error().message}, {"contract", contract}});
  return answer({{"ok", true},
                 {"sandbox", manifest},
                 {"manifest_path", manifest_path.string()},
                 {"contract", contract}});
}

// Signed studio artifact links: "<base64url payload>.<hex HMAC-SHA256 of that text>", the payload
// {"exp": unix seconds, "path": the file}. This node only checks links; whoever issues them holds
// the same key.

constexpr uint64_t kMaxArtifactBytes = 262'144'000;
constexpr std::array<std::string_view, 9> kArtifactTypes = {"glb", "gltf", "obj",  "stl", "ply",
                                                            "png", "jpg",  "jpeg", "webp"};

http::Response refusal(int status, std::string text) { return http::Response::text(status, std::move(text)); }

// The signing key, read afresh for every request, so a changed key takes effect at once; never
// made here.
std::variant<std::string, http::Response> artifact_key(const Env& env) {
  if (auto given = env.get("STUDIO_ARTIFACT_SECRET")) {
    const std::string_view key = text::trim(*given);
    if (key.size() >= 32) return std::string(key);
  }
  fs::path file = home_or_temp(env) / ".sivora" / "studio_artifact.key";
  if (auto named = env.get("STUDIO_ARTIFACT_SECRET_FILE")) file = *named;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    const std::string why =
        ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return refusal(503, "studio artifact signing key unavailable: " + why);
  }
  auto content = read_whole_file(file);
  if (!content) return refusal(503, "studio artifact signing key unavailable: could not read the key file");
  const std::string_view key = text::trim(*content);
  if (key.size() < 32) return refusal(503, "studio artifact signing key is invalid");
  return std::string(key);
}

bool inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// The payload object of a link; none for a link that is not "<payload>.<signature>" or whose
// payload does not decode.
std::optional<json> link_payload(std::string_view link) {
  const size_t dot = link.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto decoded = server::auth::base64url_decode(link.substr(0, dot));
  if (!decoded) return std::nullopt;
  auto payload = parse_json(*decoded);
  if (!payload || !payload->is_object()) return std::nullopt;
  return std::move(*payload);
}

// The router's check of an artifact link: signed with the key as it reads now, its payload an
// object, its expiry not passed. Without a usable key no link opens.
class ArtifactLinkVerifier final : public server::LinkVerifier {
 public:
  explicit ArtifactLinkVerifier(std::shared_ptr<const FilesDeps> deps) : deps_(std::move(deps)) {}
  bool opens(server::AppState&, std::string_view link, const server::RouteParams&) const override {
    const size_t dot = link.find('.');
    if (dot == std::string_view::npos) return false;
    auto key = artifact_key(*deps_->env);
    if (auto* refused = std::get_if<http::Response>(&key)) {
      log::out("[Studio] artifact link refused: " + refused->body);
      return false;
    }
    const std::string expected =
        server::auth::to_hex(server::auth::hmac_sha256(std::get<std::string>(key), link.substr(0, dot)));
    if (!server::auth::constant_time_equals(link.substr(dot + 1), expected)) return false;
    const auto payload = link_payload(link);
    if (!payload) return false;
    const json& exp = payload->contains("exp") ? (*payload)["exp"] : json();
    return exp.is_number_integer() && exp.get<int64_t>() >= unix_seconds(deps_->clock->system_now());
  }

 private:
  std::shared_ptr<const FilesDeps> deps_;
};

// The file an artifact link names; the router has checked its signature and expiry.
http::Response artifact(const http::Request& request, const FilesDeps& deps) {
  const std::string filename(request.param("filename").value_or(""));
  const auto payload = link_payload(request.param("token").value_or(""));
  if (!payload) return refusal(403, "Invalid studio artifact payload");
  const json& p = *payload;
  const std::string path =
      p.is_object() && p.contains("path") && p["path"].is_string() ? p["path"].get<std::string>() : "";
  std::error_code ec;
  const fs::path resolved = path.empty() ? fs::path() : fs::canonical(path, ec);
  if (path.empty() || ec) return refusal(404, "Studio artifact not found");
  const auto home = deps.env->get("HOME");
  if (!inside(resolved, home ? fs::path(*home) : fs::path()) && !inside(resolved, "/tmp"))
    return refusal(403, "Studio artifact path is not allowed");
  // The node's and its user's private locations lie in the home folder too: never served.
  for (const fs::path& private_place : sf::private_locations(rule_of(deps)))
    if (inside(resolved, private_place)) return refusal(403, "Studio artifact path is not allowed");
  std::string ext = text::ascii_lower(resolved.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (resolved.filename().string() != filename ||
      std::ranges::find(kArtifactTypes, ext) == kArtifactTypes.end())
    return refusal(403, "Studio artifact filename is not allowed");
  const auto status = fs::status(resolved, ec);
  if (ec || fs::is_directory(status)) return refusal(404, "Studio artifact not found");
  const uintmax_t size = fs::file_size(resolved, ec);
  if (ec) return refusal(404, "Studio artifact not found");
  if (size > kMaxArtifactBytes) return refusal(413, "Studio artifact is too large");
  auto bytes = read_file_or_reason(resolved);
  if (!bytes) return refusal(500, "Read error: " + bytes.error());
  std::string quoted = filename;
  std::ranges::replace(quoted, '"', '_');
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(server::mime_type_for_path(resolved)));
  r.headers.set("content-disposition", "inline; filename=\"" + quoted + "\"");
  r.headers.set("cache-control", "private, no-store");
  r.headers.set("x-content-type-options", "nosniff");
  r.body = std::move(*bytes);
  return r;
}

http::Response repo_map(const http::Request&, const FilesDeps&) {
  std::error_code ec;
  const fs::path root = fs::current_path(ec);
  const sf::RepoMap map = sf::map_repository(ec ? fs::path() : root);
  json entries = json::array();
  for (const auto& e : map.entries)
    entries.push_back({{"path", e.path},
                       {"file_type", e.file_type},
                       {"lines", e.lines},
                       {"functions", e.functions},
                       {"imports", e.imports}});
  return answer(
      {{"entries", std::move(entries)}, {"summary", map.summary}, {"root", ec ? "" : root.string()}});
}

// The studio driver in machine-result mode: the whole report, never shortened.
Awaitable drive(http::Request& request, const FilesDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  json body = std::move(std::get<json>(parsed));
  if (body.is_object()) body["_machine_result"] = true;
  if (!deps.drive_studio)
    co_return answer({{"ok", false},
                      {"result", {{"raw", "Error: this node has no studio driver"}}},
                      {"artifact_paths", json::array()}},
                     422);
  auto work = [&body, &deps] { return deps.drive_studio(body); };
  const operator_::StudioDriveResult driven = co_await server::run_blocking_work(*deps.blocking_pool, work);
  auto report = parse_json(driven.message);
  json result = report ? std::move(*report) : json{{"raw", driven.message}};
  const bool ok =
      result.is_object() && result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
  co_return answer({{"ok", ok}, {"result", std::move(result)}, {"artifact_paths", driven.artifact_paths}},
                   ok ? 200 : 422);
}

}  // namespace

server::RouteTable studio_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  return {
      // A fixed catalogue and the editors on the search path: the chat prompt asks it without a
      // credential to learn whether the studios are served.
      {.method = "GET",
       .path = "/api/rarerorid/studio",
       .handler = with_deps(deps, on_pool<catalogue>),
       .access = server::RouteAccess::public_},
      // Sandboxes are folders of the owner's home: made and described for the owner alone.
      {.method = "GET",
       .path = "/api/rarerorid/sandbox/status",
       .handler = with_deps(deps, on_pool<sandbox_status>),
       .access = server::RouteAccess::owner_sign_in},
      {.method = "POST",
       .path = "/api/rarerorid/sandbox/create",
       .handler = with_deps(deps, on_pool_with_body<sandbox_create>),
       .access = server::RouteAccess::owner_sign_in},
      // Any account drives the studio pages, which every account is served.
      {.method = "POST", .path = "/api/rarerorid/studio/drive", .handler = with_deps(deps, drive)},
      // The link's signature is its only credential: the router checks it.
      {.method = "GET",
       .path = "/files/studio-artifacts/{token}/{filename}",
       .handler = with_deps(deps, on_pool<artifact>),
       .access = server::RouteAccess::signed_link,
       .link = std::make_shared<const server::SignedLink>(
           server::SignedLink{.from = server::SignedLink::From::path_param,
                              .name = "token",
                              .verifier = std::make_shared<const ArtifactLinkVerifier>(deps)})},
      // Names and functions of the node's own source tree: the owner's.
      {.method = "GET",
       .path = "/api/repo-map",
       .handler = with_deps(deps, on_pool<repo_map>),
       .access = server::RouteAccess::owner_sign_in},
  };
}

}  // namespace sivo::api::files
