#include "api/swarm/file_routes.h"

#include <charconv>
#include <memory>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "http/query_params.h"
#include "operator/door/checks.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "swarm/files/job_files.h"
#include "swarm/jobs/swarm_jobs.h"
#include "swarm/preview/live_backends.h"

namespace sivo::api::swarm_routes {

using boost::asio::awaitable;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

http::Response plain(int status, std::string text) { return http::Response::text(status, std::move(text)); }

std::optional<int64_t> id_param(const http::Request& request, std::string_view name) {
  const std::string text(request.param(name).value_or(""));
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

fs::path artifacts_folder(server::AppState& state, int64_t job_id) {
  return operator_::swarm_artifacts_dir(operator_::node_artifact_places(state).artifacts_root,
                                        static_cast<uint64_t>(job_id));
}

// The folder of deployed apps: beside the swarm artifacts, in the user's data folder.
fs::path deployed_apps_dir(server::AppState& state) {
  return operator_::node_artifact_places(state).artifacts_root.parent_path() / "deployed_apps";
}

// A model-written file as an answer: its own media type, never cached, fetchable from the
// sandboxed (opaque-origin) page that asks for it, without credentials.
http::Response page_file(const fs::path& file, std::string bytes, std::string cache_control) {
  http::Response response;
  response.status = 200;
  response.body = std::move(bytes);
  response.headers.set("content-type", swarm::media_type_for(file));
  response.headers.set("cache-control", std::move(cache_control));
  response.headers.set("access-control-allow-origin", "*");
  return response;
}

// A built page as the node publishes it: its three.js addresses point at the node's own pinned
// copies (only in what is sent; the file keeps its CDN addresses), so the preview and the deployed
// app fetch no code from outside.
http::Response published_page_file(const server::AppState& state, const fs::path& file, std::string bytes,
                                   std::string cache_control) {
  if (swarm::media_type_for(file).find("text/html") != std::string::npos)
    bytes = operator_::verify::serve_three_from_node(
        bytes, operator_::verify::three_cdn(*state.auth.env),
        operator_::verify::pinned_three_dir(operator_::verify::built_modules_dir()));
  return page_file(file, std::move(bytes), std::move(cache_control));
}

// Whether `link` is a link token made for the job and still good.
bool job_link_opens(const server::AppState& state, int64_t job_id, std::string_view link) {
  return swarm::verify_job_link_token(state.jwt_secret, job_id, text::trim(link), state.auth.now_seconds());
}

// The router's check of a job link: the token against the job id the path names (`id_param`).
class JobLinkVerifier final : public server::LinkVerifier {
 public:
  explicit JobLinkVerifier(std::string id_param) : id_param_(std::move(id_param)) {}
  bool opens(server::AppState& state, std::string_view link,
             const server::RouteParams& params) const override {
    for (const auto& [name, value] : params) {
      if (name != id_param_) continue;
      int64_t id = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
      return ec == std::errc() && ptr == value.data() + value.size() && job_link_opens(state, id, link);
    }
    return false;
  }

 private:
  std::string id_param_;
};

// The job, when this request may open its files. The router let the request through for a good
// link token of the job or for a credential of an account: the link opens the job whatever its
// account (read again only to tell which of the two the request brought), a credential only a job
// of its own account.
std::optional<db::SwarmJob> job_for_link(http::Request& request, server::AppState& state, int64_t job_id,
                                         std::string_view link_token) {
  const auto job = job_id >= 0 ? operator_::find_job(state, static_cast<uint64_t>(job_id)) : std::nullopt;
  if (!job) return std::nullopt;
  if (job_link_opens(state, job_id, link_token) ||
      swarm::swarm_job_visible_to(*job, request.context.account_id))
    return job;
  return std::nullopt;
}

// The node's live preview backends, made on first use.
std::shared_ptr<swarm::LivePreviewBackends> preview_backends(server::AppState& state) {
  return state.preview_backends.write([&](std::shared_ptr<swarm::LivePreviewBackends>& held) {
    if (!held) {
      const fs::path data_dir = state.database ? fs::path(state.database->path()).parent_path() : fs::path();
      held = std::make_shared<swarm::LivePreviewBackends>(*state.auth.env, *state.auth.clock, data_dir,
                                                          home_dir(*state.auth.env).value_or(fs::path()));
    }
    return held;
  });
}

bool visible_ascii(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// One request passed to the job's live backend: its method, its Content-Type (no other header)
// and its body; the answer's status and Content-Type, HTML with the page shim, nothing else of
// its headers (cookies, redirects).
awaitable<std::optional<http::Response>> proxy_to_backend(http::Request& request, server::AppState& state,
                                                          const swarm::LiveBackend& backend, std::string path,
                                                          const std::string& base) {
  while (path.starts_with("/")) path.erase(0, 1);
  const bool index = path.empty() || path == "index.html";
  HttpRequest forward;
  forward.method = request.method;
  forward.url = "http://127.0.0.1:" + std::to_string(backend.port) + "/" +
                (path == "index.html" ? "" : path) + (request.query.empty() ? "" : "?" + request.query);
  if (auto type = request.headers.get("content-type"); type && visible_ascii(*type))
    forward.headers.emplace_back("Content-Type", std::string(*type));
  forward.body = request.body;
  forward.connect_timeout = std::chrono::milliseconds(5000);
  forward.total_timeout = std::chrono::seconds(60);
  forward.no_proxy = true;
  // The backend listens only inside its own network namespace; its relay's socket is the way in.
  if (!backend.socket) co_return plain(502, "Live preview backend not reachable");
  forward.unix_socket = backend.socket->path();
  auto sending = server::run_blocking_work(state, [&state, forward = std::move(forward)]() mutable {
    return state.http_client->fetch(std::move(forward));
  });
  auto reply = co_await std::move(sending);
  if (!reply) co_return plain(502, "Live preview backend not reachable: " + reply.error().message);
  std::string type = "application/octet-stream";
  if (auto given = reply->head.header("content-type"); given && visible_ascii(*given)) type = *given;
  http::Response response;
  response.status = reply->head.status;
  if (index && reply->head.status == 404) {
    if (auto page = read_whole_file(backend.project_dir / "index.html")) {
      response.status = 200;
      type = "text/html; charset=utf-8";
      reply->body = std::move(*page);
    }
  }
  response.body = type.find("text/html") != std::string::npos
                      ? swarm::inject_preview_fetch_shim(text::lossy_utf8(reply->body), base)
                      : std::move(reply->body);
  response.headers.set("content-type", type);
  response.headers.set("cache-control", "no-store");
  response.headers.set("access-control-allow-origin", "*");
  co_return response;
}

bool previewable_pipeline(const db::SwarmJob& job) { return operator_::is_operator_agent_kind(job.pipeline); }

json preflight_of(server::AppState& state, int64_t job_id) {
  const auto files = swarm::list_job_artifact_files(artifacts_folder(state, job_id));
  bool index = false, html = false;
  for (const auto& f : files) {
    const std::string lower = text::ascii_lower(f.path);
    index = index || lower == "index.html";
    html = html || lower.ends_with(".html") || lower.ends_with(".htm");
  }
  const bool ready = index || html;
  return json{
      {"capabilities", {{"live_runtime", false}, {"static_artifact_preview", ready}}},
      {"cwd", ""},
      {"entrypoint", index ? "index.html" : ""},
      {"hints",
       ready ? json::array()
             : json::array({"Wait for the operator to finish or open the generated files from Artifacts"})},
      {"job_id", job_id},
      {"kind", ready ? "artifact" : "none"},
      {"missing", ready ? json::array() : json::array({"No previewable HTML artifact found"})},
      {"ready", ready},
      {"workspace", ""}};
}

awaitable<http::Response> list_artifacts(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "id");
  if (!id) co_return common::json_answer(400, json{{"error", "invalid job id"}});
  json files = json::array();
  if (swarm::find_visible_swarm_job(state, *id, request.context.account_id)) {
    auto list = [&state, id = *id] { return swarm::list_job_artifact_files(artifacts_folder(state, id)); };
    auto listing = server::run_blocking_work(state, list);
    for (const auto& f : co_await std::move(listing))
      files.push_back(
          json{{"path", f.path}, {"name", fs::path(f.path).filename().string()}, {"size", f.size}});
  }
  co_return common::json_answer(200, json{{"files", std::move(files)}, {"latest_workspace", ""}});
}

awaitable<http::Response> get_artifact(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "id");
  if (!id) co_return common::json_answer(400, json{{"error", "invalid job id"}});
  const std::string path(request.param("path").value_or(""));
  const auto job = swarm::find_visible_swarm_job(state, *id, request.context.account_id);
  if (!job || !previewable_pipeline(*job)) co_return plain(404, "artifact not found");
  const auto file = swarm::resolve_job_artifact_file(artifacts_folder(state, *id), path);
  if (!file) co_return plain(404, "artifact not found");
  auto reading = server::run_blocking_work(state, [file = *file] { return read_whole_file(file); });
  std::optional<std::string> bytes = co_await std::move(reading);
  if (!bytes) co_return plain(404, "artifact read failed");
  const std::string as_text = http::last_query_value(request.query, "as_text").value_or("");
  if (as_text == "1" || as_text == "true")
    co_return common::json_answer(200, json{{"content", text::lossy_utf8(*bytes)}, {"path", path}});
  co_return published_page_file(state, *file, std::move(*bytes), "no-store");
}

awaitable<http::Response> preflight(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "id");
  if (!id) co_return common::json_answer(400, json{{"error", "invalid job id"}});
  if (!swarm::find_visible_swarm_job(state, *id, request.context.account_id))
    co_return plain(404, "Preview job not found");
  auto building = server::run_blocking_work(state, [&state, id = *id] { return preflight_of(state, id); });
  json out = co_await std::move(building);
  out.update(job_link_urls(state, *id));
  co_return common::json_answer(200, out);
}

