// Which file a store download takes, or why it takes none: a named file, a split part refused with
// the whole files listed, the preferred quantisations in their order, the largest whole file, the
// space the models drive needs beyond the file, and the names that are safe to use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/models/store_download_route.h"

namespace sivo::api::models {
namespace {

using Kind = DownloadPlan::Kind;
using Files = std::optional<std::vector<HubFileEntry>>;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

TEST(StoreDownloadPlan, ChoosesOneWholeFileOrSaysWhyNone) {
  struct Case {
    const char* name;
    std::string requested;
    std::string filename;
    Files list;
    std::optional<uint64_t> free_bytes;
    Kind kind;
    std::string remote;   // the chosen file, for a download
    std::string local;    // the local name, for a download
    std::string message;  // for a refusal
  };
  const Files quants = std::vector<HubFileEntry>{{"x-Q8_0.gguf", 9, ""}, {"x-Q5_K_M.gguf", 5, ""}};
  const Files unmarked = std::vector<HubFileEntry>{{"a.gguf", 5, ""}, {"big.gguf", 7, ""}, {"b.gguf", 7, ""}};
  const Files split = std::vector<HubFileEntry>{{"m-00001-of-00002.gguf", 5, ""}, {"m-00002-of-00002.gguf", 5, ""}};
  const Files mixed = std::vector<HubFileEntry>{{"m-00001-of-00002.gguf", 5, ""}, {"w1.gguf", 3, ""}, {"w2.gguf", 4, ""}};
  const std::string tail =
      " The store downloads whole files, and one part cannot be loaded on its own.";
  const Case cases[] = {
      {"a mark earlier in the order wins over list order", "", "", quants, std::nullopt, Kind::download,
       "x-Q5_K_M.gguf", "x-Q5_K_M.gguf", ""},
      {"no mark: the largest, the later on equal sizes", "", "", unmarked, std::nullopt, Kind::download, "b.gguf",
       "b.gguf", ""},
      {"a split part is refused with the whole files named", "m-00001-of-00002.gguf", "", mixed, std::nullopt,
       Kind::refused, "", "", "m-00001-of-00002.gguf is part 1 of 2 of a split model." + tail +
                                  " Whole files in this repository: w1.gguf, w2.gguf."},
      {"one of one is a split part too", "dir/M-00001-OF-00001.GGUF", "", std::nullopt, std::nullopt,
       Kind::refused, "", "", "dir/M-00001-OF-00001.GGUF is part 1 of 1 of a split model." + tail},
      {"part zero is no split part: an unread list downloads it unsized", "m-00000-of-00002.gguf", "",
       std::nullopt, std::optional<uint64_t>(1), Kind::download, "m-00000-of-00002.gguf",
       "m-00000-of-00002.gguf", ""},
      {"a part past the total is looked up as a whole file", "m-00003-of-00002.gguf", "", mixed, std::nullopt,
       Kind::refused, "", "",
       "hub.example lists no file named m-00003-of-00002.gguf in r/x. The list the store showed may be out of "
       "date; open the model's details and pick a file from the fresh list."},
      {"a named file is saved under the name as given", "w2.gguf", " w2.gguf", mixed, std::nullopt,
       Kind::download, "w2.gguf", " w2.gguf", ""},
      {"nothing to choose from an unread list", "", "", std::nullopt, std::nullopt, Kind::refused, "", "",
       "Could not read the file list for r/x from hub.example, so there is nothing to choose from. Check the "
       "connection and try again, or open the model's details and pick a file."},
      {"no GGUF at all", "", "", std::vector<HubFileEntry>{}, std::nullopt, Kind::refused, "", "",
       "r/x lists no GGUF files, so there is nothing the local engine can run."},
      {"only split parts", "", "", split, std::nullopt, Kind::refused, "", "",
       "Every GGUF in r/x is split into parts (-00001-of-0000N.gguf). The store downloads whole files; pick a "
       "repository that publishes single-file quants."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadPlan plan = plan_store_download(
        "r/x", c.requested, c.filename, c.list, "hub.example", [](const std::string&) { return uint64_t{0}; },
        c.free_bytes);
    ASSERT_EQ(plan.kind, c.kind) << plan.message;
    if (c.kind == Kind::refused) {
      EXPECT_EQ(plan.message, c.message);
    } else {
      EXPECT_EQ(plan.remote_name, c.remote);
      EXPECT_EQ(plan.local_name, c.local);
    }
  }
}

TEST(StoreDownloadPlan, TheDriveNeedsHalfAGigabyteBeyondTheFileAndAnInstalledFileIsKept) {
  const Files four = std::vector<HubFileEntry>{{"x-Q4_K_M.gguf", 4 * kGiB, ""}};
  auto plan = [&](const Files& list, std::optional<uint64_t> free_bytes, uint64_t installed = 0) {
    return plan_store_download("r/x", "", "", list, "hub.example",
                               [installed](const std::string&) { return installed; }, free_bytes);
  };
  const DownloadPlan short_of_room = plan(four, 4 * kGiB + 511 * kMiB);
  ASSERT_EQ(short_of_room.kind, Kind::refused);
  EXPECT_EQ(short_of_room.message,
            "x-Q4_K_M.gguf needs 4.5 GB of free space and the models drive has 4.5 GB left. Free some space and "
            "try again.");
  EXPECT_EQ(plan(four, 4 * kGiB + 512 * kMiB).kind, Kind::download);
  EXPECT_EQ(plan(four, std::nullopt).kind, Kind::download) << "unknown free space is not checked";

  const Files small = std::vector<HubFileEntry>{{"s-Q8_0.gguf", 100 * kMiB, ""}};
  EXPECT_EQ(plan(small, 600 * kMiB).message,
            "s-Q8_0.gguf needs 612 MB of free space and the models drive has 600 MB left. Free some space and try "
            "again.");
  const Files unsized = std::vector<HubFileEntry>{{"u-Q8_0.gguf", 0, ""}};
  EXPECT_EQ(plan(unsized, 1).kind, Kind::download) << "an unknown size is not checked";

  const DownloadPlan installed = plan(small, 1, 42);
  EXPECT_EQ(installed.kind, Kind::already_installed);
  EXPECT_EQ(installed.installed_bytes, 42u);
}

TEST(StoreDownloadPlan, SafeNamesArePlainRelativePaths) {
  const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"", true},          {"m.gguf", true},      {"dir/m.gguf", true},   {"dir/./m.gguf", true},
      {"dir//m.gguf", true}, {"./m.gguf", false},  {"/m.gguf", false},     {"\\m.gguf", false},
      {"a/../m.gguf", false}, {"..", false},       {"a\\..\\m", false},    {"C:m.gguf", false},
      {"\\\\srv\\share\\m.gguf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.name), c.safe) << c.name;
}

// The GGUF files of a repository listing: names kept as the hub writes them, never one with "..",
// sized by the first size the entry carries.
TEST(StoreDownloadPlan, TheListingsGgufFilesWithTheirSizes) {
  const nlohmann::json document = nlohmann::json::parse(R"({"siblings": [
      {"rfilename": "Model-Q4_K_M.GGUF", "size": 7, "blobSize": 8},
      {"rfilename": "../evil.gguf", "size": 1},
      {"rfilename": "sub/..x.gguf", "size": 1},
      {"rfilename": "README.md", "size": 1},
      {"rfilename": 5},
      {"rfilename": "blob.gguf", "size": -1, "blobSize": 9, "lfs": {"size": 10}},
      {"rfilename": "lfs.gguf", "lfs": {"size": 5}},
      {"rfilename": "none.gguf", "size": "12"}]})");
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const HubFileEntry& e : hub_gguf_entries(document)) got.emplace_back(e.name, e.size);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"Model-Q4_K_M.GGUF", 7}, {"blob.gguf", 9}, {"lfs.gguf", 5}, {"none.gguf", 0}}));
}

}  // namespace
}  // namespace sivo::api::models
