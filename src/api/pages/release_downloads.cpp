#include "api/pages/release_downloads.h"

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "api/pages/pages_deps.h"
#include "api/pages/release_files.h"
#include "api/pages/ui_folder_trust.h"
#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "server/blocking_work.h"

#ifndef SIVO_RELEASE_BASE_URL
#define SIVO_RELEASE_BASE_URL "https://releases.sivora.example"
#endif

namespace sivo::api::pages {
namespace {

namespace fs = std::filesystem;

struct Build {
  std::string_view id, label, key, default_path, description;
};

constexpr Build kBuilds[] = {
    {"android", "Android APK Fresh Test", "android", "/sivora-debug.apk",
     "Fresh Android test package with current phone-local setup fixes"},
    {"android_signed", "Android Signed Fallback", "android_signed", "/sivora.apk",
     "Older signed Android package; use only if debug installs are not acceptable"},
    {"windows", "Windows Desktop", "windows", "/sivora-desktop-windows-x86_64.exe",
     "Windows desktop executable"},
    {"linux_deb", "Linux Installer (.deb)", "linux_deb", "/sivora-desktop-linux-x86_64.deb",
     "Debian/Ubuntu installer package"},
    {"linux", "Linux Portable Binary", "linux", "/sivora-desktop-linux-x86_64",
     "Portable Linux executable; use the .deb when available"},
};

std::optional<uint64_t> release_file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

// file name -> checksum from the common "checksum  name" list; a later line wins.
std::map<std::string, std::string> read_checksums(const fs::path& folder) {
  std::map<std::string, std::string> sums;
  const auto text = read_whole_file(folder / "CHECKSUMS.sha256");
  if (!text) return sums;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string sum, name;
    if (fields >> sum >> name) sums[name] = sum;
  }
  return sums;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file name a candidate address points to: after its last "/", before any "?" or "#", trimmed.
std::string candidate_file_name(std::string_view candidate) {
  candidate = candidate.substr(0, candidate.find_first_of("?#"));
  if (const auto slash = candidate.rfind('/'); slash != std::string_view::npos)
    candidate.remove_prefix(slash + 1);
  return std::string(text::trim(candidate));
}

}  // namespace

std::string_view release_site_base() { return SIVO_RELEASE_BASE_URL; }

nlohmann::json build_release_downloads(const fs::path& folder) {
  const std::string base(release_site_base());
  nlohmann::json manifest = nlohmann::json::object();
  if (const auto text = read_whole_file(folder / "version.json")) {
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object()) manifest = std::move(*parsed);
  }
  const auto downloads_it = manifest.find("downloads");
  const nlohmann::json downloads =
      downloads_it != manifest.end() && downloads_it->is_object() ? *downloads_it : nlohmann::json::object();
  const auto checksums = read_checksums(folder);

  nlohmann::json files = nlohmann::json::array();
  for (const auto& build : kBuilds) {
    const auto entry_it = downloads.find(std::string(build.key));
    const nlohmann::json entry = entry_it != downloads.end() ? *entry_it : nlohmann::json();
    std::vector<std::string> candidates;
    std::optional<std::string> named = entry.is_string() ? entry.get<std::string>() : text_of(entry, "url");
    if (named && !text::trim(*named).empty()) candidates.push_back(*named);
    candidates.push_back(base + std::string(build.default_path));
    for (const auto& candidate : candidates) {
      const std::string name = candidate_file_name(candidate);
      if (name.empty() || name == "." || name == "..") continue;
      const auto size = release_file_size(folder / name);
      if (!size) continue;
      std::string checksum;
      if (auto it = checksums.find(name); it != checksums.end())
        checksum = it->second;
      else
        checksum = text_of(entry, "sha256").value_or(text_of(entry, "checksum").value_or(""));
      const std::string lowered = text::ascii_lower(candidate);
      std::string url = lowered.starts_with("http://") || lowered.starts_with("https://") ? candidate
                        : candidate.starts_with('/')                                      ? base + candidate
                                                     : base + "/" + candidate;
      if (checksum.size() >= 12 && url.find_first_of("?#") == std::string::npos)
        url += "?v=" + checksum.substr(0, 12);
      files.push_back({{"checksum", checksum},
                       {"description", std::string(build.description)},
                       {"filename", name},
                       {"id", std::string(build.id)},
                       {"label", std::string(build.label)},
                       {"size_bytes", *size},
                       {"url", url}});
      break;
    }
  }
  const auto version = text_of(manifest, "version");
  const auto changelog = manifest.find("changelog");
  return {{"changelog", changelog != manifest.end() ? *changelog : nlohmann::json(nullptr)},
          {"checksum_url", base + "/CHECKSUMS.sha256"},
          {"files", std::move(files)},
          {"site_base", base},
          {"version", version && !text::trim(*version).empty() ? *version : std::string(kReleaseVersion)}};
}

boost::asio::awaitable<http::Response> serve_release_downloads(const PagesDeps& deps) {
  auto read = [&deps] {
    // Files of a folder others could have written to are not offered as the program's own.
    const fs::path folder =
        is_trusted_ui_folder(deps.folders.ui_folder) ? deps.folders.ui_folder : fs::path();
    return build_release_downloads(folder);
  };
  nlohmann::json answer = co_await server::run_blocking_work(deps.blocking_pool, std::move(read));
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::pages
