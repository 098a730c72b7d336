#include "media/music/shots/asset_archive.h"

#include <fmt/format.h>

#include <system_error>

namespace sivo::media::music {

namespace fs = std::filesystem;

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string sanitize_archive_section(std::string_view section) {
  std::string out;
  for (const char c : section)
    if (ascii_alnum(c) || c == '-') out += c;
  return out;
}

std::string sanitize_archive_stem(std::string_view stem) {
  std::string out;
  for (const char c : stem)
    if (ascii_alnum(c) || c == '_' || c == '-') out += c;
  return out;
}

std::string archive_extension(const fs::path& source) {
  const std::string name = source.filename().string();
  const size_t dot = name.rfind('.');
  std::string out;
  if (dot != std::string::npos && dot > 0)
    for (const char c : name.substr(dot + 1))
      if (ascii_alnum(c) && out.size() < 12) out += c;
  return out.empty() ? "bin" : out;
}

Result<fs::path> archive_asset_into(const fs::path& project_dir, const fs::path& source,
                                    std::string_view section, std::string_view stem) {
  const std::string clean_section = sanitize_archive_section(section);
  const std::string clean_stem = sanitize_archive_stem(stem);
  std::error_code ec;
  if (clean_section.empty() || clean_stem.empty() || !fs::is_regular_file(source, ec))
    return fail(
        fmt::format("Could not archive project asset '{}' because its source or destination is invalid",
                    source.string()));
  const fs::path folder = project_dir / clean_section;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Could not create the project asset directory: {}", ec.message()));
  const fs::path destination = folder / (clean_stem + "." + archive_extension(source));
  if (fs::equivalent(source, destination, ec) && !ec) return destination;
  ec.clear();
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fail(fmt::format("Could not archive '{}' as '{}': {}", source.string(), destination.string(),
                            ec.message()));
  return destination;
}

}  // namespace sivo::media::music
