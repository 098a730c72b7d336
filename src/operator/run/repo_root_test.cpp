// Which repository a code task works on: the folder the caller gives, a checkout of this
// program for work on its own source, the first real project folder the request names, or the
// request's own scratch folder.
#include "operator/run/repo_root.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/text/request/aims.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

struct Tree {
  sivo::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path project = root / "work" / "shop";
  fs::path checkout = root / "code" / "sivora";  // a checkout of this program's source
  fs::path scratch = root / "scratch";
  Tree() {
    fs::create_directories(home / "notes");
    fs::create_directories(project);
    fs::create_directories(checkout / "src" / "deep");
    const fs::path marker = checkout / std::string(kOwnSourceMarker);
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "// marker\n";
    fs::create_directories(scratch);
  }
  RepoRootPlaces places(std::optional<fs::path> working = std::nullopt) const {
    return {.home = home, .working_folder = working, .own_source_root = checkout, .scratch_base = scratch};
  }
};

RequestRead own_program() {
  RequestRead read;
  read.changes_its_own_program = Tristate::yes;
  read.changes_files = Tristate::yes;
  return read;
}

TEST(TargetRepoRoot, AnotherTasksRootIsTheFirstRealProjectFolderItNamesElseItsOwnScratchFolder) {
  Tree t;
  struct Case {
    std::string request;
    std::optional<fs::path> root;  // none: the request's scratch folder
  };
  const std::vector<Case> cases = {
      {"fix the failing test in " + t.project.string(), t.project},
      {"fix the bug in ~/notes please", t.home / "notes"},
      // Not folders a project lives in: a file, a parent step, a system folder, one name only, the
      // home folder itself, a folder that does not exist; the next mention is taken.
      {"fix " + (t.project / "calc.py").string() + " in " + t.project.string(), t.project},
      {"fix it in " + t.project.string() + "/../shop", std::nullopt},
      {"fix the script in /etc/ssl", std::nullopt},
      {"fix the script in /usr", std::nullopt},
      {"fix the script in " + t.home.string(), std::nullopt},
      {"fix the script in " + (t.root / "missing").string(), std::nullopt},
      {"fix calc.py so its test passes", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<fs::path> root = resolve_target_repo_root(c.request, RequestRead{}, t.places());
    ASSERT_TRUE(root.has_value());
    if (c.root) {
      EXPECT_EQ(*root, *c.root);
      continue;
    }
    // The same request always maps to the same folder, made for it among the scratch folders.
    EXPECT_EQ(root->parent_path(), t.scratch);
    EXPECT_TRUE(root->filename().string().starts_with("sivo-code-task-")) << *root;
    EXPECT_EQ(root->filename().string().size(), std::string("sivo-code-task-").size() + 16);
    EXPECT_TRUE(fs::is_directory(*root));
    EXPECT_EQ(resolve_target_repo_root(c.request, RequestRead{}, t.places()), root);
  }
  EXPECT_NE(code_task_scratch_folder("fix a", t.scratch), code_task_scratch_folder("fix b", t.scratch));
}

TEST(TargetRepoRoot, WorkOnThisProgramsSourceStaysInACheckoutOfIt) {
  Tree t;
  const std::string request = "make the operator's tool executor log every call";
  // The working folder inside the checkout: its root.
  EXPECT_EQ(resolve_target_repo_root(request, own_program(), t.places(t.checkout / "src" / "deep")),
            t.checkout);
  // A working folder that is a repository of its own.
  fs::create_directories(t.project / ".git");
  EXPECT_EQ(resolve_target_repo_root(request, own_program(), t.places(t.project)), t.project);
  // Elsewhere: the node's own source tree, and never a scratch folder.
  EXPECT_EQ(resolve_target_repo_root(request, own_program(), t.places(t.home)), t.checkout);
  RepoRootPlaces none = t.places(t.home);
  none.own_source_root = t.root / "not-a-checkout";
  EXPECT_EQ(resolve_target_repo_root(request, own_program(), none), std::nullopt);
  EXPECT_TRUE(fs::is_empty(t.scratch));
}

// The checkout is found by walking up from the working folder, never by counting folders: a
// checkout one, three or six folders below the root is found from its own root and from two
// folders inside it, and a marker-less folder above it is never taken.
TEST(TargetRepoRoot, TheCheckoutIsFoundAtAnyDepth) {
  sivo::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string request = "make the operator's tool executor log every call";
  for (const fs::path& place : {fs::path("sivora"), fs::path("a") / "b" / "sivora",
                                fs::path("a") / "b" / "c" / "d" / "e" / "sivora"}) {
    SCOPED_TRACE(place.string());
    const fs::path checkout = root / place;
    const fs::path marker = checkout / std::string(kOwnSourceMarker);
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "// marker\n";
    fs::create_directories(checkout / "src" / "deep");
    const RepoRootPlaces elsewhere{.home = root / "home", .working_folder = std::nullopt,
                                   .own_source_root = std::nullopt, .scratch_base = root};
    for (const fs::path& working : {checkout, checkout / "src", checkout / "src" / "deep"}) {
      RepoRootPlaces places = elsewhere;
      places.working_folder = working;
      EXPECT_EQ(resolve_target_repo_root(request, own_program(), places), checkout) << working;
    }
    // From above the checkout nothing is guessed: no checkout, no own source tree, no root.
    RepoRootPlaces above = elsewhere;
    above.working_folder = checkout.parent_path();
    EXPECT_EQ(resolve_target_repo_root(request, own_program(), above), std::nullopt);
    fs::remove_all(root / *place.begin());
  }
}

TEST(TargetRepoRoot, ACodeTasksRootFollowsTheProjectFolderItsCallerGave) {
  Tree t;
  const std::string request = "fix calc.py so its test passes";
  struct Case {
    const char* name;
    std::optional<std::string> project_dir;
    RequestRead read;
    fs::path workspace;
    std::optional<fs::path> root;
  };
  fs::create_directories(t.root / "repo" / ".git");
  const std::vector<Case> cases = {
      {"a project folder given", " " + t.project.string() + " ", RequestRead{}, t.home, t.project},
      {"own source overrides it", t.project.string(), own_program(), t.checkout / "src", t.checkout},
      {"blank: a workspace in a checkout", "", RequestRead{}, t.checkout / "src" / "deep", t.checkout},
      {"blank: a repository workspace", "  ", RequestRead{}, t.root / "repo", t.root / "repo"},
      // Another task never lands in this program's own source tree unasked.
      {"blank: a plain workspace", "", RequestRead{}, t.home, std::nullopt},
      {"blank, own source", "", own_program(), t.home, t.checkout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_task_repo_root(c.project_dir, request, c.read, c.workspace, t.places()), c.root);
  }
  // No project folder given: the request decides.
  EXPECT_EQ(
      code_task_repo_root(std::nullopt, "fix it in " + t.project.string(), RequestRead{}, t.home, t.places()),
      t.project);
  const std::optional<fs::path> scratch =
      code_task_repo_root(std::nullopt, request, RequestRead{}, t.root / "repo", t.places());
  ASSERT_TRUE(scratch);
  EXPECT_EQ(scratch->parent_path(), t.scratch);
}

}  // namespace
}  // namespace sivo::operator_
