#include "operator/kernel/incident_trace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string uuid4() {
  std::random_device device;
  std::mt19937_64 gen((static_cast<uint64_t>(device()) << 32) ^ device());
  const uint64_t a = gen(), b = gen();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

json clipped_blocks(const json& blocks) {
  json out = json::array();
  if (!blocks.is_array()) return out;
  for (json block : blocks) {
    if (block.is_object() && block.contains("content") && block["content"].is_string())
      block["content"] =
          text::truncate_chars_marked(block["content"].get_ref<const std::string&>(), kTraceResultChars);
    out.push_back(std::move(block));
  }
  return out;
}

bool write_private(const fs::path& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

void drop_oldest(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> traces;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".json") continue;
    traces.emplace_back(entry.last_write_time(ec), entry.path());
  }
  if (traces.size() <= kTracesKept) return;
  std::ranges::sort(traces);
  for (size_t i = 0; i + kTracesKept < traces.size(); ++i) fs::remove(traces[i].second, ec);
}

}  // namespace

std::string pairing_fingerprint(const PairingReport& report, const std::string& model) {
  return fmt::format("tool_result_bijection:v1:missing={}:duplicate={}:orphan={}:model={}",
                     report.missing_tool_result_ids.size(), report.duplicate_tool_use_ids.size(),
                     report.orphan_tool_result_ids.size(), model);
}

json pairing_trace(const PairingReport& report, const std::vector<ReplyToolCall>& calls,
                   const json& assistant_content, const std::string& model) {
  json uses = json::array();
  for (const auto& call : calls) uses.push_back({{"id", call.id}, {"name", call.name}});
  return {
      {"trace_version", 1},
      {"incident_kind", "kernel.tool_result_bijection_repair"},
      {"source", "kernel.turn.normalize_tool_result_blocks"},
      {"invariant",
       {{"name", "tool_result_bijection:v1"},
        {"description",
         "Every assistant tool_use sent to the provider must have exactly one matching tool_result before "
         "the next turn."}}},
      {"runtime", {{"model", model}, {"loop", "kernel"}}},
      {"observed",
       {{"missing_tool_result_ids", report.missing_tool_result_ids},
        {"duplicate_tool_use_ids", report.duplicate_tool_use_ids},
        {"orphan_tool_result_ids", report.orphan_tool_result_ids}}},
      {"input",
       {{"tool_uses", uses},
        {"raw_tool_result_blocks", clipped_blocks(report.raw_tool_result_blocks)},
        {"assistant_content", assistant_content}}}};
}

std::optional<fs::path> write_incident_trace(const fs::path& folder, const std::string& fingerprint,
                                             const json& trace) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::out("[incident] trace dir create failed: " + ec.message());
    return std::nullopt;
  }
  ::chmod(folder.c_str(), 0700);
  // Every character that is not an ASCII letter or digit becomes one "_" (a character of several
  // bytes too).
  std::string stem;
  for (const unsigned char c : text::utf8_prefix_chars(fingerprint, 80)) {
    if ((c & 0xC0) == 0x80) continue;
    stem += std::isalnum(c) ? static_cast<char>(c) : '_';
  }
  const fs::path final_path = folder / (stem + "_" + uuid4() + ".json");
  fs::path temp = final_path;
  temp.replace_extension("json.tmp");
  std::string data;
  try {
    data = trace.dump(2);
  } catch (const std::exception& e) {
    log::out(std::string("[incident] trace serialize failed: ") + e.what());
    return std::nullopt;
  }
  if (!write_private(temp, data)) {
    log::out(std::string("[incident] trace write failed: ") + std::strerror(errno));
    fs::remove(temp, ec);
    return std::nullopt;
  }
  fs::rename(temp, final_path, ec);
  if (ec) {
    log::out("[incident] trace rename failed: " + ec.message());
    fs::remove(temp, ec);
    return std::nullopt;
  }
  drop_oldest(folder);
  return final_path;
}

}  // namespace sivo::operator_::kernel
