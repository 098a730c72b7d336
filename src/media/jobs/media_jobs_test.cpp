#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "media/jobs/artifact_check.h"
#include "media/jobs/media_job_store.h"
#include "media/ops/media_files.h"
#include "media/ops/testing/media_pictures.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

struct JobsFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<db::Database> db = db::Database::open((dir.path() / "sivora.db").string()).value();
  MediaFolderRoots roots{dir.path() / "share", std::nullopt};
  fs::path outputs = ensure_media_output_dir(roots).value();
  std::string node = new_process_marker();

  MediaJobRecord job_for(const json& body) {
    return new_media_job_record("image", media_client_request_id(body),
                                media_request_fingerprint("image", body), node);
  }
  fs::path write_output(const std::string& name, const std::string& bytes) {
    std::ofstream(outputs / name, std::ios::binary) << bytes;
    return outputs / name;
  }
};

TEST_F(JobsFixture, AdmissionOncePerClientIdAndAccount) {
  const json body{{"prompt", "a red fox"}, {"client_request_id", "c-1"}};
  MediaJobRecord first = job_for(body);
  EXPECT_EQ(first.client_request_id, "c-1");
  auto admitted = admit_media_job(*db, 1, "generate_image", first);
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_TRUE(std::holds_alternative<Admitted>(*admitted));

  // The same request again: the first job, not a new one.
  auto again = admit_media_job(*db, 1, "generate_image", job_for(body));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<AlreadyAdmitted>(*again));
  EXPECT_EQ(std::get<AlreadyAdmitted>(*again).job.job_id, first.job_id);

  // The same id for another prompt names the first job as a conflict.
  const json other{{"prompt", "a cat"}, {"client_request_id", "c-1"}};
  auto conflict = admit_media_job(*db, 1, "generate_image", job_for(other));
  ASSERT_TRUE(conflict);
  ASSERT_TRUE(std::holds_alternative<AdmissionConflict>(*conflict));
  EXPECT_EQ(std::get<AdmissionConflict>(*conflict).job_id, first.job_id);

  // Another account, or another origin, is another admission.
  auto elsewhere = admit_media_job(*db, 2, "generate_image", job_for(body));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(std::holds_alternative<Admitted>(*elsewhere));
  EXPECT_FALSE(load_media_job_record(*db, 2, first.job_id));  // each account sees its own jobs

  // Ids are "media_" and 32 hexadecimal digits: plain words a project folder may be named by.
  EXPECT_EQ(first.job_id.size(), 38u);
  EXPECT_EQ(first.job_id.find_first_not_of("abcdef0123456789", 6), std::string::npos) << first.job_id;

  // Without a client id every request is its own job.
  const json anonymous{{"prompt", "x"}};
  MediaJobRecord a = job_for(anonymous), b = job_for(anonymous);
  EXPECT_NE(a.client_request_id, b.client_request_id);
}

TEST_F(JobsFixture, AnEarlierAdmissionIsReadWithoutWriting) {
  const json body{{"prompt", "a red fox"}, {"client_request_id", "c-2"}};
  const std::string print = media_request_fingerprint("image", body);
  auto before = find_media_admission(*db, 1, "generate_image", "c-2", print);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(*before);
  // Asking wrote nothing: the request is still admitted as new.
  MediaJobRecord first = job_for(body);
  auto admitted = admit_media_job(*db, 1, "generate_image", first);
  ASSERT_TRUE(admitted && std::holds_alternative<Admitted>(*admitted));
  auto same = find_media_admission(*db, 1, "generate_image", "c-2", print);
  ASSERT_TRUE(same && *same && std::holds_alternative<AlreadyAdmitted>(**same));
  EXPECT_EQ(std::get<AlreadyAdmitted>(**same).job.job_id, first.job_id);
  auto clash = find_media_admission(*db, 1, "generate_image", "c-2", "another fingerprint");
  ASSERT_TRUE(clash && *clash && std::holds_alternative<AdmissionConflict>(**clash));
  EXPECT_EQ(std::get<AdmissionConflict>(**clash).job_id, first.job_id);
  auto other_account = find_media_admission(*db, 2, "generate_image", "c-2", print);
  ASSERT_TRUE(other_account);
  EXPECT_FALSE(*other_account);
}

