#include "app/data_dir.h"

#include "core/private_temp.h"
#include "core/text.h"

namespace sivo::app {

Status create_data_dir(const std::filesystem::path& folder) {
  // Every folder made here is private to the user (0700); folders that existed keep their modes.
  if (auto created = create_private_folders(folder); !created) {
    return fail("failed to create app data dir " + text::quoted_escaped(folder.string()) + ": " +
                created.error().message);
  }
  return {};
}

}  // namespace sivo::app
