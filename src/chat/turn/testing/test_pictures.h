// Test helper of the picture tests: a PNG of one shade, written in memory by stb.
#pragma once

#include "core/testing/png_bytes.h"

namespace sivo::chat::testing {

using sivo::testing::one_shade_png;

}  // namespace sivo::chat::testing
