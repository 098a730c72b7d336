// What the files route family uses of its node: the operator's undo store, the workspace roots
// undo works under, the home folder it never takes as a root, and the blocking pool file work
// runs on.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "http/blocking_pool.h"
#include "operator/tools/undo_store.h"

namespace sivo::api::files {

struct FilesDeps {
  operator_::UndoStore* undo;
  std::vector<std::filesystem::path> workspace_roots;
  std::string home;
  const std::atomic<http::BlockingPool*>* blocking_pool;
};

}  // namespace sivo::api::files
