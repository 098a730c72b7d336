// The screen frame's fallbacks with stand-in capture tools on PATH: a capture that leaves no file
// says why it could not be read, and a file that is no picture comes back as its own bytes.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/time.h"
#include "desktop/desktop_control.h"
#include "desktop/screen_capture.h"

namespace sivo::desktop {
namespace {

TEST(ScreenFrame, ACaptureThatIsNoPictureFallsBackAndAMissingOneSaysWhy) {
  struct Case {
    const char* name;
    const char* script;  // the stand-in "import" tool; $3 is the file it is asked to write
    std::optional<std::string> bytes;
    std::string error_start;
  };
  const Case cases[] = {
      {"no picture", "#!/bin/sh\nprintf 'not a picture' > \"$3\"\n", "not a picture", ""},
      {"no file", "#!/bin/sh\nexit 0\n", std::nullopt,
       "could not read the captured frame: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const auto tool = sivo::testing::write_file(dir.path() / "bin" / "import", c.script);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const MapEnv env{{"PATH", (dir.path() / "bin").string()}};
    ManualClock clock;
    DesktopControl desktop{DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path()},
                           env, clock};
    const Result<ScreenFrame> frame = capture_screen_frame(desktop, 320, 40);
    if (c.bytes) {
      ASSERT_TRUE(frame) << frame.error().message;
      EXPECT_EQ(base64_decode(frame->base64).value_or(""), *c.bytes);
      EXPECT_EQ(frame->width, 0u);
      EXPECT_EQ(frame->height, 0u);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_TRUE(frame.error().message.starts_with(c.error_start)) << frame.error().message;
    }
  }
}

}  // namespace
}  // namespace sivo::desktop
