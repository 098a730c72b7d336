#include "media/jobs/media_job_store.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/write_transaction.h"

namespace sivo::media {
namespace {

std::string key_of(std::string_view job_id) { return std::string(kMediaJobKeyPrefix) + std::string(job_id); }

std::optional<MediaJobRecord> parse_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return parse_media_job_record(*parsed);
}

}  // namespace

bool persist_media_job(db::Database& db, int64_t account_id, const MediaJobRecord& job) {
  auto saved = db::upsert_setting(db, nullptr, account_id, key_of(job.job_id),
                                  dump_json(serialize_media_job_record(job)));
  if (!saved) {
    log::err("[Sivo] could not persist media job " + job.job_id + ": " + saved.error().message);
    return false;
  }
  return true;
}

std::optional<MediaJobRecord> load_media_job_record(db::Database& db, int64_t account_id,
                                                    std::string_view job_id) {
  job_id = text::trim(job_id);
  if (!is_valid_media_job_id(job_id)) return std::nullopt;
  auto job = parse_stored(db::read_setting_row(db, account_id, key_of(job_id)));
  if (job && job->job_id != job_id) return std::nullopt;
  return job;
}

namespace {

// What an admission row found for a request says: the same request (its job's record) or another.
Result<Admission> earlier_admission(db::Database& db, int64_t account_id, const std::string& job_id,
                                    std::string_view stored_fingerprint, std::string_view fingerprint) {
  if (stored_fingerprint != fingerprint) return Admission{AdmissionConflict{job_id}};
  auto stored = load_media_job_record(db, account_id, job_id);
  if (!stored)
    return std::unexpected(
        Error{"This request already names media job " + job_id + ", and that job is no longer on this device"});
  return Admission{AlreadyAdmitted{std::move(*stored)}};
}

}  // namespace

Result<Admission> admit_media_job(db::Database& db, int64_t account_id, std::string_view origin,
                                  const MediaJobRecord& job) {
  // A failed query or write answers with the database's own text; the transaction's guard rolls
  // back whatever was written, so the admission row and the record stay together or not at all.
  auto refused = [](const std::string& why) -> Result<Admission> { return std::unexpected(Error{why}); };
  if (text::trim(origin).empty() || text::trim(job.client_request_id).empty())
    return std::unexpected(Error{"a media job is admitted under a surface and a request id"});
  if (text::trim(job.job_id).empty()) return std::unexpected(Error{"a media job is admitted onto a job id"});
  std::optional<std::string> existing_id, existing_fingerprint;
  {
    db::ConnectionGuard writer = db.lock_database_connection();
    db::WriteTransaction tx(writer);
    if (!tx.began()) return refused("begin: " + tx.begin_error());
    auto find = db::Statement::prepare(writer.get(),
                                       "SELECT job_id, request_fingerprint FROM media_job_admissions WHERE "
                                       "account_id = ?1 AND origin = ?2 AND "
                                       "client_request_id = ?3");
    if (!find) return refused(find.error().message);
    find->bind_in_order(account_id, origin, std::string_view(job.client_request_id));
    auto row = find->step();
    if (!row) return refused(row.error().message);
    if (*row) {
      existing_id = find->column_text(0);
      existing_fingerprint = find->column_text(1);
    } else {
      auto insert = db::Statement::prepare(writer.get(),
                                           "INSERT INTO media_job_admissions (account_id, origin, "
                                           "client_request_id, request_fingerprint, job_id) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!insert) return refused(insert.error().message);
      insert->bind_in_order(account_id, origin, std::string_view(job.client_request_id),
                            std::string_view(job.request_fingerprint), std::string_view(job.job_id));
      if (auto done = insert->run(); !done) return refused(done.error().message);
      auto record = db::Statement::prepare(
          writer.get(),
          "INSERT INTO settings (user_id, key, value, updated_at) VALUES (?1, ?2, ?3, datetime('now')) "
          "ON CONFLICT(user_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
      if (!record) return refused(record.error().message);
      const std::string key = key_of(job.job_id);
      const std::string value = dump_json(serialize_media_job_record(job));
      record->bind_in_order(account_id, std::string_view(key), std::string_view(value));
      if (auto done = record->run(); !done) return refused(done.error().message);
      if (auto committed = tx.commit(); !committed) return refused("commit: " + committed.error().message);
      return Admission{Admitted{}};
    }
  }
  auto earlier = earlier_admission(db, account_id, *existing_id, *existing_fingerprint, job.request_fingerprint);
  // A repeat of a job that a previous run of the node left unfinished answers it as interrupted,
  // not as still working: nothing will ever finish it.
  if (earlier)
    if (auto* again = std::get_if<AlreadyAdmitted>(&*earlier))
      if (mark_media_job_interrupted(again->job, job.owner_process)) persist_media_job(db, account_id, again->job);
  return earlier;
}

Result<std::optional<Admission>> find_media_admission(db::Database& db, int64_t account_id, std::string_view origin,
                                                      std::string_view client_request_id, std::string_view fingerprint) {
  auto unread = [](const std::string& why) -> Result<std::optional<Admission>> {
    return std::unexpected(Error{"Could not read the media job admissions: " + why});
  };
  std::string job_id, stored_fingerprint;
  {
    db::ConnectionGuard reader = db.lock_read_connection();
    auto find = db::Statement::prepare(reader.get(),
                                       "SELECT job_id, request_fingerprint FROM media_job_admissions WHERE "
                                       "account_id = ?1 AND origin = ?2 AND client_request_id = ?3");
    if (!find) return unread(find.error().message);
    find->bind_in_order(account_id, origin, client_request_id);
    auto row = find->step();
    if (!row) return unread(row.error().message);
    if (!*row) return std::optional<Admission>();
    job_id = find->column_text(0);
    stored_fingerprint = find->column_text(1);
  }
  auto earlier = earlier_admission(db, account_id, job_id, stored_fingerprint, fingerprint);
  if (!earlier) return std::unexpected(earlier.error());
  return std::optional<Admission>(std::move(*earlier));
}

}  // namespace sivo::media
