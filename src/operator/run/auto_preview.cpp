#include "operator/run/auto_preview.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <variant>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "operator/run/run_context.h"
#include "server/auth/crypto_kit.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/three_cdn.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kAssetExtensions[] = {"css", "js",   "mjs", "png",  "jpg",   "jpeg", "gif",
                                                 "svg", "webp", "ico", "woff", "woff2", "ttf",  "json"};
constexpr size_t kAssetCopiesTried = 40;
constexpr uintmax_t kAssetBytesLimit = 5'000'000;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Removes the oldest files of the folder whose names begin with `prefix`, keeping `kept`.
void prune_oldest(const fs::path& folder, std::string_view prefix, size_t kept) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || !entry.path().filename().string().starts_with(prefix)) continue;
    found.emplace_back(entry.last_write_time(ec), entry.path());
  }
  if (found.size() <= kept) return;
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = kept; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

// One headless screenshot into `output`; the path written, or why not.
std::variant<fs::path, std::string> capture_page_screenshot(const PreviewSettings& settings,
                                                            const std::string& target, const fs::path& output,
                                                            int width, int height) {
  if (settings.cancel && settings.cancel->is_cancelled())
    return std::string("Screenshot not taken: the run was cancelled");
  auto profile = make_private_temp_dir(settings.preview_dir, "profile-");
  if (!profile) return "Browser profile setup failed: " + profile.error().message;
  ProcessSpec spec;
  spec.program = settings.browser;
  spec.args = {"--headless=new",
               "--disable-gpu",
               "--disable-dev-shm-usage",
               "--no-first-run",
               "--no-default-browser-check",
               "--hide-scrollbars",
               "--run-all-compositor-stages-before-draw",
               "--timeout=20000",
               "--virtual-time-budget=8000",
               "--user-data-dir=" + profile->string(),
               // Nothing outside this machine is reached while the page is photographed.
               "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
               fmt::format("--window-size={},{}", width, height),
               "--screenshot=" + output.string(),
               target};
  if (settings.no_sandbox) spec.args.insert(spec.args.begin() + 3, "--no-sandbox");
  spec.allow_listed_env = true;
  spec.time_limit = settings.shot_limit;
  spec.cancel = settings.cancel;
  Result<ProcessOutcome> ran = run_process(spec);
  std::error_code ec;
  fs::remove_all(*profile, ec);
  if (!ran) return "Screenshot launch failed: " + ran.error().message;
  if (ran->cancelled) return std::string("Screenshot not taken: the run was cancelled");
  if (ran->timed_out) return std::string("Screenshot timed out (chromium hung) \u2014 killed");
  if (ran->exit_code != 0 || !fs::is_regular_file(output, ec))
    return fmt::format("Screenshot failed (chromium exit {}, no output file)", ran->exit_code);
  return output;
}

}  // namespace

PreviewSettings preview_settings(const Env& env, const fs::path& data_dir) {
  PreviewSettings settings;
  if (std::optional<std::string> chosen = env::non_blank(env, "SIVO_CHROMIUM_PATH")) {
    settings.browser = *chosen;
  } else {
    settings.browser = "chromium-browser";
    for (std::string_view candidate :
         {"/snap/bin/chromium", "chromium-browser", "chromium", "google-chrome", "google-chrome-stable"}) {
      std::error_code ec;
      if (fs::path(candidate).is_absolute()) {
        if (fs::exists(candidate, ec)) {
          settings.browser = candidate;
          break;
        }
        continue;
      }
      if (std::optional<fs::path> found = find_program(candidate, env)) {
        settings.browser = *found;
        break;
      }
    }
  }
  settings.no_sandbox = ::geteuid() == 0;
  // The node's private temporary folder, else the system's (the staging and profile folders made
  // in it are private either way).
  if (Result<fs::path> root = ensure_private_temp_root(data_dir))
    settings.preview_dir = *root / "sivo_previews";
  else
    settings.preview_dir = fs::temp_directory_path() / "sivo_previews";
  settings.uploads_dir = uploads_dir(media_folder_roots(env));
  return settings;
}

