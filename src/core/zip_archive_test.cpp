#include "core/zip_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace sivo {
namespace {

// Reads the archive back with the library's reader: the names in order and each entry's bytes.
std::vector<std::pair<std::string, std::string>> entries_of(const std::string& archive_bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (archive == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << stat.name;
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file) {
      zip_fread(file, bytes.data(), stat.size);
      zip_fclose(file);
    }
    out.emplace_back(stat.name, bytes);
  }
  zip_close(archive);
  return out;
}

TEST(ZipArchive, EntriesComeBackInOrderWithTheirBytes) {
  const std::string big(100'000, 'a');
  const std::vector<ZipEntry> entries{{"index.html", "<h1>hi</h1>"}, {"src/app.js", big}, {"empty.txt", ""}};
  const auto archive = build_zip_archive(entries);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_LT(archive->size(), big.size() / 10);  // deflated
  const auto back = entries_of(*archive);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].first, entries[i].name);
    EXPECT_EQ(back[i].second, entries[i].bytes);
  }
}

TEST(ZipArchive, AnArchiveNeedsAnEntry) {
  const auto archive = build_zip_archive({});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message, "an archive needs at least one entry");
}

}  // namespace
}  // namespace sivo
