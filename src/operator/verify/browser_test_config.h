// The probe configuration of the browser tests: the source tree's node_modules, the machine's
// Chromium, a private temporary folder in the test's data folder and a settle time of the test's
// choosing for the render and behaviour checks (the gameplay check keeps its own: the faulty
// snake is seen ended before its dead Start button only after its opening has run).
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "core/env.h"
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