awaitable<http::Response> serve_preview(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "job_id");
  if (!id) co_return common::json_answer(400, json{{"error", "invalid job id"}});
  const std::string token(request.param("token").value_or(""));
  const std::string path(request.param("path").value_or(""));
  const auto job = job_for_link(request, state, *id, token);
  if (!job) co_return server::auth::auth_required_response();
  if (path == "launch" && request.method == "GET") {
    auto building = server::run_blocking_work(state, [&state, id = *id] { return preflight_of(state, id); });
    const json pre = co_await std::move(building);
    co_return common::json_answer(
        pre["ready"].get<bool>() ? 503 : 404,
        json{{"job_id", *id},
             {"kind", "artifact"},
             {"ok", false},
             {"preflight", pre},
             {"reason",
              "This app serves a job's preview straight from its built files; no live "
              "runtime runs for it here."},
             {"status", "artifact_only"}});
  }
  if (!previewable_pipeline(*job)) co_return plain(404, "Preview file not found");
  // A full-stack project runs as a live backend (in the sandbox) and the frame talks to it; any
  // other build is served from its files.
  auto ensuring = server::run_blocking_work(
      state, [&state, id = *id, account = job->account_id]() -> std::optional<swarm::LiveBackend> {
        std::error_code ec;
        const fs::path folder = fs::canonical(artifacts_folder(state, id), ec);
        if (ec) return std::nullopt;
        return preview_backends(state)->ensure(id, account, folder);
      });
  const std::optional<swarm::LiveBackend> backend = co_await std::move(ensuring);
  if (backend) {
    const std::string base = "/swarm/preview/" + token + "/" + std::to_string(*id) + "/";
    auto proxying = proxy_to_backend(request, state, *backend, path, base);
    std::optional<http::Response> proxied = co_await std::move(proxying);
    if (proxied) co_return std::move(*proxied);
  }
  if (request.method != "GET") co_return plain(404, "Preview file not found");
  const auto file = swarm::resolve_job_artifact_file(artifacts_folder(state, *id), path);
  if (!file) co_return plain(404, "Preview file not found");
  auto reading = server::run_blocking_work(state, [file = *file] { return read_whole_file(file); });
  std::optional<std::string> bytes = co_await std::move(reading);
  if (!bytes) co_return plain(404, "Preview file not found");
  co_return page_file(*file, std::move(*bytes), "no-store");
}

