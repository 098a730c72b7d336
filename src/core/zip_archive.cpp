#include "core/zip_archive.h"

#include <zip.h>

#include <cstdio>
#include <memory>

namespace sivo {

namespace {

std::string zip_failure(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

Result<std::string> build_zip_archive(const std::vector<ZipEntry>& entries) {
  // The library writes nothing at all for an archive without entries.
  if (entries.empty()) return fail("an archive needs at least one entry");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (memory == nullptr) return fail(zip_failure(&error));
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(memory);
    return fail(zip_failure(&error));
  }
  // The memory source outlives the archive: its bytes are read after the archive is closed.
  zip_source_keep(memory);
  for (const auto& entry : entries) {
    // The entry's bytes stay with the caller until zip_close has written them.
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (data == nullptr) break;
    const zip_int64_t index =
        zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      break;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_get_error(archive)->zip_err != ZIP_ER_OK) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(memory);
    return fail(std::move(text));
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(memory);
    return fail(std::move(text));
  }
  std::string bytes;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(memory, &stat) == 0 && zip_source_open(memory) == 0) {
    bytes.resize(stat.size);
    const zip_int64_t read = zip_source_read(memory, bytes.data(), stat.size);
    zip_source_close(memory);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) bytes.clear();
  }
  zip_source_free(memory);
  if (bytes.empty()) return fail("the archive could not be read back");
  return bytes;
}

}  // namespace sivo
