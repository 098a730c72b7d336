// Process lookup by lane port through /proc.
#include "lanes/llama_pid.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::lanes {
namespace {

// A process can end between the folder listing and the read, and a read of its files then fails
// (ESRCH): that process is simply not there.
std::string slurp(const std::filesystem::path& p) { return read_whole_file(p).value_or(std::string()); }

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<uint32_t> find_llama_pid_for_port(uint16_t port, const std::filesystem::path& proc) {
  std::string needle("--port");
  needle += '\0';
  needle += std::to_string(port);
  needle += '\0';
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!all_digits(name) || name.size() > 10) continue;
    const std::string cmd = slurp(it->path() / "cmdline");
    if (cmd.find(needle) != std::string::npos && cmd.find("llama") != std::string::npos) {
      const unsigned long pid = std::stoul(name);
      if (pid <= 0xFFFFFFFFul) return static_cast<uint32_t>(pid);
    }
  }
  return std::nullopt;
}

std::vector<std::string> read_process_args(uint32_t pid, const std::filesystem::path& proc) {
  const std::string cmd = slurp(proc / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= cmd.size()) {
    size_t end = cmd.find('\0', start);
    if (end == std::string::npos) end = cmd.size();
    if (end > start) args.push_back(text::lossy_utf8(std::string_view(cmd).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

bool process_is_exiting(uint32_t pid, const std::filesystem::path& proc) {
  // The fields after the command name, which is in parentheses and may hold any character: the
  // state is the first, the task flags the seventh.
  const std::string stat = slurp(proc / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(stat).substr(close + 1);
  for (size_t at = 0; at < rest.size();) {
    const size_t start = rest.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(rest.find_first_of(" \n", start), rest.size());
    fields.push_back(rest.substr(start, end - start));
    at = end;
  }
  if (fields.empty()) return false;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return true;
  constexpr unsigned long kExitingFlag = 0x4;  // the kernel's PF_EXITING
  if (fields.size() < 7) return false;
  unsigned long flags = 0;
  const std::string_view raw = fields[6];
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), flags);
  return ec == std::errc() && end == raw.data() + raw.size() && (flags & kExitingFlag) != 0;
}

}  // namespace sivo::lanes
