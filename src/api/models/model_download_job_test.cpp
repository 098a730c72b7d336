#include "api/models/model_download_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "hub_standin.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HubFault;
using testing::HubStandin;

const std::string kDlRepo = "tester/tiny-model-GGUF";
const std::string kDlName = "tiny-Q4_K_M.gguf";

std::string dl_content(size_t n) { return testing::generated_bytes(7, n); }

void dl_write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

asio::awaitable<bool> dl_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

asio::awaitable<void> dl_collect(std::shared_ptr<http::EventStream> stream, std::vector<json>* out) {
  for (;;) {
    http::EventPull next = co_await stream->pull();
    if (std::holds_alternative<http::StreamEnded>(next)) co_return;
    if (auto* batch = std::get_if<http::EventBatch>(&next))
      for (const auto& line : batch->events) out->push_back(json::parse(line));
  }
}

// The same once `ready` holds (at once without it, after ten seconds at the latest).
asio::awaitable<void> dl_collect_when(std::function<bool()> ready, std::shared_ptr<http::EventStream> stream,
                                      std::vector<json>* out) {
  for (int i = 0; ready && i < 2000 && !ready(); ++i) {
    auto pause = dl_sleep(std::chrono::milliseconds(5));
    co_await std::move(pause);
  }
  auto collecting = dl_collect(std::move(stream), out);
  co_await std::move(collecting);
}

// One hub, one models folder, and a job aimed at the stand-in's file.
struct DownloadFixture {
  HubStandin hub;
  testing::TempDir dir;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  std::shared_ptr<server::ModelDownloadSlot> slot = std::make_shared<server::ModelDownloadSlot>();
  std::string content = dl_content(300'000);
  // The reader of the job's lines: how many it leaves unread before the job's sends find no room,
  // and when it starts reading.
  size_t line_capacity = 4096;
  std::function<bool()> reading_starts;

  DownloadFixture() { hub.add_file(kDlRepo, kDlName, content); }

  fs::path target() const { return dir.path() / kDlName; }
  fs::path partial() const { return dir.path() / (kDlName + ".partial"); }
  fs::path sidecar() const { return dir.path() / (kDlName + ".partial.json"); }

  ModelDownloadJob job() {
    ModelDownloadJob j;
    j.download_id = "dl-1";
    j.model_id = "hf:" + kDlRepo;
    j.repository = kDlRepo;
    j.remote_name = kDlName;
    j.filename = kDlName;
    j.url = hub.origin() + "/" + kDlRepo + "/resolve/main/" + kDlName;
    j.dest_path = target();
    j.partial_path = partial();
    j.sidecar_path = sidecar();
    j.expected_size = content.size();
    j.expected_sha256 = hub.sha256_of(kDlRepo, kDlName);
    j.client = client;
    j.slot = slot;
    j.stop = std::make_shared<server::DownloadStop>();
    j.hub.origin = hub.origin();
    j.hub.host = "127.0.0.1";
    j.hub.loopback = true;
    j.policy.stall = std::chrono::milliseconds(600);
    j.policy.backoff = [](uint32_t) { return std::chrono::milliseconds(10); };
    return j;
  }

  // A partial copy of the first `n` bytes with the record a job made for it.
  void seed_partial(size_t n, std::string etag = {}) {
    dl_write(partial(), content.substr(0, n));
    if (etag.empty()) etag = "\"" + hub.sha256_of(kDlRepo, kDlName) + "\"";
    dl_write(sidecar(), json{{"repository", kDlRepo},
                             {"remote_filename", kDlName},
                             {"size", content.size()},
                             {"sha256", hub.sha256_of(kDlRepo, kDlName)},
                             {"etag", etag}}
                            .dump());
  }

  // Runs the job to its end; `during` runs on a thread of its own meanwhile.
  std::vector<json> run(ModelDownloadJob j, std::function<void()> during = {}) {
    http::EventStreamOptions options;
    options.capacity = line_capacity;
    options.raw_lines = true;
    auto stream = std::make_shared<http::EventStream>(options);
    j.lines = http::EventSender(stream);
    std::vector<json> lines;
    asio::io_context io;
    asio::co_spawn(io, run_model_download_job(std::move(j), dl_sleep), asio::detached);
    asio::co_spawn(io, dl_collect_when(reading_starts, stream, &lines), asio::detached);
    std::thread side;
    if (during) side = std::thread(during);
    io.run();
    if (side.joinable()) side.join();
    return lines;
  }
};

std::vector<std::string> dl_statuses(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.value("status", l.contains("error") ? "(error)" : "?"));
  return out;
}

