// The route that lists the largest files of a folder: the sizes of its direct children (no
// subfolder is entered, no file opened), largest first, equal sizes by name; with a save word and
// a named file, the list is written there and checked on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kLargestFilesRoute = "shortcut_largest_files";

struct SizedFile {
  uint64_t size = 0;
  std::string name;
  bool operator==(const SizedFile&) const = default;
};

// How many to list: the first word whose span of digits reads 1 to 50 ("top-10" gives 10); else 3.
uint32_t largest_files_count(std::string_view request);
// The folder's direct files (no folders, no links), largest first, equal sizes by name, the first
// `count`; the error is the listing's.
Result<std::vector<SizedFile>> largest_direct_files(const std::filesystem::path& folder, uint32_t count);
std::string largest_files_listing(std::string_view folder, const std::vector<SizedFile>& files);

bool largest_files_trigger(const ShortcutRequest& r);
boost::asio::awaitable<std::optional<OperatorResult>> run_largest_files(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
