// Which requests point at a folder on screen, how the file manager's answer is read, and the
// probe on a real child process: its program found on PATH, its output read, its time limit.
#include "operator/entry/open_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "operator/text/request/aims.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(OpenFolders, FolderPhrasesAndTheProbesLines) {
  for (const auto& [request, points] :
       std::vector<std::pair<std::string, bool>>{{"Open the PDF I have open on screen", true},
                                                 {"tidy THIS FOLDER up", true},
                                                 {"sort what is in front of me", true},
                                                 {"open the folder /tmp/x", false},
                                                 {"what is on the list", false}})
    EXPECT_EQ(mentions_open_folder(request), points) << request;

  EXPECT_EQ(open_folder_paths("file:///C:/My%20Docs\r\n  file:///C:/a%2\nhttp://x\n\nfile:///C:/My%20Docs\n"
                              "file:///D:/caf%C3%A9\nfile:///D:/bad%FF\n"),
            (std::vector<std::string>{"C:\\My Docs", "C:\\a%2", "D:\\caf\xC3\xA9", "D:\\bad\xEF\xBF\xBD"}));
  EXPECT_EQ(
      open_folder_note({"C:\\My Docs", "D:\\Work"}),
      "folders open in the file manager right now (the person means one of these): C:\\My Docs; D:\\Work");
  EXPECT_EQ(open_folder_note({}),
            "no folder is open in the file manager right now; ask the person which folder they mean");
}

// A stand-in for the file manager's shell on PATH: it answers the exact probe command line only.
void write_probe(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  const fs::path script = dir / "powershell";
  std::ofstream(script) << "#!/bin/sh\n" << body;
  fs::permissions(script, fs::perms::owner_all);
}

TEST(OpenFolders, TheProbeRunsTheFileManagersShellWithinItsLimit) {
  sivo::testing::TempDir dir;
  MapEnv env;
  env.set("PATH", (dir.path() / "bin").string());
  EXPECT_FALSE(probe_open_folders(env)) << "no shell to ask";

  write_probe(dir.path() / "bin",
              "[ \"$1 $2 $3\" = \"-NoProfile -NonInteractive -Command\" ] || exit 3\n"
              "case \"$4\" in *Shell.Application*LocationURL*) ;; *) exit 4;; esac\n"
              "printf 'file:///C:/My%%20Docs\\nfile:///C:/My%%20Docs\\n'\nexit 1\n");
  EXPECT_EQ(probe_open_folders(env),
            "folders open in the file manager right now (the person means one of these): C:\\My Docs")
      << "the exit status is not looked at";

  write_probe(dir.path() / "bin", "sleep 5\n");
  EXPECT_FALSE(probe_open_folders(env, std::chrono::milliseconds(200)))
      << "past its limit the probe gives nothing";
}


// The note joins the request under its marker, so the request's folder reader finds every open
// folder in it, a name with blanks included, and nothing of a note that names none.
TEST(OpenFolders, TheRequestsFolderReaderFindsTheOpenFoldersOfTheNote) {
  sivo::testing::TempDir dir;
  const std::filesystem::path shots = dir.path() / "My Shots", work = dir.path() / "Work";
  std::filesystem::create_directories(shots);
  std::filesystem::create_directories(work);
  const std::string request = "how many photos are in the folder I have open";
  const std::string told = request + desktop_context_addition(open_folder_note({shots.string(), work.string()}));
  EXPECT_TRUE(told.starts_with(request + "\n\n[Desktop context] folders open in the file manager right now"));
  std::vector<std::string> folders = request_named_folders(told);
  std::sort(folders.begin(), folders.end());
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  EXPECT_EQ(folders, (std::vector<std::string>{lower(shots.string()), lower(work.string())}));
  EXPECT_TRUE(request_named_folders(request + desktop_context_addition(open_folder_note({}))).empty());
}

}  // namespace
}  // namespace sivo::operator_
