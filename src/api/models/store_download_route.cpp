#include "api/models/store_download_route.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_access.h"
#include "api/models/model_download_job.h"
#include "api/models/route_lanes.h"
#include "core/confined_path.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "http/event_stream.h"
#include "lanes/model_folders.h"
#include "server/auth/crypto_kit.h"
#include "server/task_runner.h"

namespace sivo::api::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string upper_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_gguf_name(std::string_view name) {
  return name.size() > 5 && text::ascii_lower(name.substr(name.size() - 5)) == ".gguf";
}

struct SplitPart {
  uint32_t part = 0;
  uint32_t total = 0;
};

std::optional<uint32_t> digits_u32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<SplitPart> split_part(std::string_view name) {
  std::string base = text::ascii_lower(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
  if (base.size() >= 5 && base.ends_with(".gguf")) base.resize(base.size() - 5);
  const auto of = base.rfind("-of-");
  if (of == std::string::npos) return std::nullopt;
  const std::string head = base.substr(0, of);
  const auto dash = head.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto part = digits_u32(std::string_view(head).substr(dash + 1));
  const auto total = digits_u32(std::string_view(base).substr(of + 4));
  if (!part || !total || *part < 1 || *part > *total) return std::nullopt;
  return SplitPart{*part, *total};
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1073741824ULL) return fmt::format("{} MB", bytes / 1048576ULL);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

std::optional<uint64_t> free_space(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// The repository's file list; none when it could not be read.
std::optional<std::vector<HubFileEntry>> read_file_list(HttpClient& client, const HubOrigins& hub,
                                                        const std::string& repository) {
  HttpRequest request;
  request.url = hub.origin + "/api/models/" + repository + "?blobs=true";
  request.headers.emplace_back("User-Agent", "Sivo/1.0");
  request.connect_timeout = std::chrono::milliseconds(12'000);
  request.total_timeout = std::chrono::seconds(12);
  request.no_proxy = is_loopback_url(request.url);
  request.max_body_bytes = 32u << 20;
  auto got = client.fetch(std::move(request));
  if (!got) {
    log::out(fmt::format("[Store] file list for {}: {}", repository, got.error().message));
    return std::nullopt;
  }
  if (got->head.status < 200 || got->head.status > 299) {
    log::out(fmt::format("[Store] file list for {}: HTTP {}", repository, got->head.status));
    return std::nullopt;
  }
  const json doc = parse_json_or_discarded(got->body);
  if (doc.is_discarded()) return std::nullopt;
  return hub_gguf_entries(doc);
}

}  // namespace

bool is_safe_relative_path(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  bool first = true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view seg = name.substr(start, end - start);
    if (seg == "..") return false;
    if (first && seg == ".") return false;
    if (seg.find(':') != std::string_view::npos) return false;  // a drive prefix
    first = false;
    start = end + 1;
  }
  return true;
}

std::string encode_hub_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool is_hub_repository_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  const auto slash = id.find('/');
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) return false;
  for (const std::string_view part : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (part.empty() || part.front() == '.' || part.front() == '-' || part.find("..") != std::string_view::npos)
      return false;
    for (unsigned char c : part)
      if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::vector<HubFileEntry> hub_gguf_entries(const json& document) {
  std::vector<HubFileEntry> out;
  if (!document.is_object()) return out;
  auto siblings = document.find("siblings");
  if (siblings == document.end() || !siblings->is_array()) return out;
  for (const auto& s : *siblings) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
    HubFileEntry e;
    e.name = s["rfilename"].get<std::string>();
    if (!is_gguf_name(e.name) || e.name.find("..") != std::string::npos) continue;
    const json* lfs = s.contains("lfs") && s["lfs"].is_object() ? &s["lfs"] : nullptr;
    if (s.contains("size") && s["size"].is_number_unsigned())
      e.size = s["size"].get<uint64_t>();
    else if (s.contains("blobSize") && s["blobSize"].is_number_unsigned())
      e.size = s["blobSize"].get<uint64_t>();
    else if (lfs && lfs->contains("size") && (*lfs)["size"].is_number_unsigned())
      e.size = (*lfs)["size"].get<uint64_t>();
    const json* stated = s.contains("size")       ? &s["size"]
                         : s.contains("blobSize") ? &s["blobSize"]
                         : s.contains("lfs") && s["lfs"].is_object() && s["lfs"].contains("size")
                             ? &s["lfs"]["size"]
                             : nullptr;
    if (stated && stated->is_number_unsigned()) e.stated_size = stated->get<uint64_t>();
    if (lfs && lfs->contains("sha256") && (*lfs)["sha256"].is_string()) {
      std::string sha = text::ascii_lower((*lfs)["sha256"].get<std::string>());
      if (sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos) e.sha256 = sha;
    }
    out.push_back(std::move(e));
  }
  return out;
}

