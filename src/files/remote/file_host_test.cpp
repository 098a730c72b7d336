#include "files/remote/file_host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;

TEST(FileHost, NamesThisDeviceAPairedPeerOrASavedMachine) {
  HostChoices choices;
  choices.own_id = "own-id-1234";
  choices.own_name = "desk";
  choices.peers = {{.account_id = 1,
                    .device_id = "abcdef1234567890",
                    .name = "laptop",
                    .base_url = "http://10.0.0.2:18000",
                    .token = "t"},
                   {.account_id = 1, .device_id = "noaddress", .name = "nas", .base_url = "", .token = "t"},
                   {.account_id = 1, .device_id = "later", .name = "nas", .base_url = "http://10.0.0.3:18000", .token = "t"}};
  choices.machines = {{"nas", "//srv/share", "u", "smb", "p", ""}};
  struct Case {
    std::string host;
    int kind;  // 0 local, 1 peer, 2 machine, -1 error
  };
  const Case cases[] = {
      {"", 0},
      {"  LOCAL ", 0},
      {"desk", 0},
      {"own-id-1234", 0},
      {"laptop", 1},
      {"abcdef1234567890", 1},
      {"laptop \u2022 abcdef12", 1},
      {"Laptop", -1},  // exact, case-sensitive
      {"nas", 2},      // the first peer of that name has no address: the machine of that name, no later peer
      {"later", 1},
      {"elsewhere", -1},
  };
  for (const Case& c : cases) {
    auto got = resolve_file_host(c.host, choices);
    if (c.kind < 0) {
      ASSERT_FALSE(got.has_value()) << c.host;
      EXPECT_EQ(got.error().message, "Unknown machine: " + std::string(c.host));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(static_cast<int>(got->index()), c.kind) << c.host;
  }
}

TEST(FileHost, SharesAndMountFieldsNormalise) {
  EXPECT_EQ(*normalize_smb_share("\\\\FileSrv\\TeamFiles\\"), "//filesrv/teamfiles");
  EXPECT_EQ(*normalize_smb_share("//srv/share/extra"), "//srv/share");
  EXPECT_FALSE(normalize_smb_share("//srv").has_value());
  EXPECT_EQ(unescape_mount_field("/mnt/team\\040files"), "/mnt/team files");
  EXPECT_EQ(unescape_mount_field("a\\134040b"), "a\\040b") << "an escaped backslash is decoded last";
}

TEST(FileHost, SmbPathsStayInsideTheMountedShare) {
  sivo::testing::TempDir dir;
  const fs::path mount = dir.path() / "team files";
  fs::create_directories(mount / "docs");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", mount / "escape");
  const fs::path table = dir.path() / "mounts";
  std::string escaped = mount.string();
  for (size_t at; (at = escaped.find(' ')) != std::string::npos;) escaped.replace(at, 1, "\\040");
  std::ofstream(table) << "proc /proc proc rw 0 0\n//SRV/Share " << escaped << " cifs rw 0 0\n";
  const FileMachineConfig machine{"team", "\\\\srv\\share", "u", "SMB", "", ""};
  const fs::path root = fs::canonical(mount);
  struct Case {
    std::string path;
    std::string expected;  // a path below the mount, or the error
  };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"docs\\a.txt", "docs/a.txt"},
      {(mount / "docs").string(), "docs"},
      {"x/..", "Unsafe SMB path"},
      {"docs/./a", "Unsafe SMB path"},
      {(mount / "docs/../..").string(), "Unsafe SMB path"},
      {"escape/secret", "Unsafe SMB path"},
  };
  for (const Case& c : cases) {
    auto got = resolve_smb_path(machine, c.path, table);
    if (c.expected.starts_with("Unsafe")) {
      ASSERT_FALSE(got.has_value()) << c.path << " gave " << got->string();
      EXPECT_EQ(got.error().message, c.expected);
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected.empty() ? root : root / c.expected) << c.path;
    }
  }
  EXPECT_TRUE(is_share_root(machine, root, table));
  const FileMachineConfig unmounted{"other", "//srv/other", "u", "smb", "", ""};
  EXPECT_EQ(resolve_smb_path(unmounted, "a", table).error().message,
            "The SMB share //srv/other is saved, but it is not mounted on this device. Mount it first, then "
            "reopen Files.");
  const FileMachineConfig ssh{"box", "//srv/share", "u", "ssh", "", ""};
  EXPECT_EQ(resolve_smb_path(ssh, "a", table).error().message,
            "Saved ssh machines are not browsable on this device yet.");
  EXPECT_TRUE(resolve_smb_path(machine, "a", dir.path() / "no-table")
                  .error()
                  .message.starts_with("Could not read mounted filesystems: "));
  EXPECT_EQ(resolve_smb_path(machine, "a", MountTables(dir.path() / "no-table", dir.path() / "no-second"))
                .error()
                .message,
            "Could not read mounted filesystems: No such file or directory");
  auto second = resolve_smb_path(machine, "docs", MountTables(dir.path() / "no-table", table));
  ASSERT_TRUE(second.has_value()) << "an unreadable first table falls back to the second: "
                                  << second.error().message;
  EXPECT_EQ(*second, root / "docs");
}

}  // namespace
}  // namespace sivo::files
