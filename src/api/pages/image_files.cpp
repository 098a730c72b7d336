#include "api/pages/image_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "api/pages/pages_deps.h"
#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "server/blocking_work.h"

namespace sivo::api::pages {
namespace {

namespace fs = std::filesystem;

// The folder joined by its fixed relative path, ".." taken lexically: the application source
// folder need not exist for its sibling "src" folder to be found.
fs::path folder_of(const PagesDeps& deps, std::string_view relative) {
  if (deps.folders.app_source_folder.empty()) return {};
  return (deps.folders.app_source_folder / ".." / "src" / std::string(relative)).lexically_normal();
}

// The outcome of a showcase look-up, before it becomes an answer.
struct ShowcaseRead {
  int status = 200;
  std::string text;  // the page, or the refusal's text
};

ShowcaseRead read_showcase(const fs::path& folder, std::string_view file_name) {
  std::error_code ec;
  const fs::path root = folder.empty() ? fs::path() : fs::canonical(folder, ec);
  if (folder.empty() || ec) return {404, "Showcase directory not found"};
  const fs::path target = fs::canonical(root / std::string(file_name), ec);
  if (ec) return {404, "Showcase file not found"};
  // Inside means: the folder's components lead the file's, one by one.
  auto file_part = target.begin();
  for (auto folder_part = root.begin(); folder_part != root.end(); ++folder_part, ++file_part)
    if (file_part == target.end() || *file_part != *folder_part) return {403, "Path outside showcase directory"};
  auto text = read_whole_file(target);
  if (!text || !text::is_valid_utf8(*text)) return {404, "Showcase file not found"};
  return {200, std::move(*text)};
}

}  // namespace

std::string_view image_content_type(ImageFolder folder, std::string_view name) {
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (folder == ImageFolder::assets && name.ends_with(".svg")) return "image/svg+xml";
  if (folder == ImageFolder::assets && name.ends_with(".gif")) return "image/gif";
  return "application/octet-stream";
}

boost::asio::awaitable<http::Response> serve_image_file(const PagesDeps& deps, ImageFolder folder,
                                                        std::string_view file_name) {
  if (file_name.find("..") != std::string_view::npos || file_name.find('/') != std::string_view::npos ||
      file_name.find('\\') != std::string_view::npos)
    co_return http::Response::text(400, "Invalid filename");
  const fs::path dir = folder_of(deps, folder == ImageFolder::assets ? "assets" : "sprites");
  const std::string name(file_name);
  auto read = [&dir, &name]() -> std::optional<std::string> {
    // A NUL would cut the name short at the system call; no file has one.
    if (dir.empty() || name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    return read_whole_file(dir / name);
  };
  std::optional<std::string> bytes = co_await server::run_blocking_work(deps.blocking_pool, std::move(read));
  if (!bytes)
    co_return http::Response::text(
        404, (folder == ImageFolder::assets ? "Asset not found: " : "Sprite not found: ") + name);
  http::Response r;
  r.headers.set("content-type", std::string(image_content_type(folder, file_name)));
  r.headers.set("cache-control", "public, max-age=86400");
  r.body = std::move(*bytes);
  co_return r;
}

boost::asio::awaitable<http::Response> serve_showcase_file(const PagesDeps& deps, std::string_view file_name) {
  const fs::path dir = folder_of(deps, "showcase");
  const std::string name(file_name);
  auto read = [&dir, &name] {
    if (name.find('\0') != std::string::npos) return ShowcaseRead{404, "Showcase file not found"};
    return read_showcase(dir, name);
  };
  ShowcaseRead found = co_await server::run_blocking_work(deps.blocking_pool, std::move(read));
  if (found.status != 200) co_return http::Response::text(found.status, std::move(found.text));
  // The security layer sends it under a sandbox policy (see security_headers.cpp). The pages share
  // a shell script and a style sheet of the folder, which a browser runs or applies only under
  // their own types.
  const std::string_view type = name.ends_with(".js")    ? "text/javascript; charset=utf-8"
                                : name.ends_with(".css") ? "text/css; charset=utf-8"
                                                         : "text/html; charset=utf-8";
  co_return http::Response::text(200, std::move(found.text), std::string(type));
}

nlohmann::json list_showcase(const fs::path& folder) {
  struct Entry {
    nlohmann::json view;
    int64_t modified = 0;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != ".html") continue;
    const std::string file = it->path().filename().string();
    const std::string stem = it->path().stem().string();
    std::string title;
    const auto text = read_whole_file(it->path());
    bool found = false;
    if (text && text::is_valid_utf8(*text)) {
      const std::string lower = text::ascii_lower(*text);
      const size_t open = lower.find("<title>");
      const size_t close = open == std::string::npos ? std::string::npos : lower.find("</title>", open + 7);
      if (close != std::string::npos) {
        title = std::string(text::trim(std::string_view(*text).substr(open + 7, close - open - 7)));
        found = true;
      }
    }
    if (!found) {
      title = stem;
      std::ranges::replace(title, '-', ' ');
      std::ranges::replace(title, '_', ' ');
    }
    int64_t modified = 0;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (!entry_ec) {
      const auto system = std::chrono::file_clock::to_sys(written);
      modified = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count());
    }
    const uintmax_t size = it->file_size(entry_ec);
    entries.push_back({nlohmann::json{{"filename", file},
                                      {"modified", modified},
                                      {"name", stem},
                                      {"size", entry_ec ? 0 : size},
                                      {"title", title},
                                      {"url", "/showcase/" + file}},
                       modified});
  }
  std::ranges::stable_sort(entries, std::greater<>{}, &Entry::modified);
  nlohmann::json list = nlohmann::json::array();
  for (auto& e : entries) list.push_back(std::move(e.view));
  return nlohmann::json{{"count", list.size()}, {"showcase", std::move(list)}};
}

boost::asio::awaitable<http::Response> serve_showcase_list(const PagesDeps& deps) {
  const fs::path dir = folder_of(deps, "showcase");
  auto read = [dir] { return dir.empty() ? nlohmann::json{{"count", 0}, {"showcase", nlohmann::json::array()}} : list_showcase(dir); };
  auto reading = server::run_blocking_work(deps.blocking_pool, std::move(read));
  const nlohmann::json listed = co_await std::move(reading);
  co_return http::Response::json(200, dump_json(listed));
}

}  // namespace sivo::api::pages
