#include "api/pages/ui_folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sivo::api::pages {

bool is_trusted_ui_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace sivo::api::pages
