#include "media/jobs/media_job_store.h"

#include "core/json.h"
#include "core/log.h"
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
  if (!is_valid_media_job_id(job_id)) return std::nullopt;
  auto job = parse_stored(db::read_setting_row(db, account_id, key_of(job_id)));
  if (job && job->job_id != job_id) return std::nullopt;
  return job;
}

Result<Admission> admit_media_job(db::Database& db, int64_t account_id, std::string_view origin,
                                  const MediaJobRecord& job) {
  auto refused = [](const std::string& why) -> Result<Admission> {
    return std::unexpected(Error{"Could not write down the media job: " + why});
  };
  std::optional<std::string> existing_id, existing_fingerprint;
  {
    db::ConnectionGuard writer = db.lock_database_connection();
    db::WriteTransaction tx(writer);
    if (!tx.began()) return refused("the database did not begin a write");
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
      if (auto committed = tx.commit(); !committed) return refused(committed.error().message);
      return Admission{Admitted{}};
    }
  }
  if (*existing_fingerprint != job.request_fingerprint) return Admission{AdmissionConflict{*existing_id}};
  auto stored = load_media_job_record(db, account_id, *existing_id);
  if (!stored)
    return std::unexpected(Error{"This request already names media job " + *existing_id +
                                 ", and that job is no longer on this device"});
  return Admission{AlreadyAdmitted{std::move(*stored)}};
}

}  // namespace sivo::media
