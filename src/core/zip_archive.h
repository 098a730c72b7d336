// ZIP archives built in memory: named entries, each compressed with deflate, written into one
// archive held as bytes (what a download answer sends).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace sivo {

struct ZipEntry {
  std::string name;  // the path inside the archive, parts joined by "/"
  std::string bytes;
};

// The archive of the entries, in their order (at least one); the failure text of the archive
// writer otherwise.
Result<std::string> build_zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace sivo
