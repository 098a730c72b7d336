#include "core/world_sense.h"

#include <cstdlib>
#include <fstream>
#include <vector>

namespace sivo {

std::optional<std::string> summarize_world_sense(const std::filesystem::path& proc,
                                                 const std::filesystem::path& sys) {
  namespace fs = std::filesystem;
  std::vector<std::string> parts;
  std::error_code ec;
  bool any_interface = false;
  bool online = false;
  for (fs::directory_iterator it(sys / "class" / "net", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "lo") continue;
    any_interface = true;
    std::ifstream state(it->path() / "operstate");
    std::string word;
    if (state >> word && word == "up") online = true;
  }
  if (any_interface) parts.emplace_back(online ? "online" : "offline");
  std::ifstream pressure(proc / "pressure" / "memory");
  std::string line;
  if (std::getline(pressure, line)) {
    const size_t at = line.find("avg10=");
    if (at != std::string::npos) {
      const double avg10 = std::strtod(line.c_str() + at + 6, nullptr);
      parts.emplace_back(avg10 >= 10.0 ? "memory stall" : "memory fine");
    }
  }
  bool any_zone = false;
  bool hot = false;
  for (fs::directory_iterator it(sys / "class" / "thermal", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("thermal_zone")) continue;
    std::ifstream temp(it->path() / "temp");
    long milli = 0;
    if (!(temp >> milli)) continue;
    any_zone = true;
    if (milli >= 85000) hot = true;
  }
  if (any_zone) parts.emplace_back(hot ? "device hot" : "temperature normal");
  if (parts.empty()) return std::nullopt;
  std::string out = "this device: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace sivo