awaitable<http::Response> download(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "id");
  if (!id) co_return common::json_answer(400, json{{"error", "invalid job id"}});
  const auto job =
      job_for_link(request, state, *id, http::last_query_value(request.query, "token").value_or(""));
  // One answer for a job that is not there and one that is not the caller's.
  if (!job) co_return plain(404, "Job not found");
  auto packing = server::run_blocking_work(state, [&state, id = *id]() -> std::optional<Result<std::string>> {
    std::error_code ec;
    const fs::path folder = fs::canonical(artifacts_folder(state, id), ec);
    if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
    return swarm::pack_project_download(folder);
  });
  std::optional<Result<std::string>> packed = co_await std::move(packing);
  if (!packed) co_return plain(404, "No files to download for this job");
  if (!*packed) co_return plain(500, "Export failed: " + packed->error().message);
  http::Response response;
  response.status = 200;
  response.body = std::move(**packed);
  response.headers.set("content-type", "application/zip");
  response.headers.set("content-disposition",
                       "attachment; filename=\"sivo_app_" + std::to_string(*id) + ".zip\"");
  co_return response;
}

awaitable<http::Response> deploy(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "id");
  if (!id) co_return common::json_answer(400, json{{"error", "invalid job id"}});
  const auto job = swarm::find_visible_swarm_job(state, *id, request.context.account_id);
  if (!job) co_return plain(404, "Job not found");
  if (job->status != "done") co_return plain(400, "Job is not complete");
  const int64_t now_ms = state.auth.now_millis();
  auto copying = server::run_blocking_work(state, [&state, id = *id, now_ms] {
    const fs::path apps = deployed_apps_dir(state);
    std::error_code ec;
    fs::create_directories(apps, ec);
    return swarm::deploy_static_folder(artifacts_folder(state, id), apps / std::to_string(id), now_ms);
  });
  Result<std::vector<std::string>> copied = co_await std::move(copying);
  if (!copied) co_return plain(400, copied.error().message);
  co_return common::json_answer(200, json{{"deployed", true},
                                          {"files", copied->size()},
                                          {"job_id", *id},
                                          {"type", "static"},
                                          {"url", "/apps/" + std::to_string(*id) + "/index.html"}});
}

