#include "media/music/render/delivery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/env_table.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/time.h"
#include "media/ops/media_files.h"
#include "media/ops/video_tools.h"
#include "server/auth/crypto_kit.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kPreviewLimit{1800};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// The open file's own bytes, read through its descriptor (never through its name again).
fs::path open_file_path(const Fd& fd) { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }

// True when `inner` lies in `outer` or is it (whole path components).
bool lies_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

std::string export_slug(const json& request) {
  std::string title = "music-video";
  for (const char* key : {"project_name", "song_title", "title"})
    if (request.is_object() && request.contains(key)) {
      if (request[key].is_string()) title = request[key].get<std::string>();
      break;
    }
  std::string slug;
  for (unsigned char c : title) {
    const bool keep = std::isalnum(c) && c < 0x80;
    if (keep)
      slug.push_back(static_cast<char>(std::tolower(c)));
    else if (!slug.empty() && slug.back() != '-')
      slug.push_back('-');
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "music-video" : slug;
}

bool ends_with_mp4(std::string_view name) {
  return name.size() >= 4 && text::ascii_iequals(name.substr(name.size() - 4), ".mp4");
}

// Copies every byte from one descriptor to another.
bool copy_bytes(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return ::fsync(to) == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
  }
}

Result<std::optional<json>> refuse(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace

std::string delivery_url(std::string_view project_id, std::string_view file_name) {
  if (file_name.empty() || !text::is_valid_utf8(file_name)) return "";
  std::string encoded;
  for (unsigned char c : file_name) {
    if (std::isalnum(c) && c < 0x80)
      encoded.push_back(static_cast<char>(c));
    else if (c == '-' || c == '.' || c == '_' || c == '~')
      encoded.push_back(static_cast<char>(c));
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("/media/music-projects/{}/delivery/{}", project_id, encoded);
}

std::pair<uint32_t, uint32_t> phone_preview_size(uint32_t width, uint32_t height) {
  const double w = width < 3 ? 2 : width, h = height < 3 ? 2 : height;
  const double s = std::min(960.0 / std::max(w, h), 1.0);
  auto side = [](double v) {
    const double r = std::clamp(std::round(v), 0.0, 4294967295.0);
    auto n = static_cast<uint32_t>(r);
    return n < 3 ? 2u : n - n % 2;
  };
  return {side(w * s), side(h * s)};
}

Result<json> encode_phone_preview(const fs::path& delivery_dir, const fs::path& master, uint32_t width,
                                  uint32_t height, std::string_view project_id, const Env& env,
                                  const std::shared_ptr<CancelToken>& cancel) {
  std::error_code ec;
  fs::create_directories(delivery_dir, ec);
  if (ec) return std::unexpected(Error{"Could not create delivery directory: " + ec.message()});
  const auto [w, h] = phone_preview_size(width, height);
  const fs::path preview = delivery_dir / "phone-preview.mp4";
  auto run = run_ffmpeg({"-y",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-protocol_whitelist",
                         "file,pipe",
                         "-i",
                         master.string(),
                         "-vf",
                         fmt::format("scale={}:{}:flags=lanczos", w, h),
                         "-c:v",
                         "libx264",
                         "-preset",
                         "medium",
                         "-crf",
                         "23",
                         "-maxrate",
                         "2500k",
                         "-bufsize",
                         "5000k",
                         "-c:a",
                         "aac",
                         "-b:a",
                         "128k",
                         "-movflags",
                         "+faststart",
                         preview.string()},
                        kPreviewLimit, cancel, env);
  if (!run) return std::unexpected(Error{"Phone preview encoder could not run: " + run.error().message});
  if (!run->success)
    return std::unexpected(Error{"Phone preview encoding failed: " + std::string(text::trim(run->err))});
  if (!fs::is_regular_file(preview, ec))
    return std::unexpected(Error{"Phone preview encoder produced no output"});
  const auto size = fs::file_size(preview, ec);
  return json{{"path", preview.string()},
              {"url", fmt::format("/media/music-projects/{}/delivery/phone-preview.mp4", project_id)},
              {"width", w},
              {"height", h},
              {"size_bytes", ec ? 0 : size},
              {"role", "low_bandwidth_preview"},
              {"published", true},
              {"download_master_instead", true}};
}

std::string shared_export_file_name(const json& request, std::string_view project_id) {
  const std::string wished = trimmed_text_member(request, "delivery_export_filename");
  if (!wished.empty()) {
    std::string last =
        wished.substr(wished.find_last_of("/\\") == std::string::npos ? 0 : wished.find_last_of("/\\") + 1);
    if (ends_with_mp4(last)) {
      std::string kept;
      for (unsigned char c : last) {
        if (kept.size() >= 160) break;
        if ((std::isalnum(c) && c < 0x80) || c == ' ' || c == '-' || c == '.' || c == '_')
          kept.push_back(static_cast<char>(c));
      }
      // A name made only of dots would name the folder or its parent.
      const bool dots_only = kept.find_first_not_of('.') == std::string::npos;
      if (!kept.empty() && !dots_only && ends_with_mp4(kept) && kept.front() != '.') return kept;
    }
  }
  return fmt::format("{}-verified-{}.mp4", export_slug(request), project_id.substr(0, 16));
}

Result<std::optional<json>> export_verified_master(const json& request, const json& final_candidate,
                                                   const fs::path& delivery_dir, const fs::path& master,
                                                   std::string_view project_id, const Clock& clock,
                                                   const Env& env) {
  const json::json_pointer ship("/whole_video_review/ship"), frames("/proof/frame_count");
  const bool shipped = final_candidate.contains(ship) && final_candidate.at(ship).is_boolean() &&
                       final_candidate.at(ship).get<bool>();
  const bool proved = final_candidate.contains(frames) && final_candidate.at(frames).is_number_integer() &&
                      final_candidate.at(frames).get<int64_t>() == 8;
  if (!shipped || !proved)
    return refuse("Shared delivery requires a passing whole-video review and complete eight-frame proof");

  std::string target;
  for (const char* key : {"delivery_export_dir", "shared_delivery_dir"})
    if (request.is_object() && request.contains(key)) {
      target = trimmed_text_member(request, key);
      break;
    }
  if (target.empty()) target = env::text(env, "SIVO_VERIFIED_MEDIA_EXPORT_DIR").value_or("");
  if (target.empty()) return std::optional<json>{};

  std::error_code ec;
  const fs::path given(target);
  // A link in place of the folder could be turned elsewhere between the check and the write.
  if (fs::is_symlink(given, ec))
    return refuse(fmt::format("The requested shared delivery folder '{}' is a symbolic link", target));
  const fs::path folder = fs::canonical(given, ec);
  if (ec)
    return refuse(
        fmt::format("The requested shared delivery folder '{}' is unavailable: {}", target, ec.message()));
  if (!fs::is_directory(folder, ec))
    return refuse(fmt::format("The requested shared delivery path '{}' is not a folder", folder.string()));
  std::vector<std::string> roots{"/mnt", "/media"};
  if (auto extra = env::text(env, "SIVO_SHARED_MEDIA_ROOTS")) {
    size_t start = 0;
    while (start <= extra->size()) {
      const size_t end = std::min(extra->find(':', start), extra->size());
      const std::string root(text::trim(std::string_view(*extra).substr(start, end - start)));
      if (!root.empty()) roots.push_back(root);
      start = end + 1;
    }
  }
  bool allowed = false;
  for (const std::string& root : roots) {
    const fs::path canonical_root = fs::canonical(root, ec);
    if (!ec && lies_below(folder, canonical_root)) allowed = true;
  }
  if (!allowed)
    return refuse(fmt::format("Shared delivery is restricted to mounted media roots; '{}' is outside them",
                              folder.string()));

  const fs::path delivery = fs::canonical(delivery_dir, ec);
  if (ec) return refuse("The project delivery folder is unavailable");
  const fs::path source = fs::canonical(master, ec);
  if (ec) return refuse("The verified project master is unavailable: " + ec.message());
  if (!fs::is_regular_file(source, ec) || !lies_below(source, delivery) || source == delivery)
    return refuse("Only this project's archived delivery master may be exported to shared storage");

  const std::string name = shared_export_file_name(request, project_id);
  // The folder is opened once; every later step names files relative to this descriptor only.
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok())
    return refuse(
        fmt::format("The requested shared delivery folder '{}' is unavailable: {}", target, errno_text()));
  const Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return refuse("The verified project master is unavailable: " + errno_text());
  // A fresh hidden name of our own, created only when nothing of that name exists (no link followed).
  const std::string part = fmt::format(".{}.{}.{}.part", name, project_id, server::auth::random_hex(8));
  const Fd out(::openat(dir.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.ok())
    return refuse(
        fmt::format("Could not copy the verified master into '{}': {}", folder.string(), errno_text()));
  auto drop_part = [&] { ::unlinkat(dir.get(), part.c_str(), 0); };
  if (!copy_bytes(in.get(), out.get())) {
    const std::string why = errno_text();
    drop_part();
    return refuse(fmt::format("Could not copy the verified master into '{}': {}", folder.string(), why));
  }
  auto master_digest = hash_media_artifact_file(open_file_path(in));
  auto copy_digest = hash_media_artifact_file(open_file_path(out));
  if (!master_digest || !copy_digest) {
    drop_part();
    return std::unexpected(master_digest ? copy_digest.error() : master_digest.error());
  }
  if (*master_digest != *copy_digest) {
    drop_part();
    return refuse("Shared delivery checksum did not match the verified master");
  }
  if (::renameat(dir.get(), part.c_str(), dir.get(), name.c_str()) != 0) {
    const std::string why = errno_text();
    drop_part();
    return refuse("Could not publish the shared delivery atomically: " + why);
  }
  struct stat st {};
  const uint64_t size = ::fstat(out.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::optional<json>{json{{"path", (folder / name).string()},
                                  {"filename", name},
                                  {"sha256", *master_digest},
                                  {"size_bytes", size},
                                  {"role", "verified_shared_master"},
                                  {"source_project_id", project_id},
                                  {"all_quality_gates_passed", true},
                                  {"published_atomically", true},
                                  {"exported_at", utc_now_rfc3339(clock.system_now())}}};
}

}  // namespace sivo::media::music