bool dl_has(const std::vector<std::string>& s, const std::string& word) {
  return std::find(s.begin(), s.end(), word) != s.end();
}

TEST(ModelDownloadJob, FollowsTheRedirectAndInstallsTheCheckedFile) {
  DownloadFixture f;
  const auto lines = f.run(f.job());
  const auto s = dl_statuses(lines);
  ASSERT_EQ(s.front(), "starting");
  ASSERT_EQ(s.back(), "complete") << json(lines).dump();
  EXPECT_EQ(lines.back()["sha256"], f.hub.sha256_of(kDlRepo, kDlName));
  EXPECT_EQ(lines.back()["path"], f.target().string());
  EXPECT_EQ(read_whole_file(f.target()).value_or(""), f.content);
  EXPECT_FALSE(fs::exists(f.partial()));
  EXPECT_FALSE(fs::exists(f.sidecar()));
  // The resolve answer redirected to the CDN, which served the bytes.
  ASSERT_EQ(f.hub.cdn_requests().size(), 1u);
  EXPECT_EQ(f.hub.cdn_requests()[0].header("user-agent"), "Sivo/1.0");
  EXPECT_TRUE(f.slot->claim_target(f.target()));  // released at the end
}

TEST(ModelDownloadJob, StallThenResumeFromThePartialWithIfRange) {
  DownloadFixture f;
  f.hub.set_fault({HubFault::stall, 1, 100'000});
  const auto lines = f.run(f.job());
  const auto s = dl_statuses(lines);
  EXPECT_TRUE(dl_has(s, "stalled"));
  EXPECT_TRUE(dl_has(s, "retrying"));
  EXPECT_TRUE(dl_has(s, "resuming"));
  ASSERT_EQ(s.back(), "complete") << json(lines).dump();
  EXPECT_EQ(read_whole_file(f.target()).value_or(""), f.content);
  const auto cdn = f.hub.cdn_requests();
  ASSERT_EQ(cdn.size(), 2u);
  EXPECT_EQ(cdn[1].header("range"), "bytes=100000-");
  EXPECT_EQ(cdn[1].header("if-range"), "\"" + f.hub.sha256_of(kDlRepo, kDlName) + "\"");
}

TEST(ModelDownloadJob, AnswersThatRestartOrEndTheTransfer) {
  struct Case {
    const char* name;
    HubFault fault;
    size_t partial;          // bytes seeded with a matching record
    bool change_etag;
    std::string first_word;  // the attempt's line: "downloading" from 0 or "resuming"
    std::string last;        // the last status
  };
  const std::vector<Case> cases = {
      {"200 despite Range truncates", HubFault::ignore_range, 1000, false, "downloading", "complete"},
      {"ETag change restarts", HubFault::none, 1000, true, "downloading", "complete"},
      {"416 with the whole file completes", HubFault::none, 300'000, false, "", "complete"},
      {"416 naming a larger total ends incomplete", HubFault::refuse_range, 1000, false, "", "error"},
      {"a cut body resumes", HubFault::cut, 0, false, "downloading", "complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    if (c.partial) f.seed_partial(c.partial);
    if (c.change_etag) f.hub.change_etag(kDlRepo, kDlName);
    f.hub.set_fault({c.fault, 1, 0});
    const auto lines = f.run(f.job());
    const auto s = dl_statuses(lines);
    ASSERT_EQ(s.back(), c.last) << json(lines).dump();
    if (!c.first_word.empty()) {
      auto at = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l.contains("attempt"); });
      ASSERT_NE(at, lines.end());
      EXPECT_EQ((*at)["status"], c.first_word);
      if (c.first_word == "downloading") {
        EXPECT_EQ((*at)["downloaded_bytes"], 0);
      }
    }
    if (c.last == "complete") {
      EXPECT_EQ(read_whole_file(f.target()).value_or(""), f.content);
    } else {
      EXPECT_FALSE(fs::exists(f.target()));
      EXPECT_NE(lines.back()["error"].get<std::string>().find("Download incomplete"), std::string::npos);
      EXPECT_FALSE(dl_has(s, "retrying"));
    }
  }
}

TEST(ModelDownloadJob, RetriesEveryFailedAnswerButARefusedRedirect) {
  struct Case {
    const char* name;
    HubFault fault;
    int times;
    std::string last;
    size_t resolve_requests;
    const char* error_part;
    size_t retries = 0;  // "retrying" records before the last
  };
  const std::vector<Case> cases = {
      {"a 404 is retried like a dropped connection", HubFault::not_found, 1, "complete", 2, "", 1},
      // After the eighth attempt the error follows directly, with no eighth "retrying".
      {"a lasting 404 ends after the eighth attempt", HubFault::not_found, 100, "error", 8, "HTTP 404", 7},
      {"503 is retried", HubFault::server_error, 2, "complete", 3, "", 2},
      {"a foreign redirect is refused", HubFault::foreign_redirect, 1, "error", 1, "Refused a redirect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    f.hub.set_fault({c.fault, c.times, 0});
    const auto lines = f.run(f.job());
    const auto s = dl_statuses(lines);
    ASSERT_EQ(s.back(), c.last) << json(lines).dump();
    size_t resolves = 0;
    for (const auto& r : f.hub.hub_requests()) resolves += r.target.find("/resolve/main/") != std::string::npos;
    EXPECT_EQ(resolves, c.resolve_requests);
    EXPECT_EQ(static_cast<size_t>(std::ranges::count(s, std::string("retrying"))), c.retries) << json(s).dump();
    if (c.last == "error") {
      EXPECT_NE(lines.back()["error"].get<std::string>().find(c.error_part), std::string::npos);
      EXPECT_FALSE(fs::exists(f.target()));
    }
  }
}

TEST(ModelDownloadJob, HashMismatchInstallsNothing) {
  DownloadFixture f;
  f.hub.claim_sha256(kDlRepo, kDlName, std::string(64, 'a'));
  auto job = f.job();
  job.expected_sha256 = std::string(64, 'a');
  const auto lines = f.run(job);
  ASSERT_EQ(lines.back()["status"], "error");
  EXPECT_NE(lines.back()["error"].get<std::string>().find("SHA-256 mismatch"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.target()));
  EXPECT_FALSE(fs::exists(f.partial()));
}

TEST(ModelDownloadJob, StaleOrForeignPartialStartsOver) {
  DownloadFixture f;
  dl_write(f.partial(), std::string(5000, 'x'));  // no record: not known to be this file
  const auto lines = f.run(f.job());
  ASSERT_EQ(lines.back()["status"], "complete");
  EXPECT_EQ(read_whole_file(f.target()).value_or(""), f.content);
  EXPECT_EQ(f.hub.cdn_requests()[0].header("range"), "");
}

TEST(ModelDownloadJob, CancelStopsAtOnceAndDiscardDecidesThePartial) {
  for (const bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "user cancel" : "superseded");
    DownloadFixture f;
    f.hub.set_fault({HubFault::stall, 1, 50'000});
    auto job = f.job();
    job.policy.stall = std::chrono::seconds(30);
    auto stop = job.stop;
    const auto started = std::chrono::steady_clock::now();
    const auto lines = f.run(job, [&] {
      while (!fs::exists(f.partial()) || fs::file_size(f.partial()) < 50'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop->request(discard);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(lines.back()["status"], "cancelled") << json(lines).dump();
    EXPECT_FALSE(fs::exists(f.target()));
    EXPECT_EQ(fs::exists(f.partial()), !discard);
    EXPECT_EQ(lines.back()["downloaded_bytes"], discard ? 0 : 50'000);
    f.hub.release_stalls();
  }
}

// A full disk: every write of the body fails, each attempt says so, nothing is installed and the
// job ends after its attempts instead of hanging on the bytes it could not write.
TEST(ModelDownloadJob, FullDiskEndsWithTheWriteErrorAndInstallsNothing) {
  DownloadFixture f;
  // The partial file's place holds the kernel's always-full device (a character device, so the
  // job starts the file over rather than resuming it).
  if (::mknod(f.partial().c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node here";
  auto job = f.job();
  job.policy.max_attempts = 2;
  const auto lines = f.run(job);
  const auto statuses = dl_statuses(lines);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "retrying"), 1) << json(lines).dump();
  ASSERT_EQ(lines.back()["status"], "error") << json(lines).dump();
  EXPECT_EQ(lines.back()["error"], "Write failed: No space left on device");
  EXPECT_FALSE(fs::exists(f.target()));
}

TEST(ModelDownloadJob, SecondJobOnATargetWaitsForTheFirst) {
  DownloadFixture f;
  ASSERT_TRUE(f.slot->claim_target(f.target()));  // another job writes it
  std::atomic<bool> released{false};
  const auto lines = f.run(f.job(), [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.hub.cdn_requests().size(), 0u);
    released = true;
    f.slot->release_target(f.target());
  });
  EXPECT_TRUE(released);
  ASSERT_EQ(lines.back()["status"], "complete");
}

// A reader that takes nothing while the file arrives does not hold the transfer up: the file is
// installed with the reader's queue full, the progress lines it had no room for are left out, and
// the last line still reaches it once it reads.
TEST(ModelDownloadJob, ASlowReaderMissesProgressButNotTheEnd) {
  DownloadFixture f;
  f.content = dl_content(3u << 20);
  f.hub.add_file(kDlRepo, kDlName, f.content);
  f.line_capacity = 2;
  bool installed_before_reading = false;
  f.reading_starts = [&] { return installed_before_reading = fs::exists(f.target()); };
  auto job = f.job();
  job.policy.progress_spacing = std::chrono::milliseconds(0);  // a progress line for every piece
  const auto lines = f.run(job);
  EXPECT_TRUE(installed_before_reading);
  EXPECT_EQ(read_whole_file(f.target()).value_or(""), f.content);
  const auto s = dl_statuses(lines);
  ASSERT_GE(s.size(), 2u) << json(lines).dump();
  EXPECT_EQ(s.front(), "starting");
  EXPECT_EQ(s.back(), "complete");
  EXPECT_LE(s.size(), f.line_capacity + 1) << json(lines).dump();
}

// The stand-in's generated files are served piece by piece from any offset: every slice, aligned
// to its eight-byte words or not, is the same bytes as the whole file at that place.
TEST(HubStandinFiles, GeneratedSlicesAgreeWithTheWholeFile) {
  const std::string whole = testing::generated_bytes(0, 4096);
  struct Slice {
    uint64_t offset, length;
  };
  const std::vector<Slice> slices = {{0, 4096}, {0, 5},     {3, 1},    {5, 11},
                                     {8, 8},    {13, 2000}, {4088, 8}, {4090, 6}};
  for (const Slice c : slices) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(testing::generated_bytes(c.offset, c.length), whole.substr(c.offset, c.length));
  }
  // Not a constant or short cycle: the words differ along the file.
  EXPECT_NE(whole.substr(0, 8), whole.substr(8, 8));
  EXPECT_NE(whole.substr(0, 2048), whole.substr(2048, 2048));
}

TEST(ModelDownloadJob, ContentRangeTotals) {
  EXPECT_EQ(parse_content_range_total("bytes 0-9/100"), 100u);
  EXPECT_EQ(parse_content_range_total(" bytes */42 "), 42u);
  EXPECT_EQ(parse_content_range_total("bytes 0-9/*"), std::nullopt);
  EXPECT_EQ(parse_content_range_total("items 0-9/100"), std::nullopt);
  EXPECT_EQ(parse_content_range_total(std::nullopt), std::nullopt);
}

TEST(ModelDownloadJob, RedirectAddresses) {
  HubOrigins real;
  real.host = "huggingface.co";
  EXPECT_TRUE(download_address_allowed(real, "https://cdn-lfs.huggingface.co/x"));
  EXPECT_TRUE(download_address_allowed(real, "https://cas-bridge.xethub.hf.co/x?y"));
  EXPECT_FALSE(download_address_allowed(real, "http://cdn-lfs.huggingface.co/x"));
  EXPECT_FALSE(download_address_allowed(real, "https://evilhuggingface.co/x"));
  EXPECT_FALSE(download_address_allowed(real, "https://user:pw@huggingface.co/x"));
  EXPECT_FALSE(download_address_allowed(real, "http://127.0.0.1:9/x"));
  HubOrigins local;
  local.origin = "http://127.0.0.1:5000";
  local.host = "127.0.0.1";
  local.loopback = true;
  EXPECT_TRUE(download_address_allowed(local, "http://127.0.0.1:6000/cdn/x"));
  EXPECT_FALSE(download_address_allowed(local, "http://203.0.113.9/x"));
  EXPECT_EQ(resolve_location("https://h.co/a/b?q", "/c/d"), "https://h.co/c/d");
  EXPECT_EQ(resolve_location("https://h.co/a/b", "c"), "https://h.co/a/c");
  EXPECT_EQ(resolve_location("https://h.co/a", "https://x.hf.co/y"), "https://x.hf.co/y");
}

}  // namespace
}  // namespace sivo::api::models