DownloadPlan plan_store_download(const std::string& repository, const std::string& requested,
                                 const std::string& filename, const std::optional<std::vector<HubFileEntry>>& list,
                                 const std::string& hub_host,
                                 const std::function<uint64_t(const std::string&)>& installed_size,
                                 std::optional<uint64_t> free_bytes) {
  DownloadPlan plan;
  std::vector<const HubFileEntry*> whole;
  if (list)
    for (const auto& e : *list)
      if (!split_part(e.name)) whole.push_back(&e);
  const HubFileEntry* chosen = nullptr;
  HubFileEntry unlisted;
  if (!requested.empty()) {
    if (auto part = split_part(requested)) {
      std::string names;
      for (const auto* e : whole) names += (names.empty() ? "" : ", ") + e->name;
      plan.message = fmt::format(
          "{} is part {} of {} of a split model. The store downloads whole files, and one part cannot be loaded on "
          "its own.{}",
          requested, part->part, part->total,
          list && !whole.empty() ? fmt::format(" Whole files in this repository: {}.", names) : std::string());
      return plan;
    }
    if (list) {
      for (const auto& e : *list)
        if (e.name == requested) chosen = &e;
      if (!chosen) {
        plan.message = fmt::format(
            "{} lists no file named {} in {}. The list the store showed may be out of date; open the model's details "
            "and pick a file from the fresh list.",
            hub_host, requested, repository);
        return plan;
      }
    } else {
      unlisted.name = requested;
      chosen = &unlisted;
    }
  } else {
    if (!list) {
      plan.message = fmt::format(
          "Could not read the file list for {} from {}, so there is nothing to choose from. Check the connection and "
          "try again, or open the model's details and pick a file.",
          repository, hub_host);
      return plan;
    }
    if (list->empty()) {
      plan.message = fmt::format("{} lists no GGUF files, so there is nothing the local engine can run.", repository);
      return plan;
    }
    if (whole.empty()) {
      plan.message = fmt::format(
          "Every GGUF in {} is split into parts (-00001-of-0000N.gguf). The store downloads whole files; pick a "
          "repository that publishes single-file quants.",
          repository);
      return plan;
    }
    for (const char* mark : {"Q4_K_M", "Q5_K_M", "Q4_K", "Q8_0"}) {
      for (const auto* e : whole)
        if (upper_text(e->name).find(mark) != std::string::npos) {
          chosen = e;
          break;
        }
      if (chosen) break;
    }
    if (!chosen)
      for (const auto* e : whole)
        if (!chosen || e->size >= chosen->size) chosen = e;
  }
  plan.remote_name = chosen->name;
  plan.expected_size = chosen->size;
  plan.expected_sha256 = chosen->sha256;
  // The local file is a bare name in the models folder, whatever folder the repository keeps it in.
  const std::string& source = filename.empty() ? chosen->name : filename;
  plan.local_name = source.substr(source.find_last_of("/\\") == std::string::npos ? 0 : source.find_last_of("/\\") + 1);
  if (const uint64_t have = installed_size(plan.local_name); have > 0) {
    plan.kind = DownloadPlan::Kind::already_installed;
    plan.installed_bytes = have;
    return plan;
  }
  constexpr uint64_t kHeadroom = 536870912ULL;
  if (plan.expected_size > 0 && free_bytes && *free_bytes < plan.expected_size + kHeadroom) {
    plan.message = fmt::format("{} needs {} of free space and the models drive has {} left. Free some space and try again.",
                               plan.remote_name, size_text(plan.expected_size + kHeadroom), size_text(*free_bytes));
    return plan;
  }
  plan.kind = DownloadPlan::Kind::download;
  return plan;
}

