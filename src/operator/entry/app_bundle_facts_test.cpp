// The app-bundle facts of the fast-path decision: a request one of the fixed bundles answers takes
// the fast path whatever the request read says of its size, never when the run drives the
// computer, and each fact names its own bundle only.
#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/entry/fast_paths.h"

namespace sivo::operator_ {
namespace {

TEST(AppBundleFacts, ABundleRequestTakesTheFastPath) {
  testing::TempDir dir;
  const std::vector<std::string> node = {"/w/package.json", "/w/server.js", "/w/public/index.html",
                                         "/w/public/styles.css", "/w/public/app.js"};
  struct Case {
    const char* request;
    std::vector<std::string> named;
    bool desktop;
    bool notes, timer, contact, fastapi, fast;
  };
  const std::vector<Case> cases = {
      {"Build a notes app", node, false, true, false, false, false, true},
      {"Build a pomodoro timer app", node, false, false, true, false, false, true},
      {"Build a marketing website with a contact form backend", node, false, false, false, true, false, true},
      {"Build a FastAPI app with /api/health", {"/w/app.py", "/w/index.html"}, false, false, false, false, true, true},
      {"Build a notes app", node, true, true, false, false, false, false},
      {"Build a notes app", {"/w/server.js", "/w/package.json"}, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    DispatchFacts facts;
    facts.named_outputs = c.named;
    RequestRead read;
    read.how_much = "whole_project";
    const FastPathFacts f = decide_fast_path({.task = c.request,
                                              .core_request = c.request,
                                              .facts = facts,
                                              .read = &read,
                                              .desktop_task = c.desktop,
                                              .base = dir.path()});
    EXPECT_EQ(f.notes_app_bundle, c.notes);
    EXPECT_EQ(f.timer_app_bundle, c.timer);
    EXPECT_EQ(f.contact_site_bundle, c.contact);
    EXPECT_EQ(f.fastapi_app_bundle, c.fastapi);
    EXPECT_EQ(f.fast_path, c.fast);
  }
}

}  // namespace
}  // namespace sivo::operator_