TEST_F(JobsFixture, AdmissionRowWhoseRecordIsGoneIsRefused) {
  const json body{{"prompt", "p"}, {"request_id", "r-9"}};
  MediaJobRecord first = job_for(body);
  ASSERT_TRUE(admit_media_job(*db, 1, "generate_image", first));
  {
    auto writer = db->lock_database_connection();
    ASSERT_EQ(sqlite3_exec(writer.get(), "DELETE FROM settings WHERE key LIKE 'media_job_v1::%'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  auto again = admit_media_job(*db, 1, "generate_image", job_for(body));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This request already names media job " + first.job_id +
                                       ", and that job is no longer on this device");
}

// A repeat of a request whose job a previous run of the node left generating answers the job as
// interrupted, and that is what is stored from then on.
TEST_F(JobsFixture, ARepeatOfAJobAnEarlierRunLeftUnfinishedComesBackInterrupted) {
  const json body{{"prompt", "p"}, {"client_request_id", "r-restart"}};
  MediaJobRecord first = new_media_job_record("image", media_client_request_id(body),
                                              media_request_fingerprint("image", body), "run_before");
  set_media_job_state(first, MediaJobStatus::generating, 0.4, "Generating");
  ASSERT_TRUE(admit_media_job(*db, 1, "generate_image", first));
  auto again = admit_media_job(*db, 1, "generate_image", job_for(body));
  ASSERT_TRUE(again && std::holds_alternative<AlreadyAdmitted>(*again));
  const MediaJobRecord& answered = std::get<AlreadyAdmitted>(*again).job;
  EXPECT_EQ(answered.status, MediaJobStatus::failed);
  EXPECT_EQ(answered.phase, "Interrupted by a restart");
  EXPECT_EQ(media_job_status_json(answered)["status"], "failed");
  EXPECT_EQ(load_media_job_record(*db, 1, first.job_id)->phase, "Interrupted by a restart");
  // Admission needs a surface and a request id.
  MediaJobRecord blank = job_for(json{{"client_request_id", "x"}});
  auto no_origin = admit_media_job(*db, 1, "  ", blank);
  ASSERT_FALSE(no_origin);
  EXPECT_EQ(no_origin.error().message, "a media job is admitted under a surface and a request id");
}

TEST_F(JobsFixture, AFailedRecordWriteLeavesNoAdmissionAndNamesTheDatabaseError) {
  {
    db::ConnectionGuard w = db->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(w.get(),
                               "CREATE TRIGGER refuse_media_records BEFORE INSERT ON settings "
                               "WHEN NEW.key LIKE 'media_job_v1::%' BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  }
  const json body{{"prompt", "a red fox"}, {"client_request_id", "c-9"}};
  auto refused = admit_media_job(*db, 1, "generate_image", job_for(body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk is full");
  {
    db::ConnectionGuard w = db->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(w.get(), "DROP TRIGGER refuse_media_records"));
  }
  // The admission row went with the record, so the same request is new next time.
  auto again = admit_media_job(*db, 1, "generate_image", job_for(body));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(std::holds_alternative<Admitted>(*again));
}

TEST(MediaJobRecord, ClientRequestIdsLoseOnlyControlCharacters) {
  const auto id_of = [](const std::string& given) {
    return new_media_job_record(" Video ", given, "f", "run_a").client_request_id;
  };
  EXPECT_EQ(id_of("  id\twith spaces\x7f "), "idwith spaces");
  EXPECT_EQ(id_of("caf\xc3\xa9\xc2\x85"), "caf\xc3\xa9");  // é kept, the C1 control NEL dropped
  EXPECT_EQ(id_of(std::string(200, 'k')), std::string(160, 'k'));
  EXPECT_TRUE(id_of("\x01\x02").starts_with("media_request_"));
  EXPECT_EQ(new_media_job_record(" Video ", std::nullopt, "f", "run_a").media_type, "video");
}

TEST_F(JobsFixture, ReturnedArtifactIsBoundCheckedAndPublished) {
  struct Case {
    std::string label;
    json result;  // "{path}" in a string value stands for the written file
    std::string bytes;
    MediaJobStatus status;
    std::string error_part;
  };
  const std::string png = testing::one_shade_png(64, 48);
  const Case cases[] = {
      {"generator error", json{{"error", "engine down"}}, "", MediaJobStatus::failed, "engine down"},
      {"missing file", json{{"path", "{missing}"}}, "", MediaJobStatus::failed,
       "Generation returned no exact artifact path, filename, or URL; refusing to attach an untagged output"},
      {"not an image", json{{"path", "{path}"}, {"engine", "native_sd_server"}}, "hello world",
       MediaJobStatus::failed,
       "The file was produced but no decoder could read it: the image decoder refused it"},
      {"real png", json{{"path", "{path}"}, {"config", {{"effective_engine", "native"}}}}, png,
       MediaJobStatus::completed, ""},
  };
  for (const Case& c : cases) {
    MediaJobRecord job = job_for({{"prompt", c.label}});
    json result = c.result;
    fs::path written;
    if (!c.bytes.empty()) written = write_output(make_unique_file_name("t", "png"), c.bytes);
    if (result.contains("path"))
      result["path"] = result["path"] == "{path}" ? written.string() : (outputs / "missing.png").string();
    const json answer = check_returned_media_artifact(job, *db, 1, result, roots);
    EXPECT_EQ(job.status, c.status) << c.label;
    EXPECT_EQ(answer["job_status"], std::string(media_job_status_name(c.status))) << c.label;
    EXPECT_EQ(answer["job_id"], job.job_id) << c.label;
    const auto stored = load_media_job_record(*db, 1, job.job_id);
    ASSERT_TRUE(stored) << c.label;
    EXPECT_EQ(stored->status, c.status) << c.label;
    if (c.status == MediaJobStatus::failed) {
      ASSERT_TRUE(job.error) << c.label;
      EXPECT_NE(job.error->find(c.error_part), std::string::npos) << c.label << ": " << *job.error;
    } else {
      ASSERT_TRUE(job.artifact);
      EXPECT_EQ(job.artifact->filename, written.filename().string());
      EXPECT_EQ(job.artifact->size_bytes, png.size());
      EXPECT_EQ(job.artifact->sha256, hash_media_artifact_file(written).value());
      EXPECT_EQ(job.artifact->mime_type, "image/png");
      EXPECT_EQ(job.engine, "native");
      EXPECT_EQ(job.phase, "Artifact decoded and published");
      EXPECT_EQ(answer["artifact"]["url"], "/media/outputs/" + written.filename().string());
    }
  }
}

// What the decode says of a published file: past the size limit or with no probe program the
// file is not judged; a file that cannot be opened or read is undecodable with the system's reason.
TEST_F(JobsFixture, ThePublishedFilesDecodeOutcome) {
  const fs::path big = outputs / "big.png";
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, 100ull * 1024 * 1024);
  const fs::path png = write_output("small.png", testing::one_shade_png(64, 48));
  const fs::path empty_bin = dir.path() / "empty-bin";
  fs::create_directories(empty_bin);
  const MapEnv no_tools{{"PATH", empty_bin.string()}};
  struct Case {
    std::string label;
    std::string media_type;
    fs::path path;
    ProbeStatus status;
    std::string detail;
  };
  const Case cases[] = {
      {"past the limit", "image", big, ProbeStatus::unavailable,
       "104857600 bytes is past the 100663296-byte decode limit on this device"},
      {"gone", "image", outputs / "gone.png", ProbeStatus::undecodable,
       "could not be opened: No such file or directory"},
      // Its size reads as 0 and its first page is not mapped, so the read itself fails.
      {"unreadable", "image", "/proc/self/mem", ProbeStatus::undecodable, "could not be read: Input/output error"},
      {"picture", "image", png, ProbeStatus::decoded, "decoded by the image decoder"},
      {"no probe program", "video", png, ProbeStatus::unavailable, "no media probe is installed on this device"},
  };
  for (const Case& c : cases) {
    const MediaJobRecord job = new_media_job_record(c.media_type, std::nullopt, "f", node);
    const MediaProbe probe = probe_published_file(job, c.path, no_tools);
    EXPECT_EQ(probe.status, c.status) << c.label;
    EXPECT_EQ(probe.detail, c.detail) << c.label;
    EXPECT_EQ(probe.width, c.status == ProbeStatus::decoded ? std::optional<uint32_t>(64) : std::nullopt)
        << c.label;
  }
}

// The answer tells what the stored job says: a refused or undecodable file is named in it, and
// an answer that is not an object is returned as it came while its job still ends.
TEST_F(JobsFixture, TheAnswerCarriesTheRefusal) {
  MediaJobRecord refused = job_for({{"prompt", "refused"}});
  const json no_file = check_returned_media_artifact(refused, *db, 1, json{{"path", "/nowhere/a.png"}}, roots);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(no_file["job_contract_error"], *refused.error);
  EXPECT_FALSE(no_file.contains("status"));

  MediaJobRecord broken = job_for({{"prompt", "broken"}});
  const fs::path junk = write_output("junk.png", "not a picture");
  const json undecodable = check_returned_media_artifact(broken, *db, 1, json{{"path", junk.string()}}, roots);
  ASSERT_EQ(broken.status, MediaJobStatus::failed);
  EXPECT_TRUE(broken.error->starts_with("The file was produced but no decoder could read it: ")) << *broken.error;
  EXPECT_EQ(undecodable["job_contract_error"], *broken.error);
  EXPECT_EQ(undecodable["error"], *broken.error);
  EXPECT_EQ(undecodable["status"], "failed");
  EXPECT_EQ(undecodable["job_status"], "failed");

  MediaJobRecord plain = job_for({{"prompt", "plain"}});
  EXPECT_EQ(check_returned_media_artifact(plain, *db, 1, json("done"), roots), json("done"));
  EXPECT_EQ(plain.status, MediaJobStatus::failed);
  EXPECT_EQ(load_media_job_record(*db, 1, plain.job_id)->status, MediaJobStatus::failed);
}

// The artifact is the very file the answer named: an empty file is no artifact, and the
// MIME type follows the name, the QuickTime family as MP4.
TEST_F(JobsFixture, AnArtifactIsANonEmptyFileTypedByItsName) {
  const auto artifact_of = [&](std::string_view media_type, const fs::path& path) {
    MediaJobRecord job = new_media_job_record(media_type, std::nullopt, "f", node);
    return exact_media_artifact_from_result(job, json{{"path", path.string()}}, roots);
  };
  const fs::path empty = write_output("empty.png", "");
  EXPECT_EQ(artifact_of("image", empty).error().message, "Exact generation artifact is empty or is not a file");
  EXPECT_EQ(artifact_of("video", write_output("clip.MOV", "moov")).value().mime_type, "video/mp4");
  EXPECT_EQ(artifact_of("image", write_output("frame.PNG", "png")).value().mime_type, "image/png");
  EXPECT_EQ(artifact_of("video", write_output("clip.webm", "webm")).value().mime_type, "video/webm");
  // A name that is not UTF-8 could not be named back to the page as it is on disk.
  EXPECT_EQ(artifact_of("image", write_output("frame\xff.png", "png")).error().message,
            "Exact generation artifact has no safe filename");
  // A read that fails says why (a folder opens but does not read).
  fs::create_directories(outputs / "folder.png");
  EXPECT_EQ(hash_media_artifact_file(outputs / "folder.png").error().message,
            "Could not hash exact media artifact: Is a directory");
  // 65,536 bytes are one full chunk and the end; the digest is that of the whole file.
  EXPECT_EQ(hash_media_artifact_file(write_output("full.png", std::string(65'536, 'a'))).value(),
            "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a");
}

// A path outside the media outputs folder is never bound, even when it exists.
TEST_F(JobsFixture, ArtifactOutsideTheOutputsFolderIsRefused) {
  std::ofstream(dir.path() / "elsewhere.png", std::ios::binary) << testing::one_shade_png(8, 8);
  MediaJobRecord job = job_for({{"prompt", "outside"}});
  check_returned_media_artifact(job, *db, 1, json{{"path", (dir.path() / "elsewhere.png").string()}}, roots);
  EXPECT_EQ(job.status, MediaJobStatus::failed);
}

TEST_F(JobsFixture, PublishedFileMustStayTheSameFile) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string error;
  };
  const std::string png = testing::one_shade_png(16, 16);
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "The published file is no longer on this device"},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; },
       "The published file is now " + std::to_string(png.size() + 1) + " bytes, not the " +
           std::to_string(png.size()) + " this job produced"},
      {"rewritten",
       [&png](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(png.size(), 'z'); },
       "The published file is the same size but no longer has this job's digest"},
  };
  for (const Case& c : cases) {
    MediaJobRecord job = job_for({{"prompt", c.label}});
    const fs::path file = write_output(make_unique_file_name("v", "png"), png);
    check_returned_media_artifact(job, *db, 1, json{{"path", file.string()}}, roots);
    ASSERT_EQ(job.status, MediaJobStatus::completed) << c.label;
    EXPECT_FALSE(verify_published_media_job(job, *db, 1, roots)) << c.label;  // unchanged: passes
    c.change(file);
    EXPECT_TRUE(verify_published_media_job(job, *db, 1, roots)) << c.label;
    EXPECT_EQ(job.status, MediaJobStatus::failed) << c.label;
    EXPECT_EQ(job.error, c.error) << c.label;
    EXPECT_FALSE(job.artifact) << c.label;
    EXPECT_EQ(load_media_job_record(*db, 1, job.job_id)->status, MediaJobStatus::failed) << c.label;
    EXPECT_FALSE(verify_published_media_job(job, *db, 1, roots)) << c.label;  // a failed job stays as it is
  }
}

// Another account's result is kept in that account's own outputs folder: polling its job looks
// there, so the file passes while it is unchanged and fails once it is gone.
TEST_F(JobsFixture, AnAccountsPublishedFileIsCheckedInItsOwnFolder) {
  constexpr int64_t kGuest = 7;
  const fs::path own = account_outputs_dir(roots, kGuest);
  fs::create_directories(own);
  const std::string name = make_unique_file_name("v", "png");
  std::ofstream(own / name, std::ios::binary) << testing::one_shade_png(16, 16);
  MediaJobRecord job = job_for({{"prompt", "a guest's picture"}});
  check_returned_media_artifact(
      job, *db, kGuest,
      json{{"path", (own / name).string()}, {"url", std::string(kAccountMediaUrlPrefix) + name}}, roots);
  ASSERT_EQ(job.status, MediaJobStatus::completed) << job.error.value_or("");
  ASSERT_EQ(job.artifact->url, std::string(kAccountMediaUrlPrefix) + name);
  EXPECT_FALSE(verify_published_media_job(job, *db, kGuest, roots)) << job.error.value_or("");
  EXPECT_EQ(job.status, MediaJobStatus::completed);
  // A file of that name in the shared folder is not the account's.
  fs::rename(own / name, outputs / name);
  EXPECT_TRUE(verify_published_media_job(job, *db, kGuest, roots));
  EXPECT_EQ(job.error, "The published file is no longer on this device");
}

TEST(MediaJobRecord, StatesMoveForwardAndRoundTrip) {
  MediaJobRecord job = new_media_job_record("image", std::string("id\twith spaces"), "f", "node-a");
  EXPECT_EQ(job.client_request_id, "idwith spaces");
  EXPECT_TRUE(is_valid_media_job_id(job.job_id));
  set_media_job_state(job, MediaJobStatus::generating, 7.0, "Generating");
  EXPECT_EQ(job.progress, 1.0);
  EXPECT_FALSE(mark_media_job_interrupted(job, "node-a"));  // its own node
  EXPECT_TRUE(mark_media_job_interrupted(job, "node-b"));
  EXPECT_EQ(job.phase, "Interrupted by a restart");
  set_media_job_state(job, MediaJobStatus::generating, 0.5, "again");  // terminal: unchanged
  EXPECT_EQ(job.status, MediaJobStatus::failed);
  const auto back = parse_media_job_record(serialize_media_job_record(job));
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_media_job_record(*back), serialize_media_job_record(job));
  EXPECT_FALSE(is_valid_media_job_id("media_../x"));
  EXPECT_FALSE(is_valid_media_job_id("job_1"));
  EXPECT_EQ(media_job_status_json(job)["status"], "failed");
}

