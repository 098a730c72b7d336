// A file or folder read on a run's behalf outside its tool loop (the read routes, the read
// shortcut) passes the same screen as the run's read_file tool: the path lands where a file tool's
// path would (the node's data folder with its keys and database, credential folders such as
// ~/.ssh and ~/.gnupg, secret files and the system folders refused; an absolute path outside the
// run folder only when the person's own request names it), the product-source screen of the call,
// and a bounded read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/run/run_context.h"
#include "operator/tools/file_tool_paths.h"

namespace sivo::operator_ {

// The scope a run's file tools get: the folder, the data folder, the home, and the request whose
// absolute paths may be reached (the owner's own unconfined run only; another account's reaches
// none outside its folder).
FileToolScope run_read_scope(const RunContext& run, std::filesystem::path root,
                             std::filesystem::path data_dir, std::string home);

// The screened path of a read, or the refusal (the file tool's own text).
Result<std::filesystem::path> screen_read_path(const RunContext& run, const FileToolScope& scope,
                                               std::string_view raw);

// A screened file's text: at most `max_bytes` of it (never cut inside a character), and whether
// that is the whole file. Refused: a missing or non-regular file, a file past the file tools'
// limit when `whole_only`, a file that is not UTF-8 text.
struct ScreenedText {
  std::filesystem::path path;
  std::string text;
  bool whole = true;
};
Result<ScreenedText> read_screened_text(const RunContext& run, const FileToolScope& scope, std::string_view raw,
                                        uint64_t max_bytes, bool whole_only);

// A screened folder's entry names (a folder marked with a trailing "/"), or the refusal.
Result<std::vector<std::string>> list_screened_folder(const RunContext& run, const FileToolScope& scope,
                                                      std::string_view raw);

}  // namespace sivo::operator_
