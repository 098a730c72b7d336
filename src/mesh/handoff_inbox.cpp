#include "mesh/handoff_inbox.h"

#include <openssl/evp.h>

#include "core/hex_text.h"
#include "core/text.h"
#include "db/statement.h"
#include "db/write_transaction.h"

namespace sivo::mesh {
namespace {

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

std::string handoff_weight_class(std::string_view weight) {
  const std::string word = text::ascii_lower(text::trim(weight));
  return word == "light" || word == "short" || word == "chat" || word == "answer" ? "light" : "agentic";
}

std::string handoff_payload_hash(std::string_view task, std::string_view weight_class) {
  std::string bytes = trimmed(task);
  bytes.push_back('\0');
  bytes.append(weight_class);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<DelegatedAdmission> lookup_delegated_admission(db::Database& db, std::string_view account,
                                                             std::string_view origin_device_id,
                                                             std::string_view request_key) {
  auto reader = db.lock_read_connection();
  auto stmt =
      db::Statement::prepare(reader.get(),
                             "SELECT job_id, payload_hash FROM mesh_delegated_inbox WHERE account = ?1 "
                             "AND origin_device_id = ?2 AND request_id = ?3");
  if (!stmt) return std::nullopt;
  stmt->bind_in_order(trimmed(account), trimmed(origin_device_id), trimmed(request_key));
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return DelegatedAdmission{stmt->column_int64(0), std::string(stmt->column_text(1))};
}

std::optional<std::string> delegated_job_origin(db::Database& db, std::string_view account, int64_t job_id) {
  auto reader = db.lock_read_connection();
  auto stmt = db::Statement::prepare(
      reader.get(),
      "SELECT origin_device_id FROM mesh_delegated_inbox WHERE account = ?1 AND job_id = ?2 LIMIT 1");
  if (!stmt) return std::nullopt;
  stmt->bind_in_order(trimmed(account), job_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return std::string(stmt->column_text(0));
}

Result<AdmissionOutcome> admit_delegated_request(db::Database& db, std::string_view account,
                                                 std::string_view origin_device_id,
                                                 std::string_view request_key, std::string_view payload_hash,
                                                 int64_t job_id, int64_t origin_job_id) {
  const std::string who = trimmed(account), origin = trimmed(origin_device_id), key = trimmed(request_key);
  if (who.empty() || key.empty()) return fail("a delegation is admitted under an account and a request id");
  if (job_id < 1) return fail("a delegation is admitted onto a job number");
  auto writer = db.lock_database_connection();
  db::WriteTransaction transaction(writer);
  if (!transaction.began()) return fail("begin: the database would not start a transaction");
  auto found =
      db::Statement::prepare(writer.get(),
                             "SELECT job_id, payload_hash FROM mesh_delegated_inbox WHERE account = ?1 "
                             "AND origin_device_id = ?2 AND request_id = ?3");
  if (!found) return fail(found.error().message);
  found->bind_in_order(who, origin, key);
  auto row = found->step();
  if (!row) return fail(row.error().message);
  if (*row) {
    AdmissionOutcome outcome{
        found->column_text(1) == payload_hash ? AdmissionKind::already_admitted : AdmissionKind::conflict,
        found->column_int64(0)};
    if (auto done = transaction.commit(); !done) return fail("commit: " + done.error().message);
    return outcome;
  }
  auto insert = db::Statement::prepare(
      writer.get(),
      "INSERT INTO mesh_delegated_inbox (account, origin_device_id, request_id, payload_hash, job_id, "
      "origin_job_id, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))");
  if (!insert) return fail(insert.error().message);
  insert->bind_in_order(who, origin, key, payload_hash, job_id, origin_job_id);
  if (auto done = insert->step(); !done) return fail(done.error().message);
  if (auto done = transaction.commit(); !done) return fail("commit: " + done.error().message);
  return AdmissionOutcome{AdmissionKind::fresh, job_id};
}

}  // namespace sivo::mesh
