#include "operator/tools/screened_read.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "operator/tools/file_tools.h"
#include "screens/security_screens.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

// The length of the text without a UTF-8 sequence that the cut at its end left unfinished.
size_t whole_characters(std::string_view text) {
  size_t end = text.size();
  size_t back = 0;
  while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < end) {
    const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) return end - 1 - back;
  }
  return end;
}

}  // namespace

FileToolScope run_read_scope(const RunContext& run, fs::path root, fs::path data_dir, std::string home) {
  std::string request;
  if (run.account_id == kOwnerAccountId && run.confined_root.empty())
    request = run.core_request.empty() ? run.request : run.core_request;
  return FileToolScope{std::move(root), std::move(data_dir), std::move(request), std::move(home)};
}

Result<fs::path> screen_read_path(const RunContext& run, const FileToolScope& scope, std::string_view raw) {
  Result<fs::path> path = resolve_file_tool_path(scope, raw);
  if (!path) return path;
  const nlohmann::json args = {{"path", std::string(raw)}};
  if (std::optional<std::string> blocked =
          screens::screen_tool_call("read_file", args, scope.request, run.worktree.has_value()))
    return fail(std::move(*blocked));
  return path;
}

Result<ScreenedText> read_screened_text(const RunContext& run, const FileToolScope& scope, std::string_view raw,
                                        uint64_t max_bytes, bool whole_only) {
  Result<fs::path> path = screen_read_path(run, scope, raw);
  if (!path) return fail(path.error().message);
  std::error_code ec;
  const fs::file_status status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return fail("Error reading " + std::string(raw) + ": no such file");
  if (!fs::is_regular_file(status)) return fail("Error reading " + std::string(raw) + ": not a regular file");
  const uint64_t size = fs::file_size(*path, ec);
  if (ec) return fail("Error reading " + std::string(raw) + ": " + ec.message());
  const uint64_t limit = std::min<uint64_t>(max_bytes, kMaxToolFileBytes);
  if (whole_only && size > limit)
    return fail("Error reading " + std::string(raw) + ": file is " + std::to_string(size) +
                " bytes; the limit is " + std::to_string(limit));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail("Error reading " + std::string(raw) + ": it could not be opened");
  ScreenedText out{*path, std::string(static_cast<size_t>(std::min(size, limit)), '\0'), size <= limit};
  in.read(out.text.data(), static_cast<std::streamsize>(out.text.size()));
  out.text.resize(static_cast<size_t>(in.gcount()));
  if (!out.whole) out.text.resize(whole_characters(out.text));
  if (!text::is_valid_utf8(out.text))
    return fail("Error reading " + std::string(raw) + ": the file is not valid UTF-8 text");
  return out;
}

Result<std::vector<std::string>> list_screened_folder(const RunContext& run, const FileToolScope& scope,
                                                      std::string_view raw) {
  Result<fs::path> path = screen_read_path(run, scope, raw);
  if (!path) return fail(path.error().message);
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) return fail("Error listing " + std::string(raw) + ": not a folder");
  std::vector<std::string> names;
  for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const bool folder = it->is_directory(kind) && !it->is_symlink(kind);
    names.push_back(it->path().filename().string() + (folder ? "/" : ""));
  }
  if (ec) return fail("Error listing " + std::string(raw) + ": " + ec.message());
  return names;
}

}  // namespace sivo::operator_
