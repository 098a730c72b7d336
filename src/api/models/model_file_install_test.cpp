// Model files fetched outside the store route, against the hub stand-in (its 302 to the "CDN",
// X-Linked-Size and X-Linked-ETag): the desktop window's download with its progress records, its
// own temporary name and its checks, and the chat installer's messages for a pack.
#include "api/models/model_file_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/family_deps.h"
#include "core/testing/run_awaitable.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "hub_standin.h"
#include "server/task_runner.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HubFault;
using testing::HubStandin;

const std::string kInstallRepo = "org/pack";

asio::awaitable<void> install_task_body(server::TaskBody body, std::shared_ptr<server::TaskScope> scope) {
  auto running = body(nullptr, *scope);
  co_await std::move(running);
}

// A node state whose runner tasks run on a runtime of the test's own, with the hub stand-in as
// the hub and a data folder of its own (both environment settings of the node).
struct InstallFixture {
  HubStandin hub;
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "install.db").string()));
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};

  InstallFixture() {
    ::setenv("SIVO_HUB_ORIGIN", hub.origin().c_str(), 1);
    ::setenv("SIVO_APP_DATA_DIR", (dir.path() / "data").c_str(), 1);
    state->start_task.write([this](auto& start) {
      start = [this](server::BackgroundTask task) {
        auto strand = asio::make_strand(io);
        auto scope = std::make_shared<server::TaskScope>(task.name, 1, SystemClock::instance(), strand);
        asio::co_spawn(strand, install_task_body(std::move(task.body), scope), asio::detached);
        return true;
      };
    });
  }
  ~InstallFixture() {
    work.reset();
    runner.join();
    ::unsetenv("SIVO_HUB_ORIGIN");
    ::unsetenv("SIVO_APP_DATA_DIR");
  }
  fs::path models() const { return dir.path() / "data" / "models"; }
  std::string url(const std::string& name) const { return hub.origin() + "/" + kInstallRepo + "/resolve/main/" + name; }

  std::pair<std::optional<std::string>, std::vector<json>> download(const std::string& url, const std::string& name) {
    std::vector<json> events;
    std::mutex m;
    auto failed = desktop_download_model(models_deps(*state), url, name, [&](const nlohmann::ordered_json& e) {
      std::lock_guard lock(m);
      events.push_back(json::parse(e.dump()));
    });
    return {failed, events};
  }
};

