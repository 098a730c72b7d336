#include "app/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.h"

namespace sivo::app {

Status create_data_dir(const std::filesystem::path& folder) {
  // Walk down from the first missing ancestor so that every folder we create gets 0700 and
  // folders that already existed keep their modes.
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("failed to create app data dir " + text::quoted_escaped(folder.string()) + ": " +
                  std::strerror(errno));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail("failed to create app data dir " + text::quoted_escaped(folder.string()) + ": " +
                std::strerror(ENOTDIR));
  }
  return {};
}

}  // namespace sivo::app
