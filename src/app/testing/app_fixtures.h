// Test helpers of the app folder.
#pragma once

#include "core/testing/temp_dir.h"

namespace sivo::app::testing {
using sivo::testing::read_file;
using sivo::testing::TempDir;
}  // namespace sivo::app::testing
