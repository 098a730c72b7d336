// Follow-up questions about a built workspace: which words ask one, which folder inside the last
// build answers it, and each answer over bundles written by the real bundle writers.
#include "operator/builder/shortcuts/follow_up.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/testing/temp_dir.h"
#include "operator/builder/bundles/app_bundles.h"

namespace sivo::operator_::shortcuts {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> bundle_paths(const fs::path& root) {
  std::vector<std::string> p;
  for (const char* f : {"package.json", "server.js", "public/index.html", "public/styles.css", "public/app.js"})
    p.push_back((root / f).string());
  return p;
}

fs::path timer_bundle(const fs::path& root) {
  std::vector<std::string> written;
  EXPECT_TRUE(bundles::write_timer_app_bundle("a study timer app", bundle_paths(root), written).ok);
  return root;
}

fs::path dog_site_bundle(const fs::path& root) {
  std::vector<std::string> written;
  EXPECT_TRUE(
      bundles::write_contact_site_bundle("a dog walking website with a contact form backend", bundle_paths(root), written)
          .ok);
  return root;
}

TEST(WorkspaceFollowUp, OnlyThePersonsOwnQuestionAsksIt) {
  struct Case {
    std::string request;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"What files did you make?", true},
      {"Stay in this same chat and tell me more", true},
      {"Make the hero background image warmer", true},
      {"Build me a study timer", false},
      // Words in the pasted chat context after the question, or in the conversation's earlier
      // messages before the request's heading, are not this question.
      {"Build me a timer\n\n[Recent chat context]\nuser: what files did you make?", false},
      {"## Shared conversation context\n- user: how does it work?\n\n## Operator request\nBuild a timer", false},
      {"## Shared conversation context\n- user: build a timer\n\n## Operator request\nHow does it work?", true},
  };
  for (const Case& c : cases) EXPECT_EQ(follow_up_trigger(c.request), c.asks) << c.request;
}

TEST(WorkspaceFollowUp, TheWorkspaceIsFoundInsideTheLastBuildOnly) {
  TempDir tmp;
  const fs::path build = fs::canonical(tmp.path());
  const fs::path dogs = dog_site_bundle(build / "north-dogs");
  const fs::path timer = timer_bundle(build / "focus");
  TempDir elsewhere;
  const fs::path outside = dog_site_bundle(fs::canonical(elsewhere.path()) / "unrelated-dog-site");

  // No path named: the build folder itself.
  EXPECT_EQ(find_follow_up_workspace("what files did you make?", build, ""), build);
  // A path into public/ finds the bundle folder above it, which holds the markers.
  EXPECT_EQ(find_follow_up_workspace("what is in " + (timer / "public/styles.css").string() + "?", build, ""), timer);
  // Two bundles named and "dog" asked about: the dog site wins by its name.
  EXPECT_EQ(find_follow_up_workspace("the dog site: " + (timer / "server.js").string() + " or " +
                                         (dogs / "server.js").string() + "?",
                                     build, ""),
            dogs);
  // The site and the timer score alike on their files alone; between equal scores the later named wins.
  EXPECT_EQ(score_workspace_candidate("the app", dogs), score_workspace_candidate("the app", timer));
  const fs::path second = timer_bundle(build / "second");
  const std::string first_path = (timer / "server.js").string(), second_path = (second / "server.js").string();
  EXPECT_EQ(find_follow_up_workspace(first_path + " " + second_path, build, ""), second);
  EXPECT_EQ(find_follow_up_workspace(second_path + " " + first_path, build, ""), timer);
  // A folder outside the build is never the workspace, however well it scores.
  EXPECT_EQ(find_follow_up_workspace("the dog site in " + outside.string(), build, ""), build);
  // "~/" is the home folder.
  EXPECT_EQ(find_follow_up_workspace("what is in ~/focus/public?", build, build.string()), timer);
  EXPECT_FALSE(find_follow_up_workspace("what files did you make?", build / "missing", ""));
}

TEST(WorkspaceFollowUp, ReadingAnswersComeFromTheFilesOnDisk) {
  TempDir tmp;
  const fs::path site = dog_site_bundle(fs::canonical(tmp.path()) / "site");
  const fs::path timer = timer_bundle(fs::canonical(tmp.path()) / "timer");
  const fs::path plain = fs::canonical(tmp.path()) / "plain";
  put(plain / "package.json", "{}");

  auto answer = [](std::string_view q, const fs::path& ws) { return answer_follow_up(q, ws); };
  const auto files = answer("what files did you make?", timer);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->summary, "I made these files for it:\n- " + (timer / "package.json").string() + "\n- " +
                                (timer / "server.js").string() + "\n- " + (timer / "data/timer_sessions.json").string() +
                                "\n- " + (timer / "public/index.html").string() + "\n- " +
                                (timer / "public/styles.css").string() + "\n- " + (timer / "public/app.js").string());
  EXPECT_TRUE(files->changed.empty());

  const auto backend = answer("did you include a working backend?", site);
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->summary.starts_with("Yes. The backend/contact flow is real.\n- " + (site / "server.js").string() +
                                           " handles POST /api/contact and GET /api/contact."))
      << backend->summary;
  // Neither a contact site nor a timer: nothing to say, the later routes run.
  EXPECT_FALSE(answer("how does it work?", plain));
  EXPECT_FALSE(answer("what files did you make?", tmp.path() / "empty"));

  EXPECT_EQ(answer("tell me what you built", site)->summary,
            "I built a small full-stack site in " + site.string() + " with a Node backend in " +
                (site / "server.js").string() + ", a contact form frontend in " + (site / "public").string() +
                ", JSON submission storage in " + (site / "data/contact_submissions.json").string() +
                ", and a calm hero background image at " + (site / "public/images/site-hero-bg.svg").string() + ".");
  EXPECT_EQ(answer("what did you build?", plain)->summary,
            "I built the workspace in " + plain.string() + " and the main files are:\n- " +
                (plain / "package.json").string());

  // Only index.html refers to the image once the stylesheet no longer does.
  put(site / "public/styles.css", "body { color: red; }\n");
  put(site / "public/index.html", "<img src=\"images/site-hero-bg.svg\">");
  EXPECT_EQ(answer("what is the exact background image file and where it's referenced?", site)->summary,
            "The background image file is " + (site / "public/images/site-hero-bg.svg").string() +
                ".\nIt is referenced in:\n- " + (site / "public/index.html").string());
  fs::remove(site / "public/images/site-hero-bg.svg");
  EXPECT_FALSE(answer("what is the exact background image file?", site));
}

