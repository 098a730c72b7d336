// The page capture with the machine's own Chromium: a page photographed at the asked size into a
// private file, and a page that has no time to render stopped with the capture's own words.
#include "desktop/picture_output.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.h"
#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "desktop/desktop_control.h"
#include "desktop/pictures.h"

namespace sivo::desktop {
namespace {

namespace fs = std::filesystem;

bool a_chromium_is_installed() {
  for (const char* name : {"/snap/bin/chromium", "chromium-browser", "chromium", "google-chrome"})
    if (find_program(name)) return true;
  return false;
}

TEST(WebCapture, APageIsPhotographedAtTheAskedSizeAndAShortLimitSaysItNeverSettled) {
  SIVO_SKIP_UNLESS_INSTALLED(a_chromium_is_installed()) << "no Chromium";
  sivo::testing::TempDir dir;
  const fs::path page =
      sivo::testing::write_file(dir.path() / "page.html",
                                "<!doctype html><html><body style=\"background:#246\"><h1>Tide</h1>"
                                "</body></html>");
  const MapEnv env;
  ManualClock clock;
  DesktopControl desktop{
      DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path()}, env, clock};

  const fs::path shot = dir.path() / "shot.png";
  const Status done =
      capture_web_page(desktop, "file://" + page.string(), "", shot, 400, 300, std::chrono::seconds(60));
  ASSERT_TRUE(done) << done.error().message;
  const auto bytes = read_whole_file(shot);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(picture_dimensions(*bytes), (std::pair<uint32_t, uint32_t>{400, 300}));
  EXPECT_EQ(fs::status(shot).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path late = dir.path() / "late.png";
  const Status stopped =
      capture_web_page(desktop, "file://" + page.string(), "", late, 400, 300, std::chrono::milliseconds(1));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Web capture timed out after 0s (page never settled)");
  EXPECT_FALSE(fs::exists(late));
  // Every throwaway profile is gone again.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sivo-page-capture-")) << entry.path();
}

}  // namespace
}  // namespace sivo::desktop