// The stored text of a record: its first keys, the nulls of what it lacks, the keys a reader
// needs, and the states a reader must not invent.
TEST(MediaJobRecord, StoredFormReadsOnlyWhatItWrote) {
  MediaJobRecord job = new_media_job_record("video", std::string("song-1"), "f", new_process_marker());
  EXPECT_TRUE(job.owner_process.starts_with("run_")) << job.owner_process;
  const json stored = serialize_media_job_record(job);
  EXPECT_EQ(stored["schema_version"], 1);
  for (const char* key : {"engine", "artifact", "error"}) EXPECT_TRUE(stored[key].is_null()) << key;
  EXPECT_EQ(stored["probe"]["status"], "not_checked");
  EXPECT_TRUE(stored["probe"]["width"].is_null());
  EXPECT_EQ(stored["process_id"], job.owner_process);

  struct Case {
    const char* label;
    std::function<void(json&)> change;
    bool readable;
  };
  const std::vector<Case> cases{
      {"as written", [](json&) {}, true},
      {"no schema version (older rows)", [](json& v) { v.erase("schema_version"); }, true},
      {"no probe, no process", [](json& v) { v.erase("probe"), v.erase("process_id"); }, true},
      {"no phase", [](json& v) { v.erase("phase"); }, false},
      {"no status", [](json& v) { v.erase("status"); }, false},
      {"unknown status", [](json& v) { v["status"] = "paused"; }, false},
      {"schema version 256", [](json& v) { v["schema_version"] = 256; }, false},
      {"negative time", [](json& v) { v["updated_at_ms"] = -1; }, false},
      {"unknown probe status", [](json& v) { v["probe"]["status"] = "maybe"; }, false},
      {"probe without detail", [](json& v) { v["probe"].erase("detail"); }, false},
      {"artifact without sha256",
       [](json& v) {
         v["artifact"] = {{"filename", "a.mp4"}, {"url", "/media/outputs/a.mp4"}, {"media_type", "video"},
                          {"mime_type", "video/mp4"}, {"size_bytes", 3}, {"correlation", "exact_response_artifact"}};
       },
       false},
  };
  for (const auto& c : cases) {
    json v = stored;
    c.change(v);
    EXPECT_EQ(parse_media_job_record(v).has_value(), c.readable) << c.label;
  }
  json old = stored;
  old.erase("probe"), old.erase("process_id");
  auto bare = parse_media_job_record(old).value();
  EXPECT_EQ(bare.probe->status, ProbeStatus::not_checked);
  set_media_job_state(bare, MediaJobStatus::generating, 0.5, "Generating");
  EXPECT_FALSE(mark_media_job_interrupted(bare, "run_other"));  // names no process: never taken as interrupted
}