boost::asio::awaitable<http::Response> post_store_download(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);

  std::string model_id = text_member_or(body, "model_id");
  if (model_id.empty()) co_return common::json_answer({{"error", "model_id required"}});
  const std::string filename = text_member_or(body, "filename");
  std::string remote = std::string(text::trim(text_member_or(body, "remote_filename")));
  std::string repository = model_id.rfind("hf:", 0) == 0 ? model_id.substr(3) : model_id;
  const std::string requested = !remote.empty() ? remote : std::string(text::trim(filename));

  if (!is_safe_relative_path(filename) || !is_safe_relative_path(requested) ||
      (!filename.empty() && !is_gguf_name(filename)))
    co_return common::json_answer({{"error", "model filenames must be safe relative paths"}});
  if (!is_hub_repository_id(repository))
    co_return common::json_answer({{"error", "model_id must be a hub repository id (owner/name)"},
                                   {"model_id", model_id},
                                   {"status", "refused"}});

  const HubOrigins hub = hub_origins_from_env();
  std::shared_ptr<HttpClient> client = deps.lanes.http_client;
  http::BlockingPool* pool = deps.lanes.blocking_pool.load();
  std::optional<std::vector<HubFileEntry>> list;
  auto read_list = [client, hub, repository] { return read_file_list(*client, hub, repository); };
  if (pool) {
    auto reading = http::run_blocking(*pool, read_list);
    list = co_await std::move(reading);
  } else {
    list = read_list();
  }

  const fs::path models = lanes::app_models_dir(route_folders(deps.lanes));
  std::error_code ec;
  fs::create_directories(models, ec);
  auto installed = [&](const std::string& local) -> uint64_t {
    auto target = confine_path(models, local, PathPresence::kMayBeMissing);
    return target ? regular_file_size(*target) : 0;
  };
  const DownloadPlan plan =
      plan_store_download(repository, requested, filename, list, hub.host, installed, free_space(models));
  if (plan.kind == DownloadPlan::Kind::refused) {
    log::out(fmt::format("[Store] refused {}: {}", repository, plan.message));
    co_return common::json_answer({{"error", plan.message}, {"model_id", model_id}, {"status", "refused"}});
  }
  auto target = confine_path(models, plan.local_name, PathPresence::kMayBeMissing);
  if (!is_safe_relative_path(plan.remote_name) || !target)
    co_return common::json_answer({{"error", "model filenames must be safe relative paths"}});
  if (plan.kind == DownloadPlan::Kind::already_installed) {
    log::out(fmt::format("[Store] {} is already installed ({} bytes); nothing to download", plan.local_name,
                         plan.installed_bytes));
    co_return common::json_answer({{"bytes", plan.installed_bytes},
                                   {"filename", plan.local_name},
                                   {"model_id", model_id},
                                   {"path", target->string()},
                                   {"status", "already_installed"}});
  }
  fs::create_directories(target->parent_path(), ec);
  if (ec) co_return common::json_answer({{"error", "Cannot prepare download folder: " + ec.message()}});

  // Held by the task alone once it starts: the stream ends when the job lets go of its sender.
  auto job = std::make_shared<ModelDownloadJob>();
  job->download_id = server::auth::uuid_v4();
  job->model_id = model_id;
  job->repository = repository;
  job->remote_name = plan.remote_name;
  job->filename = plan.local_name;
  job->url = hub.origin + "/" + repository + "/resolve/main/" + encode_hub_path(plan.remote_name);
  job->dest_path = *target;
  job->partial_path = target->string() + ".partial";
  job->sidecar_path = target->string() + ".partial.json";
  job->expected_size = plan.expected_size;
  job->expected_sha256 = plan.expected_sha256;
  job->client = client;
  job->slot = deps.model_downloads;
  job->stop = std::make_shared<server::DownloadStop>();
  job->hub = hub;
  job->pool = pool;
  const uint64_t partial = regular_file_size(job->partial_path);
  log::out(fmt::format("[Store] download {}/{} -> {} ({} expected, {} already in the partial)", repository,
                       plan.remote_name, target->string(), plan.expected_size, partial));

  auto stream = http::make_line_stream_response(32);
  json chosen = {{"status", "chosen"},
                 {"download_id", job->download_id},
                 {"downloaded_bytes", partial},
                 {"filename", plan.local_name},
                 {"model_id", model_id},
                 {"remote_filename", plan.remote_name},
                 {"total_bytes", plan.expected_size}};
  if (!plan.expected_sha256.empty()) chosen["sha256"] = plan.expected_sha256;
  (void)stream.sender.try_send(dump_json(chosen) + "\n");
  job->lines = std::move(stream.sender);

  // Only a download that starts supersedes the active one.
  const std::string download_id = job->download_id;
  deps.model_downloads->replace({download_id, model_id, job->stop});
  server::BackgroundTask task;
  task.name = "model download " + job->download_id;
  task.body = [job](std::shared_ptr<server::AppState>, server::TaskScope& scope) {
    std::shared_ptr<server::TaskScope> held = scope.shared_from_this();
    DownloadSleep sleep = [held](std::chrono::milliseconds d) { return held->sleep(d); };
    return run_model_download_job(std::move(*job), std::move(sleep));
  };
  const std::function<bool(server::BackgroundTask)> start =
      deps.start_task ? deps.start_task->snapshot() : std::function<bool(server::BackgroundTask)>();
  if (!start || !start(std::move(task))) {
    deps.model_downloads->clear(download_id);
    co_return common::json_answer({{"error", "The node is not running downloads now; try again"}});
  }
  co_return std::move(stream.response);
}

boost::asio::awaitable<http::Response> post_store_download_cancel(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  const std::string wanted = std::string(text::trim(text_member_or(body, "download_id")));
  const std::optional<server::ActiveModelDownload> active = deps.model_downloads->current();
  if (!active) co_return common::json_answer({{"error", "no active model store download"}, {"ok", false}});
  if (!wanted.empty() && wanted != active->download_id)
    co_return common::json_answer({{"active_download_id", active->download_id},
                                   {"active_model_id", active->model_id},
                                   {"error", "download id mismatch"},
                                   {"ok", false}});
  active->stop->request(true);
  co_return common::json_answer({{"download_id", active->download_id},
                                 {"model_id", active->model_id},
                                 {"ok", true},
                                 {"status", "cancelling"}});
}

}  // namespace sivo::api::models
