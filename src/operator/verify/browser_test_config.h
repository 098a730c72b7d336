// The probe configuration of the browser tests: the source tree's node_modules, the machine's
// Chromium, a private temporary folder in the test's data folder and a settle time of the test's
// choosing for the render and behaviour checks. The game checks' windows (the gameplay settle,
// the fresh settle, the play windows) keep their defaults here: each suite sets them for what its
// pages need.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "core/env.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {

inline BrowserProbeConfig browser_test_config(const testing::TempDir& data,
                                              std::chrono::milliseconds settle) {
  auto config = browser_probe_config(ProcessEnv::instance(), data.path(),
                                     std::filesystem::path(SIVO_SOURCE_DIR) / "node_modules");
  EXPECT_TRUE(config.has_value());
  config->render_settle = settle;
  config->behavior_settle = settle;
  return *config;
}

}  // namespace sivo::operator_::verify
