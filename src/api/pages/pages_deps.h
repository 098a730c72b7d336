// What the page family uses of its node: the web UI folder (page overrides, release files, the
// version manifest), the application source folder (editor extension, images, sprites, showcase
// pages), the node's blocking pool for file reads, and the family's own page cache.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "api/pages/ui_pages.h"
#include "http/blocking_pool.h"

namespace sivo::api::pages {

// Where the node keeps the files this family serves, as the app resolved them at start.
struct PageFolders {
  std::filesystem::path ui_folder;          // empty: no overrides, no release files
  std::filesystem::path app_source_folder;  // empty: no extension, images, sprites or showcase pages
};

struct PagesDeps {
  PageFolders folders;
  const std::atomic<http::BlockingPool*>& blocking_pool;
  std::shared_ptr<UiPageCache> page_cache;
};

}  // namespace sivo::api::pages
