// Where this build's checkout and node binary lie. The two paths are compiled into one object of
// the build's own (build_paths.cpp, written by CMake), so no other test object holds the
// checkout's path and a clone at another path finds those objects in the compiler cache.
#pragma once

namespace sivo::e2e::build_paths {
const char* source_dir();
const char* node_binary();
}  // namespace sivo::e2e::build_paths

#define SIVO_SOURCE_DIR (::sivo::e2e::build_paths::source_dir())
#define SIVO_BINARY (::sivo::e2e::build_paths::node_binary())
