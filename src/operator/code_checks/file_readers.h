// Small exact readers of paths: whether a path stays inside a folder, the entries of a folder and a
// file's lower-case name. No state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace sivo::operator_::code_checks {

// The lower-cased last component of a "/"-separated path.
std::string file_name_lowered(std::string_view path);
// True when `candidate` lies inside `folder`, links resolved; a ".." component never does.
bool path_is_within(const std::filesystem::path& candidate, const std::filesystem::path& folder);
// Calls `visit(entry, status)` with the link status of each entry of the folder that can be read;
// nothing when the folder cannot be listed.
template <class Visit>
void for_each_folder_entry(const std::filesystem::path& folder, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (!entry_ec) visit(entry, status);
  }
}

}  // namespace sivo::operator_::code_checks
