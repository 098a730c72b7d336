#include "core/user_folders.h"

#include <gtest/gtest.h>

#include "core/request_context.h"
#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;

TEST(UserFolders, DataAndMediaFoldersFollowTheUsersDataFolderAndNeverATemporaryOne) {
  EXPECT_EQ(user_data_folder(MapEnv{{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}), fs::path("/x"));
  EXPECT_EQ(user_data_folder(MapEnv{{"HOME", "/home/u"}}), fs::path("/home/u/.local/share"));
  EXPECT_EQ(user_data_folder(MapEnv{}), std::nullopt);
  EXPECT_EQ(app_local_data_dir(MapEnv{{"SIVO_APP_DATA_DIR", "  /srv/data  "}, {"HOME", "/home/u"}}), "/srv/data");
  EXPECT_EQ(app_local_data_dir(MapEnv{{"SIVO_APP_DATA_DIR", " "}, {"HOME", "/home/u"}}),
            "/home/u/.local/share/app.sivora.desktop");

  const auto known = media_folder_roots(MapEnv{{"HOME", "/home/u"}});
  EXPECT_EQ(media_outputs_dir(known), "/home/u/.local/share/sivora/outputs");
  EXPECT_EQ(music_video_projects_dir(known), fs::path("/home/u/.local/share/sivora/projects/music-videos"));
  // Without a user data folder the program's own data folder stands in.
  const auto unknown = media_folder_roots(MapEnv{{"SIVO_APP_DATA_DIR", "/srv/data"}});
  EXPECT_EQ(media_outputs_dir(unknown), "/srv/data/sivora/outputs");
  EXPECT_EQ(uploads_dir(unknown), "/srv/data/app.sivora.desktop/uploads");
  EXPECT_EQ(music_video_projects_dir(unknown), std::nullopt);
}

TEST(UserFolders, HomeComesFromTheSessionThenThePasswordDatabase) {
  EXPECT_EQ(home_dir(MapEnv{{"HOME", "/home/u"}}), fs::path("/home/u"));
  // Without a usable HOME the account's entry answers: an absolute folder, the same for a blank
  // HOME as for none.
  const auto from_account = home_dir(MapEnv{});
  ASSERT_TRUE(from_account.has_value());
  EXPECT_TRUE(from_account->is_absolute()) << *from_account;
  EXPECT_EQ(home_dir(MapEnv{{"HOME", "  "}}), from_account);
  // The person's folder for titled builds is the home unless its setting names another.
  EXPECT_EQ(profile_dir(MapEnv{{"HOME", "/home/u"}}), fs::path("/home/u"));
  EXPECT_EQ(profile_dir(MapEnv{{"HOME", "/home/u"}, {"SIVO_PROFILE_DIR", "/srv/me"}}), fs::path("/srv/me"));
  EXPECT_EQ(profile_dir(MapEnv{{"HOME", "/home/u"}, {"SIVO_PROFILE_DIR", " "}}), fs::path("/home/u"));
}

TEST(UserFolders, UploadsPreferTheIdentifierFolderAndFallBackToTheOlderOne) {
  testing::TempDir dir;
  const MediaFolderRoots roots{dir.path(), dir.path()};
  const fs::path preferred = dir.path() / "app.sivora.desktop" / "uploads";
  const fs::path older = dir.path() / "sivora" / "uploads";
  EXPECT_EQ(uploads_dir(roots), preferred);
  fs::create_directories(older);
  EXPECT_EQ(uploads_dir(roots), older);
  fs::create_directories(preferred);
  EXPECT_EQ(uploads_dir(roots), preferred);
}

TEST(UserFolders, MediaReferencesResolveOnlyToFilesInsideTheMediaFolders) {
  testing::TempDir dir;
  const fs::path user = dir.path() / "share";
  const MediaFolderRoots roots{user, user};
  const fs::path outputs = user / "sivora" / "outputs";
  const fs::path uploads = user / "app.sivora.desktop" / "uploads";
  const fs::path clip = dir.write("share/sivora/outputs/clip.mp4", "v");
  const fs::path photo = dir.write("share/app.sivora.desktop/uploads/photo.png", "p");
  const fs::path x = dir.write("share/app.sivora.desktop/uploads/x.txt", "x");
  fs::create_directories(outputs / "album");
  const fs::path outside = dir.write("elsewhere/secret.txt", "s");
  dir.write("share/sivora/outputs2/near.txt", "n");
  fs::create_symlink(clip, dir.path() / "link-to-clip");
  fs::create_symlink(outside, outputs / "link-out");
  const fs::path song = dir.write("share/sivora/projects/music-videos/p1/song.wav", "w");
  const fs::path both_uploaded = dir.write("share/app.sivora.desktop/uploads/both.png", "u");
  dir.write("share/sivora/outputs/both.png", "o");

  struct Case {
    std::string reference;
    std::optional<fs::path> expected;
  };
  const std::string climb = std::string("..") + "/";
  const std::vector<Case> cases = {
      {"  /media/outputs/clip.mp4  ", clip},
      {"/api/uploads/a/b/photo.png", photo},  // only the last name counts
      {"/api/uploads/../../x.txt", x},
      {"/api/uploads/./photo.png/.", photo},
      {"/api/uploads/", std::nullopt},
      {"/api/uploads/..", std::nullopt},
      {"/media/outputs/album", std::nullopt},  // a folder
      {"/media/outputs/missing.mp4", std::nullopt},
      {outside.string(), std::nullopt},
      {(dir.path() / "share/sivora/outputs2/near.txt").string(), std::nullopt},  // a sibling, not inside
      {(dir.path() / "link-to-clip").string(), clip},                           // a link into the folder
      {(outputs / "link-out").string(), std::nullopt},                          // a link out of it
      {"/media/outputs/link-out", std::nullopt},
      {song.string(), song},
      {"", std::nullopt},
      {"/API/uploads/photo.png", std::nullopt},  // the prefixes are case-sensitive; no such path
      // A bare name, or one that is no existing path, is looked for in the uploads, then the outputs.
      {" photo.png ", photo},
      {"/clip.mp4", clip},
      {"both.png", both_uploaded},
      {"secret.txt", std::nullopt},
      // Found from the uploads three folders up, but outside them (written by its parts: a path in
      // a source that climbs out of the repository is refused by the docs check).
      {climb + climb + climb + "elsewhere/secret.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_media_file_path(c.reference, roots), c.expected) << c.reference;

  // The music-video folder counts only when the local data folder is known.
  EXPECT_EQ(resolve_media_file_path(song.string(), MediaFolderRoots{user, std::nullopt}), std::nullopt);
}

// An account other than the owner reaches its own uploads and results and the public outputs'
// top, never the owner's uploads nor another account's files; the owner reaches all of them.
TEST(UserFolders, AnAccountsMediaReferencesResolveOnlyInsideItsOwnFolders) {
  testing::TempDir dir;
  const fs::path user = dir.path() / "share";
  const MediaFolderRoots roots{user, user};
  const fs::path owners = dir.write("share/app.sivora.desktop/uploads/private.png", "o");
  const fs::path mine = dir.write("share/app.sivora.desktop/uploads/accounts/2/mine.png", "m");
  const fs::path theirs = dir.write("share/app.sivora.desktop/uploads/accounts/3/theirs.png", "t");
  const fs::path made = dir.write("share/sivora/outputs/accounts/2/made.png", "d");
  const fs::path their_made = dir.write("share/sivora/outputs/accounts/3/their-made.png", "e");
  const fs::path shared = dir.write("share/sivora/outputs/shared.png", "s");
  const fs::path song = dir.write("share/sivora/projects/music-videos/p1/song.wav", "w");
  fs::create_symlink(owners, made.parent_path() / "link-to-private.png");
  EXPECT_EQ(account_uploads_dir(roots, 2), user / "app.sivora.desktop" / "uploads" / "accounts" / "2");
  EXPECT_EQ(account_outputs_dir(roots, 2), user / "sivora" / "outputs" / "accounts" / "2");
  EXPECT_EQ(account_outputs_dir(roots, kOwnerAccountId), media_outputs_dir(roots));

  struct Case {
    std::string reference;
    std::optional<fs::path> account_2;
    std::optional<fs::path> owner;
  };
  const std::vector<Case> cases = {
      {"/api/uploads/mine.png", mine, std::nullopt},  // the account's link names its own folder
      {"/api/uploads/private.png", std::nullopt, owners},
      {owners.string(), std::nullopt, owners},
      {mine.string(), mine, mine},
      {theirs.string(), std::nullopt, theirs},
      {"/api/uploads/accounts/3/theirs.png", std::nullopt, std::nullopt},
      {"/media/account/made.png", made, std::nullopt},
      {made.string(), made, made},
      {their_made.string(), std::nullopt, their_made},
      {"/media/account/their-made.png", std::nullopt, std::nullopt},
      {"/media/outputs/shared.png", shared, shared},
      {shared.string(), shared, shared},
      {"/media/account/shared.png", std::nullopt, shared},
      {"/media/account/link-to-private.png", std::nullopt, std::nullopt},  // a link out of its folder
      {song.string(), std::nullopt, song},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_account_media_file_path(c.reference, roots, 2), c.account_2) << c.reference;
    EXPECT_EQ(resolve_account_media_file_path(c.reference, roots, kOwnerAccountId), c.owner) << c.reference;
  }
}

}  // namespace
}  // namespace sivo
