#include "operator/kernel/read_cache.h"

#include <fmt/format.h>

#include <set>

#include "core/text.h"
#include "operator/text/tool_names.h"
#include "operator/verify/file_evidence.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<FileIdentity> file_identity(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  if (size == 0) return FileIdentity{size, modified, {}};
  // Size and time alone miss a same-size rewrite within one timestamp tick.
  const verify::FileEvidence evidence = verify::read_file_evidence(path.string());
  if (!evidence.counts() || evidence.size != size) return std::nullopt;
  return FileIdentity{size, modified, evidence.fingerprint};
}

namespace {

std::optional<uint64_t> unsigned_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return std::nullopt;
  const json& v = args[key];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

bool ends_with_either(const std::string& a, const std::string& b) {
  return a == b || std::string_view(a).ends_with(b) || std::string_view(b).ends_with(a);
}

}  // namespace

ReadView read_view_of(const json& args) {
  const std::optional<uint64_t> offset = unsigned_arg(args, "offset");
  const std::optional<uint64_t> limit = unsigned_arg(args, "limit");
  if (offset.value_or(0) == 0 && limit.value_or(0) == 0) return {};
  return ReadView{.ranged = true, .offset = offset.value_or(1), .limit = limit.value_or(400)};
}

std::optional<std::string> ReadCache::pre_answer(const std::string& path, const ReadView& view,
                                                 std::string& log_line) {
  const std::optional<FileIdentity> now = file_identity(path);
  if (!view.ranged && last_write_ && last_write_->second && now && *now == *last_write_->second &&
      ends_with_either(path, last_write_->first)) {
    hits_this_turn_ = hits_this_turn_ == UINT32_MAX ? UINT32_MAX : hits_this_turn_ + 1;
    log_line = fmt::format(
        "read_file of just-written {} answered from the write (hits_this_turn={}); charged "
        "as no progress",
        path, hits_this_turn_);
    const std::string name = fs::path(path).filename().empty() ? path : fs::path(path).filename().string();
    return fmt::format(
        "{} is exactly what you just wrote ({} bytes, unchanged since your write_file). Its content is in "
        "your previous message, so there is nothing new to read. Next: verify it (open or run it) or take "
        "the "
        "next step - do not read it again.",
        name, now->size);
  }
  const auto key = std::make_pair(path, view);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (!now || *now != it->second.identity) {
    entries_.erase(it);
    return std::nullopt;
  }
  hits_this_turn_ = hits_this_turn_ == UINT32_MAX ? UINT32_MAX : hits_this_turn_ + 1;
  log_line = fmt::format(
      "read_file cache hit for {} (hits_this_turn={}); filesystem execution skipped, charged as no progress",
      path, hits_this_turn_);
  return fmt::format(
      "[{} is unchanged since your last read - {} bytes, same content.] You already have it above; reading "
      "it again changes nothing. If it is correct, call task_complete now. If it is not, change it with "
      "str_replace or write_file.",
      path, it->second.observation.size());
}

void ReadCache::store(const std::string& path, const ReadView& view,
                      const std::optional<FileIdentity>& before, const std::string& observation) {
  if (!before) return;
  const std::optional<FileIdentity> now = file_identity(path);
  if (!now || *now != *before) return;
  entries_[std::make_pair(path, view)] = Entry{observation, *now};
}

void ReadCache::after_call(std::string_view tool, const json& args, bool write_succeeded) {
  static const std::set<std::string, std::less<>> kShell = {"bash",    "run_command", "shell",
                                                            "compute", "python",      "monitor"};
  if (!is_read_only_tool(tool) || kShell.contains(tool)) entries_.clear();
  if (tool == "write_file" && write_succeeded) {
    const std::string path = args.is_object() && args.contains("path") && args["path"].is_string()
                                 ? std::string(text::trim(args["path"].get<std::string>()))
                                 : std::string();
    if (path.empty())
      last_write_.reset();
    else
      last_write_ =
          std::make_pair(args["path"].get<std::string>(), file_identity(args["path"].get<std::string>()));
    return;
  }
  static const std::set<std::string, std::less<>> kLooks = {"read_file", "list_files", "search_content",
                                                            "search_definitions", "find_and_read"};
  if (!kLooks.contains(tool)) last_write_.reset();
}

}  // namespace sivo::operator_::kernel
