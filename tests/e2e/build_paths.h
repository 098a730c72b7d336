// Where this build's node binary lies, and (core/testing/source_paths.h) its checkout. The binary's
// path is compiled into one object of the build's own (build_paths.cpp, written by CMake), so no
// other test object holds it and a clone at another path finds those objects in the compiler
// cache.
#pragma once

#include "core/testing/source_paths.h"

namespace sivo::e2e::build_paths {
const char* node_binary();
}  // namespace sivo::e2e::build_paths

#define SIVO_BINARY (::sivo::e2e::build_paths::node_binary())
