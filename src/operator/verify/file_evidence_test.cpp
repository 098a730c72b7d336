#include "operator/verify/file_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::verify {
namespace {

namespace fs = std::filesystem;
using Kind = FileEvidence::Kind;

TEST(FileEvidenceRead, EachPathGetsItsKind) {
  sivo::testing::TempDir dir;
  dir.write("page.html", "abc");
  dir.write("empty.txt", "");
  fs::create_symlink(dir.path() / "page.html", dir.path() / "link.html");
  struct Case {
    const char* name;
    std::string path;
    Kind kind;
  };
  const Case cases[] = {
      {"blank", "   ", Kind::missing},
      {"absent", dir.file("gone.html"), Kind::missing},
      {"below a file", dir.file("page.html") + "/inner", Kind::missing},
      {"folder", dir.path().string(), Kind::not_a_file},
      {"link", dir.file("link.html"), Kind::not_a_file},
      {"empty", dir.file("empty.txt"), Kind::empty},
      {"file with spaces around", "  " + dir.file("page.html") + " ", Kind::whole},
      {"name too long", dir.file(std::string(300, 'n')), Kind::unreadable},
  };
  for (const auto& c : cases) {
    const FileEvidence e = read_file_evidence(c.path);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.counts(), c.kind == Kind::whole) << c.name;
  }
  const FileEvidence whole = read_file_evidence(dir.file("page.html"));
  EXPECT_EQ(whole.fingerprint, "ba7816bf8f01cfea") << "the first 16 hex characters of SHA-256(\"abc\")";
  EXPECT_EQ(whole.size, 3u);
  EXPECT_FALSE(read_file_evidence(dir.file(std::string(300, 'n'))).message.empty());
}

TEST(FileEvidenceRead, LargeFilesAreHashedFromTheirFirstFourMebibytesAndTheirSize) {
  sivo::testing::TempDir dir;
  const std::string limit(kEvidenceHashLimit, 'x');
  const FileEvidence at_limit = read_file_evidence(dir.write("at.bin", limit).string());
  EXPECT_EQ(at_limit.kind, Kind::whole);
  EXPECT_EQ(at_limit.size, kEvidenceHashLimit);

  const FileEvidence over = read_file_evidence(dir.write("over.bin", limit + "a").string());
  EXPECT_EQ(over.kind, Kind::sampled);
  EXPECT_EQ(over.bytes_hashed, kEvidenceHashLimit);
  EXPECT_EQ(over.size, kEvidenceHashLimit + 1);

  const FileEvidence longer = read_file_evidence(dir.write("longer.bin", limit + "ab").string());
  EXPECT_NE(longer.fingerprint, over.fingerprint) << "the size is part of a sampled digest";
  EXPECT_FALSE(same_evidence(longer, over));

  const FileEvidence tail = read_file_evidence(dir.write("tail.bin", limit + "b").string());
  EXPECT_EQ(tail.fingerprint, over.fingerprint) << "bytes past the limit are not read";
  EXPECT_TRUE(same_evidence(tail, over));
  EXPECT_NE(over.fingerprint, at_limit.fingerprint);
}

TEST(FileEvidenceRead, OnlyHashedEvidenceOfEqualContentIsTheSame) {
  sivo::testing::TempDir dir;
  const auto page = dir.write("a.html", "hello");
  const FileEvidence first = read_file_evidence(page.string());
  EXPECT_TRUE(same_evidence(first, read_file_evidence(page.string())));
  dir.write("a.html", "jello");
  EXPECT_FALSE(same_evidence(first, read_file_evidence(page.string()))) << "same size, other bytes";
  const FileEvidence none = read_file_evidence(dir.file("none.html"));
  EXPECT_FALSE(same_evidence(none, none)) << "two missing files are no evidence";
  dir.write("e.txt", "");
  const FileEvidence empty = read_file_evidence(dir.file("e.txt"));
  EXPECT_FALSE(same_evidence(empty, empty));
}

}  // namespace
}  // namespace sivo::operator_::verify
