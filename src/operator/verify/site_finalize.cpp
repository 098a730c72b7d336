#include "operator/verify/site_finalize.h"

#include <sys/stat.h>

#include "core/text.h"

namespace sivo::operator_::verify {

std::string normalized_path_key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return text::ascii_lower(text::trim(key));
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    stamp.modified_nanos = static_cast<StampNanos>(st.st_mtim.tv_sec) * 1'000'000'000u +
                           static_cast<StampNanos>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

uint64_t site_finalize_task_key(std::string_view run_id) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : run_id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash == 0 ? 1 : hash;
}

void SiteFinalizeStore::record(uint64_t task_key, std::string_view kind, const std::filesystem::path& path,
                               bool ran) {
  // The file's metadata is read before the lock is taken.
  SiteFinalizeRecord entry{file_stamp(path), std::string(kind), normalized_path_key(path.string()), ran};
  std::lock_guard lock(mutex_);
  auto& list = records_[task_key];
  if (list.size() >= kRecordsPerTask) list.erase(list.begin());
  list.push_back(std::move(entry));
}

std::vector<SiteFinalizeRecord> SiteFinalizeStore::records_for_task(uint64_t task_key) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(task_key);
  return it == records_.end() ? std::vector<SiteFinalizeRecord>{} : it->second;
}

void SiteFinalizeStore::drop_task(uint64_t task_key) {
  std::lock_guard lock(mutex_);
  records_.erase(task_key);
}

void record_site_finalize_event(SiteFinalizeStore* store, std::string_view run_id, std::string_view kind,
                                const std::filesystem::path& page, bool ran) {
  if (store) store->record(site_finalize_task_key(run_id), kind, page, ran);
}

}  // namespace sivo::operator_::verify
