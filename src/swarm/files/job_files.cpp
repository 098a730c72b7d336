#include "swarm/files/job_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "core/whole_file.h"
#include "core/zip_archive.h"
#include "operator/door/jobs.h"
#include "server/auth/crypto_kit.h"

namespace sivo::swarm {

namespace fs = std::filesystem;

namespace {

std::string link_signature(std::string_view secret, int64_t job_id, int64_t expires) {
  const std::string key = std::string(secret) + "\nswarm-job-link";
  return server::auth::base64url_encode(
      server::auth::hmac_sha256(key, fmt::format("job={};expires={}", job_id, expires)));
}

std::string generic_name(const fs::path& relative) {
  std::string name = relative.generic_string();
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The canonical folder, when it exists and is a folder.
std::optional<fs::path> canonical_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == candidate.end() || *r != *c) return false;
  return true;
}

}  // namespace

std::string make_job_link_token(std::string_view secret, int64_t job_id, int64_t expires_unix) {
  return std::to_string(expires_unix) + "." + link_signature(secret, job_id, expires_unix);
}

bool verify_job_link_token(std::string_view secret, int64_t job_id, std::string_view token,
                           int64_t now_unix) {
  if (secret.empty()) return false;
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  int64_t expires = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + dot, expires);
  if (ec != std::errc() || ptr != token.data() + dot || expires < now_unix) return false;
  return server::auth::constant_time_equals(token.substr(dot + 1), link_signature(secret, job_id, expires));
}

std::vector<ArtifactFile> list_job_artifact_files(const fs::path& folder) {
  std::vector<ArtifactFile> out;
  const auto root = canonical_folder(folder);
  if (!root) return out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 8) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) {
      if (it.depth() == 7) it.disable_recursion_pending();
      continue;
    }
    const std::string name = generic_name(fs::relative(it->path(), *root, entry_ec));
    if (entry_ec || !operator_::resolve_preview_index_html(name)) continue;
    const auto size = it->file_size(entry_ec);
    out.push_back({name, entry_ec ? 0 : size});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::optional<fs::path> resolve_job_artifact_file(const fs::path& folder, std::string_view request_path) {
  const auto relative = operator_::resolve_preview_index_html(request_path);
  if (!relative) return std::nullopt;
  const auto root = canonical_folder(folder);
  if (!root) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(*root / *relative, ec);
  if (ec || !inside(*root, file) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string media_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".pdf", "application/pdf"},
      {".xml", "application/xml"}};
  const std::string ext = text::ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

bool download_skips(std::string_view relative_name) {
  const std::string name = text::ascii_lower(relative_name);
  static constexpr std::string_view kSkippedParts[] = {
      "node_modules", ".git",          "__pycache__", ".venv",  "venv",
      ".mypy_cache",  ".pytest_cache", ".next",       ".turbo", ".cache"};
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string_view part =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (std::find(std::begin(kSkippedParts), std::end(kSkippedParts), part) != std::end(kSkippedParts))
      return true;
    if (first && part == "target") return true;
    first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The live preview's entry wrapper is the node's, not the project's.
  if (name == "__sivo_preview_entry.js" || name.ends_with("/__sivo_preview_entry.js")) return true;
  return name.ends_with(".sivo_best") || name.ends_with(".shot.png") || name.ends_with(".pyc") ||
         name.find(".sivo_") != std::string::npos || name == ".ds_store";
}

std::string generated_project_readme(const fs::path& folder) {
  std::error_code ec;
  auto has = [&](const char* name) { return fs::exists(folder / name, ec); };
  std::string kind;
  std::vector<std::string> steps;
  if (has("package.json")) {
    kind = "Full-stack app";
    steps = {
        "1. Install Node.js 18+.", "2. `npm install`", "3. `npm start`",
        "4. Open the printed URL (defaults to http://localhost:3000; override with `PORT=xxxx npm start`)."};
  } else if (has("requirements.txt") || has("app.py") || has("main.py")) {
    kind = "Python app";
    steps = {"1. Install Python 3.10+.", "2. (if present) `pip install -r requirements.txt`",
             "3. `python app.py` (or `python main.py`)."};
  } else {
    kind = "Static site";
    steps = {"Open `index.html` in a browser, or serve it:",
             "`python3 -m http.server 8000` then open http://localhost:8000"};
  }
  std::string out = "# " + kind +
                    "\n\nBuilt by Sivo. This project is self-contained and runs on its own \u2014 no Sivo "
                    "install needed.\n\n## Run it\n\n";
  for (const auto& s : steps) out += s + "\n";
  out +=
      "\n_Dependency folders (node_modules, .venv) are omitted from this download and are recreated by the "
      "install "
      "step above._\n";
  return out;
}

Result<std::string> pack_project_download(const fs::path& folder) {
  constexpr uint64_t kFileCap = 20'971'520;
  std::vector<ZipEntry> entries;
  bool has_readme = false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 12) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) continue;
    const std::string name = generic_name(fs::relative(it->path(), folder, entry_ec));
    if (name.empty() || download_skips(name)) continue;
    const auto size = fs::file_size(it->path(), entry_ec);
    if (entry_ec) return fail(entry_ec.message());
    if (size > kFileCap) continue;
    auto bytes = read_whole_file(it->path());
    if (!bytes) return fail("could not read " + name);
    if (text::ascii_lower(name) == "readme.md") has_readme = true;
    entries.push_back({name, std::move(*bytes)});
  }
  if (entries.empty()) return fail("no exportable files in project");
  if (!has_readme) entries.push_back({"README.md", generated_project_readme(folder)});
  return build_zip_archive(entries);
}

Result<std::vector<std::string>> deploy_static_folder(const fs::path& source, const fs::path& target,
                                                      int64_t now_millis) {
  constexpr uint64_t kFileCap = 26'214'400;
  constexpr uint64_t kTotalCap = 209'715'200;
  constexpr size_t kMaxFiles = 500;
  std::error_code ec;
  const fs::path root = fs::canonical(source, ec);
  if (ec) return fail("Project not found: " + ec.message());
  if (!fs::is_directory(root, ec) || !fs::is_regular_file(root / "index.html", ec))
    return fail("Saved project must be a folder containing index.html");
  const fs::path staging = target.parent_path() / ("tmp-" + std::to_string(now_millis));
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> copied;
  uint64_t total = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && copied.size() < kMaxFiles; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) continue;
    const std::string name = generic_name(fs::relative(it->path(), root, entry_ec));
    if (entry_ec || !operator_::resolve_preview_index_html(name)) continue;
    const uint64_t size = it->file_size(entry_ec);
    if (entry_ec || size > kFileCap || total + size > kTotalCap) continue;
    const fs::path destination = staging / name;
    fs::create_directories(destination.parent_path(), entry_ec);
    if (!entry_ec) fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, entry_ec);
    if (entry_ec) return fail(entry_ec.message());
    copied.push_back(name);
    total += size;
  }
  const bool index = std::any_of(copied.begin(), copied.end(),
                                 [](const std::string& n) { return text::ascii_lower(n) == "index.html"; });
  if (!index) {
    fs::remove_all(staging, ec);
    return fail("Saved project did not contain a deployable index.html");
  }
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) return fail(ec.message());
  std::sort(copied.begin(), copied.end());
  return copied;
}

}  // namespace sivo::swarm
