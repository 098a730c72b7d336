#include "mesh/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"

namespace sivo::mesh {
namespace {

using namespace std::chrono_literals;

TEST(TunnelUrlInLine, FindsTheServiceUrlOfAnErrorLine) {
  const struct {
    const char* line;
    std::optional<std::string> url;
  } cases[] = {
      {"2026-01-01T00:00:00Z INF |  https://quiet-river-moon.trycloudflare.com/                  |",
       "https://quiet-river-moon.trycloudflare.com"},
      {"INF |https://a-b.trycloudflare.com//|", "https://a-b.trycloudflare.com"},
      {"route (\"https://x.cfargotunnel.com\"), ok", "https://x.cfargotunnel.com"},
      {"INF Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
      {"INF http://plain.trycloudflare.com is not it", std::nullopt},
      {"INF https://example.com/ is not the service", std::nullopt},
      {"INF https://trycloudflare.com alone is not a tunnel host", std::nullopt},
      {"INF https://evil.trycloudflare.com.example.org/ spoofs the suffix", std::nullopt},
      {"first https://www.cloudflare.com/ then https://two.trycloudflare.com",
       "https://two.trycloudflare.com"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_url_in_line(c.line), c.url) << c.line;
}

// A stand-in tunnel program written as a shell script: `body` runs for "tunnel --url <origin>",
// with the origin in $3; "--version" exits with `version_exit`.
std::filesystem::path write_program(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& body, int version_exit = 0) {
  const auto path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$1\" = --version ]; then echo 'cloudflared version 0'; exit " << version_exit
                      << "; fi\n"
                      << "echo $$ > " << (folder / (name + ".pid")).string() << "\n"
                      << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

constexpr const char* kBanner =
    "echo 'INF Requesting new quick Tunnel on trycloudflare.com...' >&2\n"
    "echo \"INF |  https://calm-lake.trycloudflare.com/   | origin $3\" >&2\n"
    "exec sleep 60";

TEST(TunnelState, TheFirstProgramThatRunsIsUsedAndItsBannerUrlPublished) {
  testing::TempDir dir;
  // It runs although its version probe fails: only a program that cannot start at all is passed.
  const auto program = write_program(dir.path(), "cloudflared", kBanner, /*version_exit=*/3);
  TunnelState state(
      {.programs = {dir.path() / "missing-one", dir.path() / "missing-two", program}, .url_wait = 10s});
  EXPECT_FALSE(tunnel_is_running(state));
  const auto url = start_cloudflared_tunnel(state, 18123);
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(*url, "https://calm-lake.trycloudflare.com");
  EXPECT_TRUE(tunnel_is_running(state));
  EXPECT_EQ(current_tunnel_url(state), "https://calm-lake.trycloudflare.com");
  const pid_t pid = read_pid(dir.path() / "cloudflared.pid");
  EXPECT_TRUE(process_alive(pid));

  stop_tunnel_process(state);
  EXPECT_FALSE(tunnel_is_running(state));
  EXPECT_EQ(current_tunnel_url(state), std::nullopt);
  EXPECT_FALSE(process_alive(pid)) << "the child is killed and reaped at a stop";
  stop_tunnel_process(state);  // a second stop is harmless
}

TEST(TunnelState, FailuresOfAStartAreToldInTheirOwnWords) {
  testing::TempDir dir;
  {
    TunnelState state({.programs = {dir.path() / "nothing-here"}, .url_wait = 1s});
    const auto url = start_cloudflared_tunnel(state, 1);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, "cloudflared not found. Install: " + std::string(kTunnelDownloadPage));
    EXPECT_FALSE(tunnel_is_running(state));
  }
  {
    // A URL on standard output only is not the tunnel's: the start gives up, the child stays.
    const auto program =
        write_program(dir.path(), "stdout-only", "echo 'https://out.trycloudflare.com'\nexec sleep 60");
    TunnelState state({.programs = {program}, .url_wait = 300ms});
    const auto url = start_cloudflared_tunnel(state, 1);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, kTunnelNoUrlError);
    EXPECT_TRUE(tunnel_is_running(state));
    EXPECT_EQ(current_tunnel_url(state), std::nullopt);
  }
}

TEST(TunnelState, AnExitedChildIsNoticedAndASecondStartEndsTheFirstChild) {
  testing::TempDir dir;
  const auto file = dir.path() / "go-away";
  // Runs until the test removes the file, then exits by itself.
  const auto program = write_program(dir.path(), "cloudflared",
                                     "echo 'INF | https://short.trycloudflare.com |' >&2\nwhile [ -e " +
                                         file.string() + " ]; do sleep 0.05; done");
  std::ofstream(file) << "x";
  TunnelState state({.programs = {program}, .url_wait = 10s});
  ASSERT_TRUE(start_cloudflared_tunnel(state, 1).has_value());
  const pid_t first = read_pid(dir.path() / "cloudflared.pid");
  ASSERT_TRUE(start_cloudflared_tunnel(state, 2).has_value());
  EXPECT_FALSE(process_alive(first)) << "a new start stops the running child first";
  EXPECT_TRUE(tunnel_is_running(state));

  std::filesystem::remove(file);
  for (int i = 0; i < 200 && tunnel_is_running(state); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(tunnel_is_running(state));
  EXPECT_EQ(current_tunnel_url(state), std::nullopt);
}

TEST(TunnelState, TheStateEndsItsChildWhenItGoes) {
  testing::TempDir dir;
  const auto program = write_program(dir.path(), "cloudflared", kBanner);
  pid_t pid = 0;
  {
    TunnelState state({.programs = {program}, .url_wait = 10s});
    ASSERT_TRUE(start_cloudflared_tunnel(state, 1).has_value());
    pid = read_pid(dir.path() / "cloudflared.pid");
    ASSERT_TRUE(process_alive(pid));
  }
  EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace sivo::mesh