TEST(ModelFileInstall, LinkedDigestsAndSizeTexts) {
  const std::string hex(64, 'a');
  EXPECT_EQ(linked_sha256(" \"" + std::string(64, 'A') + "\" "), hex);
  EXPECT_EQ(linked_sha256(hex), hex);
  EXPECT_EQ(linked_sha256(hex.substr(1)), std::nullopt);
  EXPECT_EQ(linked_sha256(std::string(64, 'g')), std::nullopt);
  const std::pair<uint64_t, const char*> sizes[] = {
      {uint64_t{1} << 30, "1.0 GB"}, {(uint64_t{1} << 30) - 1, "1024 MB"}, {512u << 20, "512 MB"}, {0, "0 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(install_size_text(bytes), text) << bytes;
}

TEST(ModelFileInstall, ProgressLinesComeAfterFourWholeSeconds) {
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  using std::chrono::milliseconds;
  const std::pair<milliseconds, bool> cases[] = {
      {milliseconds(500), false}, {milliseconds(4000), false}, {milliseconds(4500), false},
      {milliseconds(4999), false}, {milliseconds(5000), true}, {milliseconds(9000), true}};
  EXPECT_TRUE(install_progress_line_due(std::nullopt, t0)) << "a file's first progress line";
  for (const auto& [after, due] : cases)
    EXPECT_EQ(install_progress_line_due(t0, t0 + after), due) << after.count() << " ms";
}

TEST(DesktopDownload, InstallsTheCheckedFileWithProgressRecords) {
  InstallFixture f;
  const std::string content = testing::generated_bytes(3, 400'000);
  f.hub.add_file(kInstallRepo, "x.safetensors", content);
  // A download of x.gguf left its temporary file; x.safetensors must not write over it.
  fs::create_directories(f.models() / "sub");
  std::ofstream(f.models() / "sub" / "x.gguf.tmp") << "another download";

  auto [failed, events] = f.download(f.url("x.safetensors"), "sub/x.safetensors");
  ASSERT_EQ(failed, std::nullopt) << *failed;
  EXPECT_EQ(read_whole_file(f.models() / "sub" / "x.safetensors").value_or(""), content);
  EXPECT_FALSE(fs::exists(f.models() / "sub" / "x.safetensors.tmp"));
  EXPECT_EQ(read_whole_file(f.models() / "sub" / "x.gguf.tmp").value_or(""), "another download");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (json{{"filename", "sub/x.safetensors"}, {"downloaded_mb", 0.0}, {"total_mb", 0.0},
                                  {"percent", 0.0}, {"done", false}, {"error", nullptr}, {"speed_mbps", 0.0}}));
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["percent"], 100.0);
  EXPECT_EQ(events.back()["error"], nullptr);
  EXPECT_DOUBLE_EQ(events.back()["total_mb"].get<double>(), 400'000 / 1048576.0);
  // Both the size probe and the transfer ask as the product.
  auto requests = f.hub.hub_requests();
  const auto cdn = f.hub.cdn_requests();
  requests.insert(requests.end(), cdn.begin(), cdn.end());
  ASSERT_FALSE(cdn.empty());
  for (const auto& r : requests) EXPECT_EQ(r.header("user-agent"), "Sivora/1.0") << r.method << " " << r.target;
}

TEST(DesktopDownload, RefusesWhatItMustNotFetchOrKeep) {
  InstallFixture f;
  const std::string content = testing::generated_bytes(5, 100'000);
  f.hub.add_file(kInstallRepo, "m.gguf", content);

  // Names that leave the models folder, and addresses off the hub.
  for (const char* name : {"../x.gguf", "/etc/x.gguf", "", "a/../../x.gguf"})
    EXPECT_EQ(f.download(f.url("m.gguf"), name).first, "model filenames must be safe relative paths") << name;
  for (const std::string& url : {std::string("http://203.0.113.9/m.gguf"), std::string("file:///etc/passwd"),
                                std::string("https://example.com/m.gguf")})
    EXPECT_NE(f.download(url, "m.gguf").first.value_or("").find("model hub"), std::string::npos) << url;
  EXPECT_TRUE(f.hub.cdn_requests().empty());

  // The hub announces another digest: nothing is installed and the last record says why.
  f.hub.claim_sha256(kInstallRepo, "m.gguf", std::string(64, 'b'));
  auto [failed, events] = f.download(f.url("m.gguf"), "m.gguf");
  EXPECT_EQ(failed, "Download checksum mismatch for m.gguf — not saving a corrupt model. Please retry.");
  EXPECT_FALSE(fs::exists(f.models() / "m.gguf"));
  EXPECT_FALSE(fs::exists(f.models() / "m.gguf.tmp"));
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["error"], *failed);

  // A failing answer ends the transfer at once, in the window's own words: nothing is tried again
  // (the probe meets the first 503, the transfer the second).
  f.hub.set_fault({.kind = HubFault::server_error, .times = 2});
  EXPECT_EQ(f.download(f.url("m.gguf"), "m.gguf").first, "Download failed: HTTP 503 Service Unavailable");
  EXPECT_FALSE(fs::exists(f.models() / "m.gguf"));

  // A file the hub does not have: one request, no retries.
  auto missing = f.download(f.url("none.gguf"), "none.gguf");
  EXPECT_EQ(missing.first, "Download failed: HTTP 404 Not Found");
}

// The installer against the same hub, its messages read as the chat session reads them.
struct InstallerRun {
  InstallFixture& f;
  std::vector<std::string> messages;

  void run(std::string pack, std::vector<ModelFileSpec> files, DownloadPolicy policy = {}) {
    http::EventStreamOptions options;
    options.capacity = 64;
    options.raw_lines = true;
    auto stream = std::make_shared<http::EventStream>(options);
    ChatInstallerDeps deps;
    deps.models_dir = f.models();
    deps.client = std::make_shared<HttpClient>();
    deps.slot = std::make_shared<server::ModelDownloadSlot>();
    deps.hub = hub_origins_from_env();
    deps.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(d);
      co_await timer.async_wait(asio::use_awaitable);
      co_return true;
    };
    deps.policy = policy;
    deps.policy.backoff = [](uint32_t) { return std::chrono::milliseconds(10); };
    asio::io_context io;
    asio::co_spawn(io, install_model_files_for_chat(std::move(pack), std::move(files), http::EventSender(stream), deps),
                   asio::detached);
    asio::co_spawn(io, collect(stream), asio::detached);
    io.run();
  }
  asio::awaitable<void> collect(std::shared_ptr<http::EventStream> stream) {
    for (;;) {
      http::EventPull next = co_await stream->pull();
      if (std::holds_alternative<http::StreamEnded>(next)) co_return;
      if (auto* batch = std::get_if<http::EventBatch>(&next))
        for (auto& m : batch->events) messages.push_back(m);
    }
  }
};

TEST(ChatModelInstaller, FetchesWhatIsMissingAndTellsEachStep) {
  InstallFixture f;
  f.hub.add_file(kInstallRepo, "a.gguf", testing::generated_bytes(1, 50'000));
  f.hub.add_file(kInstallRepo, "remote-b.gguf", testing::generated_bytes(2, 60'000));
  fs::create_directories(f.models());
  std::ofstream(f.models() / "a.gguf") << "present";
  std::ofstream(f.models() / "b.gguf");  // present but empty: fetched again

  InstallerRun run{f, {}};
  run.run("Pack One", {{"a.gguf", "hf:" + kInstallRepo, std::nullopt, 50'000},
                       {"b.gguf", "hf:" + kInstallRepo, "remote-b.gguf", 60'000}});
  ASSERT_GE(run.messages.size(), 4u);
  EXPECT_EQ(run.messages.front(), "1 of 2: a.gguf is already here.");
  EXPECT_EQ(run.messages[1], "Downloading 2 of 2: b.gguf (0 MB).");
  EXPECT_EQ(run.messages[run.messages.size() - 2], "Got b.gguf.");
  EXPECT_EQ(run.messages.back(), "Pack One is installed.");
  EXPECT_EQ(read_whole_file(f.models() / "b.gguf").value_or(""), testing::generated_bytes(2, 60'000));
}

TEST(ChatModelInstaller, StopsAtTheFirstFileItCannotHave) {
  InstallFixture f;
  f.hub.add_file(kInstallRepo, "c.gguf", testing::generated_bytes(4, 70'000));

  InstallerRun moved{f, {}};
  moved.run("Pack", {{"gone.gguf", kInstallRepo, std::nullopt, 10}, {"c.gguf", kInstallRepo, std::nullopt, 10}});
  ASSERT_EQ(moved.messages.size(), 1u);
  EXPECT_EQ(moved.messages[0].rfind("127.0.0.1 answered HTTP 404 for gone.gguf at " + f.url("gone.gguf"), 0), 0u)
      << moved.messages[0];
  EXPECT_FALSE(fs::exists(f.models() / "c.gguf"));

  // A stalled body: the stall is told, the next attempt brings the rest.
  f.hub.set_fault({HubFault::cut, 1, 10'000});
  InstallerRun retried{f, {}};
  retried.run("Pack", {{"c.gguf", kInstallRepo, std::nullopt, 70'000}});
  const auto stalled = std::find_if(retried.messages.begin(), retried.messages.end(), [](const std::string& m) {
    return m.rfind("That download stalled (", 0) == 0;
  });
  ASSERT_NE(stalled, retried.messages.end()) << json(retried.messages).dump();
  EXPECT_NE(stalled->find("attempt 1 of 8"), std::string::npos) << *stalled;
  EXPECT_EQ(retried.messages.back(), "Pack is installed.");

  // A digest the hub announces that the bytes do not have: the failure is told once.
  f.hub.add_file(kInstallRepo, "d.gguf", testing::generated_bytes(6, 30'000));
  f.hub.claim_sha256(kInstallRepo, "d.gguf", std::string(64, 'c'));
  InstallerRun mismatch{f, {}};
  mismatch.run("Pack", {{"d.gguf", kInstallRepo, std::nullopt, 30'000}});
  EXPECT_EQ(mismatch.messages.back().rfind("The download of d.gguf failed: SHA-256 mismatch", 0), 0u)
      << mismatch.messages.back();
  EXPECT_FALSE(fs::exists(f.models() / "d.gguf"));

  // A pack entry that names a path outside the models folder is refused before any request.
  InstallerRun escape{f, {}};
  const size_t asked = f.hub.hub_requests().size();
  escape.run("Pack", {{"../e.gguf", kInstallRepo, std::nullopt, 1}});
  ASSERT_EQ(escape.messages.size(), 1u);
  EXPECT_EQ(escape.messages[0].rfind("The download of ../e.gguf failed", 0), 0u);
  EXPECT_EQ(f.hub.hub_requests().size(), asked);
}

}  // namespace
}  // namespace sivo::api::models