std::string file_url(const fs::path& path) {
  std::string text = path.string();
  std::ranges::replace(text, '\\', '/');
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == ' ')
      out += "%20";
    else if (c == '#')
      out += "%23";
    else if (c == '?')
      out += "%3F";
    else
      out += c;
  }
  return (out.starts_with('/') ? "file://" : "file:///") + out;
}

std::optional<std::pair<std::string, std::string>> resolve_preview_target(std::string_view raw) {
  std::string_view text = text::trim(raw);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("http://") || text.starts_with("https://"))
    return std::pair{std::string(text), std::string(text)};
  if (text.starts_with("file://")) text.remove_prefix(7);
  std::error_code ec;
  fs::path path(text);
  if (path.is_relative()) {
    const fs::path here = fs::current_path(ec);
    if (!ec) path = here / path;
  }
  if (!fs::exists(path, ec)) return std::nullopt;
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec) path = canonical;
  return std::pair{path.string(), file_url(path)};
}

std::optional<std::string> publish_preview_copy(const fs::path& page, const fs::path& uploads,
                                                PublishedPages* published) {
  const std::optional<std::string> content = read_whole_file(page);
  if (!content || content->empty()) return std::nullopt;
  const std::string digest = hex(server::auth::sha256({page.string(), *content}));
  std::string ext = text::ascii_lower(page.extension().string());
  ext = ext == ".htm" ? "htm" : "html";
  std::string stem;
  for (char c : page.stem().string())
    stem += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  const size_t first = stem.find_first_not_of('_');
  stem =
      first == std::string::npos ? std::string() : stem.substr(first, stem.find_last_not_of('_') - first + 1);
  stem = stem.substr(0, 48);
  if (stem.empty()) stem = "index";
  const std::string name = "op_preview_" + stem + "_" + digest.substr(0, 12) + "." + ext;
  if (published && !text::trim(page.string()).empty()) published->published(page);
  std::error_code ec;
  fs::create_directories(uploads, ec);
  std::ofstream out(uploads / name, std::ios::binary | std::ios::trunc);
  // The copy the node serves loads three.js from the node's pinned copies; the page itself keeps
  // its CDN addresses.
  out << verify::serve_three_from_node(*content, verify::three_cdn(ProcessEnv::instance()),
                                       verify::pinned_three_dir(verify::built_modules_dir()));
  out.close();
  if (!out) return std::nullopt;
  prune_oldest(uploads, "op_preview_", kPreviewPagesKept);
  return "/api/uploads/" + name;
}

std::vector<json> screenshot_viewports(const PreviewSettings& settings, const std::string& address) {
  std::vector<json> records;
  for (const Viewport& v : kPreviewViewports) {
    const fs::path output = settings.preview_dir /
                            fmt::format("preview_{}_{}_{}.png", v.name, ::getpid(), server::auth::uuid_v4());
    auto shot = capture_page_screenshot(settings, address, output, v.width, v.height);
    if (const auto* written = std::get_if<fs::path>(&shot))
      records.push_back(json{{"viewport", v.name},
                             {"width", v.width},
                             {"height", v.height},
                             {"path", written->string()},
                             {"filename", written->filename().string()}});
    else
      records.push_back(json{{"viewport", v.name}, {"error", std::get<std::string>(shot)}});
  }
  return records;
}

std::vector<std::string> preview_page_paths(const std::vector<std::string>& written) {
  std::vector<std::string> pages;
  for (const auto& path : written)
    if ((path.ends_with(".html") || path.ends_with(".htm")) && std::ranges::find(pages, path) == pages.end())
      pages.push_back(path);
  return pages;
}

