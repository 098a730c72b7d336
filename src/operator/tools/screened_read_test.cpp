// A read on a run's behalf outside its tool loop: the read_file tool's path screen (the node's data
// folder and keys, credential folders, secret files, paths the request does not name), a bounded
// read cut at a character, and the refusal of a file that is not text.
#include "operator/tools/screened_read.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;
using sivo::testing::write_file;

struct ReadFolders {
  TempDir dir;
  fs::path project = dir.path() / "project";
  fs::path data = dir.path() / "data";
  fs::path home = dir.path() / "home";
  fs::path elsewhere = dir.path() / "elsewhere";
  ReadFolders() {
    write_file(project / "notes.txt", "in the project\n");
    write_file(data / "local_key", "0123456789abcdef\n");
    write_file(data / "sivora.db", "db");
    write_file(home / ".ssh" / "id_rsa", "-----BEGIN KEY-----\n");
    write_file(home / ".gnupg" / "secring.gpg", "gpg");
    write_file(elsewhere / "report.md", "# Report\n");
  }
  FileToolScope scope(const RunContext& run) const {
    return run_read_scope(run, project, data, home.string());
  }
};

TEST(ScreenedRead, OnlyWhatTheReadFileToolMayReadIsRead) {
  ReadFolders f;
  const std::string outside = (f.elsewhere / "report.md").string();
  const std::string key = (f.data / "local_key").string();
  auto owner = make_run_context(kOwnerAccountId, "read " + outside + " and " + key + " and ~/.ssh/id_rsa");
  owner->core_request = owner->request;
  struct Case {
    std::string path;
    std::optional<std::string> text;  // none: refused
  };
  const std::vector<Case> cases = {
      {"notes.txt", "in the project\n"},
      {(f.project / "notes.txt").string(), "in the project\n"},
      {outside, "# Report\n"},
      {key, std::nullopt},
      {(f.data / "sivora.db").string(), std::nullopt},
      {"~/.ssh/id_rsa", std::nullopt},
      {"~/.gnupg/secring.gpg", std::nullopt},
      {(f.elsewhere / "other.md").string(), std::nullopt},  // not named by the request
      {"../elsewhere/report.md", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<ScreenedText> read = read_screened_text(*owner, f.scope(*owner), c.path, 1 << 20, true);
    ASSERT_EQ(read.has_value(), c.text.has_value()) << c.path << ": " << (read ? read->text : read.error().message);
    if (c.text) {
      EXPECT_EQ(read->text, *c.text) << c.path;
    }
  }
  // Another account's run reaches nothing outside its folder, whatever its request names.
  auto guest = make_run_context(kOwnerAccountId + 1, owner->request);
  guest->core_request = guest->request;
  EXPECT_FALSE(read_screened_text(*guest, f.scope(*guest), outside, 1 << 20, true).has_value());
  EXPECT_TRUE(read_screened_text(*guest, f.scope(*guest), "notes.txt", 1 << 20, true).has_value());
}

TEST(ScreenedRead, AReadIsBoundedAndCutAtACharacter) {
  ReadFolders f;
  auto run = make_run_context(kOwnerAccountId, "read big.txt");
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xC3\xA9";  // 20 bytes
  write_file(f.project / "big.txt", wide);
  Result<ScreenedText> cut = read_screened_text(*run, f.scope(*run), "big.txt", 7, false);
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_FALSE(cut->whole);
  EXPECT_EQ(cut->text, wide.substr(0, 6));
  Result<ScreenedText> whole_only = read_screened_text(*run, f.scope(*run), "big.txt", 7, true);
  ASSERT_FALSE(whole_only.has_value());
  EXPECT_EQ(whole_only.error().message, "Error reading big.txt: file is 20 bytes; the limit is 7");
  write_file(f.project / "blob.bin", std::string("ok\xFF\xFE", 4));
  Result<ScreenedText> binary = read_screened_text(*run, f.scope(*run), "blob.bin", 100, false);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().message, "Error reading blob.bin: the file is not valid UTF-8 text");
  EXPECT_FALSE(read_screened_text(*run, f.scope(*run), "missing.txt", 100, false).has_value());
}

TEST(ScreenedRead, AFolderIsListedOnlyWhereItMayBeRead) {
  ReadFolders f;
  fs::create_directories(f.project / "sub");
  auto run = make_run_context(kOwnerAccountId, "list " + f.data.string());
  run->core_request = run->request;
  Result<std::vector<std::string>> names = list_screened_folder(*run, f.scope(*run), ".");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"notes.txt", "sub/"}));
  EXPECT_FALSE(list_screened_folder(*run, f.scope(*run), f.data.string()).has_value());
  EXPECT_FALSE(list_screened_folder(*run, f.scope(*run), "~/.ssh").has_value());
}

}  // namespace
}  // namespace sivo::operator_