awaitable<http::Response> serve_app(http::Request& request, server::AppState& state) {
  const auto id = id_param(request, "id");
  if (!id || *id < 0) co_return plain(404, "Deployed app not found");
  const std::string path(request.param("path").value_or(""));
  if (!operator_::resolve_preview_index_html(path)) co_return plain(400, "Invalid app path");
  const fs::path folder = deployed_apps_dir(state) / std::to_string(*id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) co_return plain(404, "Deployed app not found");
  const auto file = swarm::resolve_job_artifact_file(folder, path);
  if (!file) co_return plain(404, "Deployed file not found");
  auto reading = server::run_blocking_work(state, [file = *file] { return read_whole_file(file); });
  std::optional<std::string> bytes = co_await std::move(reading);
  if (!bytes) co_return plain(404, "Deployed file not found");
  co_return published_page_file(state, *file, std::move(*bytes), "no-cache");
}

// A saved web project brought back as a finished build job: copied into the job's artifacts, so
// its preview, download and deploy work as for any build. A second import of the same project
// replaces the job of the first import (never any other job that happens to share its title).
awaitable<http::Response> import_saved_project(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto member = [&](const char* key, size_t index) -> json {
    if (body.is_object()) return body.value(key, json());
    if (body.is_array() && index < body.size()) return body[index];
    return json();
  };
  const json path_value = member("project_path", 0);
  if (!path_value.is_string()) co_return plain(400, "project_path must be a folder inside ~/SivoProjects");
  const std::string prompt = member("prompt", 1).is_string() ? member("prompt", 1).get<std::string>() : "";
  const bool reuse =
      member("reuse_existing", 2).is_boolean() ? member("reuse_existing", 2).get<bool>() : true;
  const auto profile = profile_dir(*state.auth.env);
  std::error_code ec;
  const fs::path projects = profile ? fs::canonical(*profile / "SivoProjects", ec) : fs::path();
  if (!profile || ec) co_return plain(400, "SivoProjects folder is unavailable");
  const fs::path project =
      fs::canonical(fs::path(std::string(text::trim(path_value.get<std::string>()))), ec);
  auto inside = [](const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto c = p.begin();
    for (; r != root.end(); ++r, ++c)
      if (c == p.end() || *r != *c) return false;
    return true;
  };
  if (ec || project == projects || !inside(projects, project) || !fs::is_directory(project, ec))
    co_return plain(400, "project_path must be a folder inside ~/SivoProjects");
  std::string title(text::trim(prompt));
  if (title.empty()) {
    const std::string name = project.filename().string();
    title = "Reusable saved project: " + (text::is_valid_utf8(name) && !name.empty() ? name : "Untitled");
  }
  const int64_t account = request.context.account_id;
  std::optional<db::SwarmJob> reused;
  if (reuse)
    reused = state.swarm_jobs.read([&](const std::map<uint64_t, json>& jobs) -> std::optional<db::SwarmJob> {
      for (const auto& [id, value] : jobs) {
        auto job = db::swarm_job_from_json(value);
        if (!job || job->status != "done" || job->prompt != title || job->account_id != account ||
            job->events.size() != 1)
          continue;
        const Result<json> data = parse_json(job->events[0].data);
        if (data && data->is_object() && data->value("type", "") == "saved_project_imported") return job;
      }
      return std::nullopt;
    });
  const int64_t id = reused ? reused->id : swarm::take_swarm_job_id(state);
  const int64_t now_ms = state.auth.now_millis();
  auto copying = server::run_blocking_work(state, [&state, project, id, now_ms] {
    const fs::path target = artifacts_folder(state, id);
    std::error_code mk;
    fs::create_directories(target.parent_path(), mk);
    return swarm::deploy_static_folder(project, target, now_ms);
  });
  Result<std::vector<std::string>> copied = co_await std::move(copying);
  if (!copied) co_return plain(400, copied.error().message);
  db::SwarmJob job;
  job.id = id;
  job.pipeline = "operator_build";
  job.prompt = title;
  job.status = "done";
  job.current_step = 4;
  job.created_at = reused ? reused->created_at : swarm::swarm_now_text(state);
  job.account_id = account;
  const json data{{"files_changed", *copied},
                  {"summary", "Saved project imported, previewed, and ready to deploy from Rarerorid."},
                  {"type", "saved_project_imported"}};
  job.events.push_back({"operator", "done", dump_json(data), swarm::swarm_now_text(state)});
  operator_::store_job(state, job);
  co_return common::json_answer(200,
                                json{{"created", !reused},
                                     {"files", copied->size()},
                                     {"id", id},
                                     {"job_id", id},
                                     {"ok", true},
                                     {"status", "done"},
                                     {"rarerorid_url", operator_::job_page_url(static_cast<uint64_t>(id))}});
}

}  // namespace

