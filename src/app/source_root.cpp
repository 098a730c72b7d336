#include "app/source_root.h"

#include <unistd.h>

#include <array>

namespace sivo::app {
namespace {

bool has_ui_folder(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::is_directory(root / "server" / "ui", ec);
}

std::filesystem::path executable_dir() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
}

}  // namespace

std::filesystem::path resolve_source_root(const Env& env, const std::filesystem::path& executable_dir,
                                          const std::filesystem::path& build_time_root) {
  if (auto root = env.get("SIVO_SOURCE_ROOT"); root && !root->empty() && has_ui_folder(*root)) return *root;
  auto dir = executable_dir;
  for (int i = 0; i < 8 && !dir.empty(); ++i) {
    if (has_ui_folder(dir)) return dir;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return build_time_root;
}

std::filesystem::path resolve_source_root(const Env& env) {
  return resolve_source_root(env, executable_dir(), SIVO_BUILD_SOURCE_DIR);
}

std::filesystem::path resolve_ui_dir(const Env& env, const std::filesystem::path& source_root) {
  if (auto dir = env.get("SIVO_UI_DIR")) {
    std::error_code ec;
    if (!dir->empty() && std::filesystem::is_directory(*dir, ec)) return *dir;
  }
  return source_root / "server" / "ui";
}

std::filesystem::path resolve_app_source_folder(const std::filesystem::path& source_root) {
  return source_root / "app" / "desktop";
}

}  // namespace sivo::app
