#include "app/device_identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "db/database.h"
#include "db/stores/devices.h"
#include "db/stores/users.h"

namespace sivo::app {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Code point at s[i] when it is a 2-byte sequence in U+0080..U+009F (C1 controls).
bool is_c1_control(std::string_view s, size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string load_or_create_device_id(const std::filesystem::path& folder) {
  const auto path = folder / "device_id";
  if (auto content = read_file(path); content && text::is_valid_utf8(*content)) {
    const auto id = text::trim(*content);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_uuid_v4();
  std::error_code ec;
  std::filesystem::remove(path, ec);  // replace, so the new file gets private permissions
  if (FILE* f = std::fopen(path.c_str(), "wbx")) {
    std::fwrite(id.data(), 1, id.size(), f);
    std::fclose(f);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
  return id;
}

std::optional<std::string> clean_device_name(std::string_view candidate) {
  std::string cleaned;
  cleaned.reserve(candidate.size());
  const std::string valid = text::lossy_utf8(candidate);
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 32 || c == 127) continue;
    if (is_c1_control(valid, i)) {
      ++i;
      continue;
    }
    cleaned.push_back(valid[i]);
  }
  const std::string_view trimmed = text::trim(cleaned);
  if (db::is_placeholder_device_name(trimmed)) return std::nullopt;
  return text::utf8_prefix_chars(trimmed, 64);
}

std::string compute_device_name(const Env& env, const std::filesystem::path& data_folder) {
  if (auto v = env.get("SIVO_DEVICE_NAME"))
    if (auto name = clean_device_name(*v)) return *name;
  if (auto file = read_file(data_folder / "device_name"))
    if (auto name = clean_device_name(*file)) return *name;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0)
    if (auto name = clean_device_name(host)) return *name;
  if (auto id = read_file(data_folder / "device_id")) {
    std::string prefix;
    for (char c : *id) {
      if (prefix.size() == 6) break;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) prefix.push_back(c);
    }
    if (!prefix.empty())
      if (auto name = clean_device_name("Sivo device " + prefix)) return *name;
  }
  return "Sivo device";
}

std::string DeviceNameResolver::resolve(const Env& env, const std::filesystem::path& data_folder,
                                        std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (cached_ && now - computed_at_ < std::chrono::seconds(60)) return *cached_;
  cached_ = compute_device_name(env, data_folder);
  computed_at_ = now;
  return *cached_;
}

std::string resolve_device_name(const Env& env, const std::filesystem::path& data_folder) {
  static DeviceNameResolver resolver;
  return resolver.resolve(env, data_folder);
}

std::string device_capabilities(uint32_t cpu_cores, uint64_t ram_bytes, std::string_view device_name,
                                bool headless) {
  nlohmann::json caps = nlohmann::json::object();
  caps["cpu_cores"] = cpu_cores;
  if (headless) caps["headless"] = true;
  caps["hostname"] = std::string(device_name);
  caps["ram_mb"] = ram_bytes / 1048576ULL;
  return caps.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int64_t register_device_at_start(db::Database& database, std::string_view device_id,
                                 std::string_view device_name, bool headless) {
  int64_t owner = 1;
  if (auto id = db::get_or_create_user_id(database, "owner")) owner = *id;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  const uint64_t ram =
      pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : 0;
  const std::string caps =
      device_capabilities(cores > 0 ? static_cast<uint32_t>(cores) : 1, ram, device_name, headless);
  // Start-up runs outside any request. This device's own row is the owner's, whoever wrote it before.
  (void)db::upsert_own_device_row(database, owner, device_id, device_name, caps);
  db::repair_device_name(database, nullptr, owner, device_id, device_name);
  return owner;
}

}  // namespace sivo::app