json job_link_urls(server::AppState& state, int64_t job_id) {
  const std::string token = swarm::make_job_link_token(state.jwt_secret, job_id,
                                                       state.auth.now_seconds() + swarm::kJobLinkTokenSecs);
  const std::string id = std::to_string(job_id);
  return json{{"preview_url", "/swarm/preview/" + token + "/" + id + "/index.html"},
              {"download_url", "/api/swarm/jobs/" + id + "/download?token=" + token}};
}

server::RouteTable file_routes() {
  using server::RouteAccess;
  using server::SignedLink;
  // The preview frame and the download link cannot carry a header: the router opens them for the
  // job's link token (or a bearer credential), and their handlers keep a job to its account.
  const auto download_link =
      std::make_shared<const SignedLink>(SignedLink{.from = SignedLink::From::query_param,
                                                    .name = "token",
                                                    .verifier = std::make_shared<const JobLinkVerifier>("id"),
                                                    .token_passes = true});
  const auto preview_link = std::make_shared<const SignedLink>(
      SignedLink{.from = SignedLink::From::path_param,
                 .name = "token",
                 .verifier = std::make_shared<const JobLinkVerifier>("job_id"),
                 .token_passes = true});
  server::RouteTable table = {
      {.method = "GET",
       .path = "/api/swarm/jobs/{id}/artifacts",
       .aliases = {"/swarm/jobs/{id}/artifacts"},
       .handler = list_artifacts},
      {.method = "GET",
       .path = "/api/swarm/jobs/{id}/artifacts/{*path}",
       .aliases = {"/swarm/jobs/{id}/artifacts/{*path}"},
       .handler = get_artifact},
      {.method = "GET",
       .path = "/api/swarm/jobs/{id}/preview/preflight",
       .aliases = {"/swarm/jobs/{id}/preview/preflight"},
       .handler = preflight},
      {.method = "GET",
       .path = "/api/swarm/jobs/{id}/download",
       .aliases = {"/swarm/jobs/{id}/download"},
       .handler = download,
       .access = RouteAccess::signed_link,
       .link = download_link},
      {.method = "POST",
       .path = "/api/swarm/jobs/import",
       .aliases = {"/swarm/jobs/import"},
       .handler = import_saved_project,
       // The saved projects lie in the device owner's own folder.
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/swarm/jobs/{id}/deploy",
       .aliases = {"/swarm/jobs/{id}/deploy"},
       .handler = deploy},
      // A deployed app is meant to be opened by anyone who has its address: public on purpose.
      {.method = "GET",
       .path = "/apps/{id}/{*path}",
       .aliases = {"/apps/{id}/"},
       .handler = serve_app,
       .access = RouteAccess::public_},
  };
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    table.push_back({.method = method,
                     .path = "/swarm/preview/{token}/{job_id}/{*path}",
                     .aliases = {"/swarm/preview/{token}/{job_id}/"},
                     .handler = serve_preview,
                     .access = RouteAccess::signed_link,
                     .link = preview_link});
  return table;
}

}  // namespace sivo::api::swarm_routes