TEST(WorkspaceFollowUp, ChangesAreMadeInPlaceAndNamedForTheSnapshot) {
  TempDir tmp;
  const fs::path timer = timer_bundle(fs::canonical(tmp.path()) / "timer");
  const std::string styles = (timer / "public/styles.css").string();
  const std::string calmer = "make the study timer calmer visually";
  EXPECT_EQ(follow_up_writes(calmer, timer), std::vector<std::string>{styles});
  EXPECT_TRUE(follow_up_writes("what files did you make?", timer).empty());

  const auto first = answer_follow_up(calmer, timer);
  ASSERT_TRUE(first && first->done);
  EXPECT_EQ(first->summary, "study timer: a calmer visual pass applied\nupdated: " + styles);
  EXPECT_EQ(first->changed, std::vector<std::string>{styles});
  const std::string calm = read(styles);
  for (std::string_view gone : {"--bg: #09131d;", "#071019", "rgba(96, 245, 188, 0.18)"})
    EXPECT_EQ(calm.find(gone), std::string::npos) << gone;
  for (std::string_view now : {"--bg: #edf4ef;", "linear-gradient(180deg, #edf4ef 0%, #dce9df 100%);",
                               "rgba(137, 210, 175, 0.2), rgba(255, 255, 255, 0.55)"})
    EXPECT_NE(calm.find(now), std::string::npos) << now;
  // The body keeps its colour rule, so nothing is appended.
  EXPECT_EQ(calm.find("backdrop-filter"), std::string::npos);
  // Asked again: nothing matches, the file is written unchanged and still reported.
  const auto second = answer_follow_up(calmer + " and tell me the exact file you changed", timer);
  ASSERT_TRUE(second && second->done);
  EXPECT_EQ(second->summary, styles);
  EXPECT_EQ(read(styles), calm);

  // A stylesheet without the body's colour rule gets the fallback block.
  put(styles, ":root {\n  --bg: #09131d;\n}\n");
  ASSERT_TRUE(answer_follow_up(calmer, timer));
  EXPECT_NE(read(styles).find("backdrop-filter: blur(10px);"), std::string::npos);

  // A stylesheet that cannot be read is the answer's error, and nothing is reported changed.
  fs::remove(styles);
  const auto missing = answer_follow_up(calmer, timer);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->done);
  EXPECT_TRUE(missing->summary.starts_with("Failed reading " + styles + ": ")) << missing->summary;
  EXPECT_TRUE(missing->changed.empty());
}

TEST(WorkspaceFollowUp, TheDogHeroImageIsWrittenAndWiredOnce) {
  TempDir tmp;
  const fs::path site = fs::canonical(tmp.path()) / "site";
  const std::string styles = (site / "public/styles.css").string();
  const std::string image = (site / "public/images/site-hero-bg.svg").string();
  put(styles, "body { margin: 0; }\n");
  const std::string ask = "add a hero background image for the dog walker site";
  // Only the stylesheet exists yet: it is what the snapshot saves.
  EXPECT_EQ(follow_up_writes(ask, site), std::vector<std::string>{styles});

  const auto first = answer_follow_up(ask, site);
  ASSERT_TRUE(first && first->done);
  EXPECT_EQ(first->summary,
            "Added a calm hero background image for the dog walker site and wired it into the homepage.\n- " + image +
                "\n- " + styles);
  EXPECT_NE(read(image).find("Calm dog walking background"), std::string::npos);
  const std::string wired = read(styles);
  EXPECT_TRUE(wired.starts_with("body { margin: 0; }\n")) << wired;
  EXPECT_NE(wired.find("url('./images/site-hero-bg.svg')"), std::string::npos);
  // Again: the stylesheet already refers to the image and is left as it is.
  const auto second = answer_follow_up(ask, site);
  ASSERT_TRUE(second && second->done);
  EXPECT_EQ(second->changed, std::vector<std::string>{image});
  EXPECT_EQ(read(styles), wired);
  // Without "dog" the hero question asks nothing of this route.
  EXPECT_FALSE(answer_follow_up("add a hero background image", site));
}

}  // namespace
}  // namespace sivo::operator_::shortcuts