TEST_F(JobsFixture, LoadReadsTheTrimmedIdAndOnlyItsOwnRecord) {
  MediaJobRecord job = job_for(json{{"client_request_id", "one"}});
  ASSERT_TRUE(persist_media_job(*db, 1, job));
  EXPECT_TRUE(load_media_job_record(*db, 1, " " + job.job_id + "\n"));
  EXPECT_FALSE(load_media_job_record(*db, 1, "   "));
  EXPECT_FALSE(load_media_job_record(*db, 1, "media_" + std::string(91, 'a')));
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "media_job_v1::media_broken", "{\"job_id\":").has_value());
  EXPECT_FALSE(load_media_job_record(*db, 1, "media_broken"));
}

TEST(MediaJobRecord, AnUndecodableFileFailsTheJobButKeepsItsEngineAndProbe) {
  MediaJobRecord job = new_media_job_record("video", std::nullopt, "f", "run_a");
  set_media_job_state(job, MediaJobStatus::encoding, 0.8, "Encoding");
  complete_media_job(job, std::string("wan"), MediaArtifact{"a.mp4"},
                     MediaProbe{ProbeStatus::undecodable, "moov atom not found"});
  EXPECT_EQ(job.status, MediaJobStatus::failed);
  EXPECT_EQ(job.phase, "Generation failed");
  EXPECT_EQ(job.error, "The file was produced but no decoder could read it: moov atom not found");
  EXPECT_EQ(job.engine, "wan");
  EXPECT_FALSE(job.artifact);
  EXPECT_FLOAT_EQ(job.progress, 0.8);
}

