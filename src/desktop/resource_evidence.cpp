#include "desktop/resource_evidence.h"

#include <fmt/format.h>

#include <chrono>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"
#include "sivo_desktop_control_embedded.h"

namespace sivo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kCacheLife{900};
constexpr std::chrono::seconds kScriptLimit{24};
constexpr size_t kOutputCap = 25000;

// A parsed answer whose top level is an object; none otherwise.
std::optional<json> evidence_object(std::string_view text) {
  Result<json> parsed = parse_json(text::trim(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string_view resource_evidence_script() { return desktop_resources::resource_evidence_py(); }

fs::path resource_evidence_cache_path(const fs::path& temp_root, std::string_view title,
                                      std::string_view klass) {
  uint64_t hash = 14695981039346656037ull;
  const auto feed = [&](std::string_view part) {
    for (const unsigned char c : part) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  };
  feed(title);
  feed("\n");
  feed(klass);
  return temp_root / fmt::format("desktop_resource_evidence_{:016x}.json", hash);
}

std::optional<json> resource_evidence_for_window(DesktopControl& desktop, const DesktopWindow& window,
                                                 const Clock& clock) {
  const fs::path& root = desktop.settings().temp_root;
  if (root.empty()) return std::nullopt;
  const fs::path cache = resource_evidence_cache_path(root, window.title, window.klass);
  const std::string name = cache.filename().string();
  std::error_code ec;
  const auto written = fs::last_write_time(cache, ec);
  if (!ec) {
    const auto written_at = std::chrono::file_clock::to_sys(written);
    if (clock.system_now() - written_at <= kCacheLife)
      if (Result<std::string> kept = read_confined_file(root, name, 4 * kOutputCap))
        if (auto cached = evidence_object(*kept)) return cached;
  }
  const auto answer = run_probe_command(
      desktop, "python3", {"-c", std::string(resource_evidence_script()), window.title, window.klass},
      kScriptLimit, kOutputCap);
  if (!answer) return std::nullopt;
  auto evidence = evidence_object(*answer);
  if (!evidence) return std::nullopt;
  *evidence = redact::redact_json_value(*evidence);
  // Another look may write the same file at once: each write replaces it whole.
  (void)write_confined_file(root, name, dump_json(*evidence));
  return evidence;
}

}  // namespace sivo::desktop
