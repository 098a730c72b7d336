// Where the checkout this build was made from lies, and the files in it that tests run. The path
// is compiled into one object of the build's own (source_paths.cpp, written by CMake into the
// build folder), so no other test object holds it and a clone at another path finds every other
// test object in the compiler cache.
#pragma once

namespace sivo::testing {
// The checkout's folder.
const char* source_dir();
// A path under the checkout's folder; the text lives as long as the process.
const char* under_source(const char* relative);
}  // namespace sivo::testing

#define SIVO_SOURCE_DIR (::sivo::testing::source_dir())
#define SIVO_STANDIN_ENGINE (::sivo::testing::under_source("src/lanes/testing/fixtures/standin_engine.py"))
#define SIVO_LANES_FIXTURES (::sivo::testing::under_source("src/lanes/testing/fixtures"))
#define SIVO_CHECKS_TESTDATA (::sivo::testing::under_source("src/operator/code_checks/testdata"))
#define SIVO_CHECKS_NODE_MODULES (::sivo::testing::under_source("node_modules"))
#define SIVO_QC_STANDIN (::sivo::testing::under_source("src/media/music/render/testing/qc_python_standin.sh"))
