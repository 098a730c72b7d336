#include "files/convert/tool_kit.h"

#include <unistd.h>

#include <string>

namespace sivo::files {

std::filesystem::path find_program(const Env& env, std::string_view name) {
  const std::string path = env.get("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::filesystem::path folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    const std::filesystem::path candidate = folder / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return {};
}

}  // namespace sivo::files