// The answer to a repeat names the three endings and calls every earlier stage "queued"; the exact
// stage, the request id and the whole record come in the job fields, not spread over the answer.
TEST(MediaJobStatusAnswer, EndingsByNameEarlierStagesQueuedAndTheRecordNested) {
  struct Case {
    MediaJobStatus stage;
    const char* status;
    const char* job_status;
  };
  for (const Case& c : std::vector<Case>{{MediaJobStatus::queued, "queued", "queued"},
                                         {MediaJobStatus::generating, "queued", "generating"},
                                         {MediaJobStatus::cancelling, "queued", "cancelling"},
                                         {MediaJobStatus::completed, "completed", "completed"},
                                         {MediaJobStatus::failed, "failed", "failed"},
                                         {MediaJobStatus::cancelled, "cancelled", "cancelled"}}) {
    MediaJobRecord job = new_media_job_record("video", std::string("r-1"), "print", "run_now");
    job.status = c.stage;
    const json answer = media_job_status_json(job);
    EXPECT_EQ(answer["status"], c.status) << c.job_status;
    EXPECT_EQ(answer["job_status"], c.job_status);
    EXPECT_EQ(answer["already_admitted"], true);
    EXPECT_EQ(answer["job_id"], job.job_id);
    EXPECT_EQ(answer["client_request_id"], "r-1");
    EXPECT_EQ(answer["job"], serialize_media_job_record(job));
    EXPECT_FALSE(answer.contains("filename") || answer.contains("url") || answer.contains("error") ||
                 answer.contains("artifact") || answer.contains("phase"))
        << answer.dump();
  }
  MediaJobRecord done = new_media_job_record("image", std::nullopt, "print", "run_now");
  done.status = MediaJobStatus::completed;
  done.artifact = MediaArtifact{.filename = "a.png", .url = "/media/a.png", .media_type = "image"};
  done.error = "late warning";
  const json answer = media_job_status_json(done);
  EXPECT_EQ(answer["filename"], "a.png");
  EXPECT_EQ(answer["url"], "/media/a.png");
  EXPECT_EQ(answer["error"], "late warning");
  EXPECT_EQ(answer["artifact"]["filename"], "a.png");
}

}  // namespace
}  // namespace sivo::media