std::optional<std::string> run_end_preview_url(const fs::path& uploads,
                                               const std::vector<std::string>& files) {
  const auto page = std::ranges::find_if(files, [](const std::string& f) {
    const std::string lower = text::ascii_lower(f);
    return lower.ends_with(".html") || lower.ends_with(".htm");
  });
  if (page == files.end()) return std::nullopt;
  const auto target = resolve_preview_target(*page);
  if (!target || !target->second.starts_with("file://")) return std::nullopt;
  return publish_preview_copy(target->first, uploads);
}

void auto_preview_artifact(const PreviewSettings& settings, const std::vector<std::string>& written,
                           RunEventSender* events) {
  const std::vector<std::string> pages = preview_page_paths(written);
  if (pages.empty()) return;
  std::error_code ec;
  if (!settings.preview_dir.empty()) fs::create_directories(settings.preview_dir, ec);
  fs::create_directories(settings.uploads_dir, ec);
  for (const auto& path : pages) {
    const auto target = resolve_preview_target(path);
    if (!target) {
      log::out("[Operator] Auto-preview skipped for " + path + ": file not found from current workspace");
      continue;
    }
    const fs::path page(target->first);
    const std::optional<std::string> live = publish_preview_copy(page, settings.uploads_dir, settings.published);
    // The screenshots are taken of a staged copy with the page's own assets beside it.
    std::string address = target->second;
    if (!settings.preview_dir.empty() && page.has_filename()) {
      const std::string digest = hex(server::auth::sha256({page.string()}));
      const fs::path stage = settings.preview_dir / ("stage_" + digest.substr(0, 12));
      fs::create_directories(stage, ec);
      if (fs::copy_file(page, stage / page.filename(), fs::copy_options::overwrite_existing, ec)) {
        size_t tried = 0;
        for (const auto& entry : fs::directory_iterator(page.parent_path(), ec)) {
          if (tried >= kAssetCopiesTried) break;
          if (!entry.is_regular_file(ec) || entry.path().filename() == page.filename()) continue;
          std::string ext = text::ascii_lower(entry.path().extension().string());
          if (!ext.empty()) ext.erase(0, 1);
          if (std::ranges::find(kAssetExtensions, std::string_view(ext)) == std::end(kAssetExtensions))
            continue;
          if (entry.file_size(ec) > kAssetBytesLimit) continue;
          ++tried;
          fs::copy_file(entry.path(), stage / entry.path().filename(), fs::copy_options::overwrite_existing,
                        ec);
        }
        address = file_url(stage / page.filename());
      }
    }
    json previews = json::array();
    for (const auto& record : screenshot_viewports(settings, address)) {
      const std::string filename = record.value("filename", "");
      const std::string shot = record.value("path", "");
      if (filename.empty() || shot.empty()) continue;
      fs::copy_file(shot, settings.uploads_dir / filename, fs::copy_options::overwrite_existing, ec);
      previews.push_back({{"viewport", record.value("viewport", "desktop")},
                          {"width", record.value("width", 1440)},
                          {"height", record.value("height", 900)},
                          {"url", "/api/uploads/" + filename}});
    }
    prune_oldest(settings.uploads_dir, "preview_", kPreviewShotsKept);
    if (!settings.preview_dir.empty()) prune_oldest(settings.preview_dir, "preview_", kPreviewShotsKept);
    if (previews.empty())
      log::out("[Operator] Auto-preview: no screenshots for " + page.string() +
               " (showing the live page anyway)");
    const json link = live ? json(*live) : json(nullptr);
    emit_operator_event(
        events, {{"type", "op_preview"},
                 {"file", page.string()},
                 {"previews", previews},
                 {"live_url", link},
                 {"open_url", link},
                 {"rarerorid_url", "/rarerorid.html"},
                 {"traffic_lights", {{"preview", "green"}, {"desktop", "green"}, {"mobile", "green"}}}});
    log::out(fmt::format("[Operator] Auto-preview: {} viewports for {}", previews.size(), page.string()));
  }
}

}  // namespace sivo::operator_
