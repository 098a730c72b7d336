#include "operator/shell/code_task_guard.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(CodeTaskGuard, LeadingCdTarget) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"cd 'My App' && npm test", "My App"},
      {"  cd \"/src/a b\" && make", "/src/a b"},
      {"cd /tmp; ls", "/tmp"},
      {"cd /tmp", "/tmp"},
      {"cd /a;b && c", "/a;b"},
      {"ls", std::nullopt},
      {"cd  && ls", std::nullopt},
      {"cd '' ; ls", std::nullopt},
      {"cdx /tmp", std::nullopt},
  };
  testing::expect_rows(cases, [](const char* command) { return leading_cd_target(command); });
}

TEST(CodeTaskGuard, RootGuardRefusesTheOriginalRepository) {
  const fs::path source = "/home/ana/code/app", isolated = "/tmp/wt/app-run-7";
  const std::string refusal =
      "BLOCKED: this code task is isolated in a git worktree. The command targets the original repo root "
      "(/home/ana/code/app). Use the active isolated root instead: /tmp/wt/app-run-7";
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {"cat /home/ana/code/app/src/main.rs", true},
      {"ls \\home\\ana\\code\\app", true},
      {"cd ~/code/app && cargo test", true},
      {"git -C $HOME/code/app status", true},
      {"open('${HOME}/code/app/x.txt')", true},
      {"cp /home/ana/code/app/a /tmp/wt/app-run-7/a", false},  // names the worktree too
      {"cargo test", false},
      {"ls ~/code/other", false},
  };
  for (const auto& c : cases) {
    const auto got = code_task_root_guard(c.text, source, isolated, "/home/ana");
    EXPECT_EQ(got.has_value(), c.refused) << c.text;
    if (got) {
      EXPECT_EQ(*got, refusal) << c.text;
    }
  }
  // The home spellings count only for a root under that home; no source root, no refusal.
  EXPECT_FALSE(code_task_root_guard("ls ~/code/app", source, isolated, "/home/bob"));
  EXPECT_TRUE(code_task_root_guard("ls /srv/app/", "/srv/app/", isolated, "/home/ana"));
  EXPECT_FALSE(code_task_root_guard("ls /srv/app", "", isolated, "/home/ana"));
}

TEST(CodeTaskGuard, StaleCdLandsInTheWorktree) {
  sivo::testing::TempDir dir;
  const fs::path worktree = dir.path() / "wt";
  fs::create_directories(worktree / "src" / "ui");
  fs::create_directories(worktree / "docs");
  const std::string wt = worktree.string();
  struct Case {
    std::string command;
    std::optional<std::string> redirected;  // nothing: the command stays as it is
  };
  const Case cases[] = {
      {"cd /old/copy/src/ui && npm test", "cd '" + wt + "/src/ui' && npm test"},
      {"cd '/old/copy/src/ui'; ls", "cd '" + wt + "/src/ui' ; ls"},
      {"cd /elsewhere/docs", "cd '" + wt + "/docs'"},
      {"cd /old/copy/missing/nowhere && ls", std::nullopt},  // no tail exists in the worktree
      {"cd " + wt + "/src && ls", std::nullopt},             // already inside
      {"cd src/ui && ls", std::nullopt},                     // relative: taken from the worktree
      {"cd /tmp && ls", std::nullopt},                       // no folder part to carry over
      {"ls /old/copy/src", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = redirect_stale_cd(c.command, worktree);
    ASSERT_EQ(got.has_value(), c.redirected.has_value()) << c.command;
    if (got) {
      EXPECT_EQ(got->command, *c.redirected);
    }
  }
  const auto note = redirect_stale_cd("cd /old/copy/src/ui && ls", worktree);
  ASSERT_TRUE(note);
  EXPECT_TRUE(
      note->note.starts_with("NOTE: bash already runs in the repository root. Your `cd /old/copy/src/ui` "
                             "pointed OUTSIDE the repo (a different/stale copy of the tree), so it was "
                             "redirected to " +
                             wt + "/src/ui. Use repo-relative paths"))
      << note->note;
  EXPECT_TRUE(note->note.ends_with("all share the SAME repo root.\n\n")) << note->note;
}

TEST(CodeTaskGuard, TargetCacheNamesTheRepository) {
  const fs::path temp = "/data/tmp";
  EXPECT_EQ(operator_target_cache_dir(temp, "/home/ana/my app.v2"),
            "/data/tmp/sivo-operator-target-cache/my_app_v2");
  EXPECT_EQ(operator_target_cache_dir(temp, "/srv/web-site/"),
            "/data/tmp/sivo-operator-target-cache/web-site");
}

TEST(CodeTaskGuard, ImagePathsInAnOutput) {
  const std::string output =
      "{\"path\":\"/data/out/cat.PNG\",\"thumb\":\"file:///data/out/cat_small.webp\"}\n"
      "saved: ~/Pictures/dog.jpeg, again (/data/out/cat.PNG) [`/x/y.jpg`]\n"
      "plain.png logo.svg /data/out/cat.png";
  EXPECT_EQ(generated_image_paths(output, "/home/ana"),
            (std::vector<std::string>{"/data/out/cat.PNG", "/data/out/cat_small.webp",
                                      "/home/ana/Pictures/dog.jpeg", "/x/y.jpg", "/data/out/cat.png"}));
}

TEST(CodeTaskGuard, SplitNulSeparated) {
  using namespace std::string_literals;
  EXPECT_EQ(split_nul_separated("R  new.txt\0old.txt\0\0?? a b\0"s),
            (std::vector<std::string>{"R  new.txt", "old.txt", "?? a b"}));
  EXPECT_EQ(split_nul_separated("bad\xff"s), (std::vector<std::string>{"bad\xEF\xBF\xBD"}));
  EXPECT_TRUE(split_nul_separated(""s).empty());
}

}  // namespace
}  // namespace sivo::operator_
