// What one account keeps is bounded, through the built binary with the bounds set small: past its
// bound each kind of record (goals, issues, scheduled tasks, agents, autonomy projects, a project's
// tasks) is refused with 409, a record larger than its bound and an integration settings document
// grown past its bound with 413, and nothing of a refused request is stored. A flood of
// unauthenticated webhook deliveries keeps to its own bounded queue and leaves the owner's notices
// in place. Autonomy projects as large as their bound lets them be leave the node's resident size
// where it was once the requests are over, and the node still stops at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
};

// One call of the node as its owner (the local key), or with no access at all when `key` is empty.
Reply call(uint16_t port, const std::string& key, const std::string& method, const std::string& path,
           const json& body = nullptr) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!key.empty()) headers.emplace_back("x-sivo-local-key", key);
  const auto reply = http_send(port, method, path, headers, body.is_null() ? "" : body.dump(), 30s);
  if (!reply) return {};
  return {reply->status, json::parse(reply->body, nullptr, false)};
}

class BoundedNode : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& bounds) {
    data_ = work_.path() / "data";
    port_ = free_port();
    node_.emplace(headless_node_env(data_, port_, 0, bounds), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    key_ = read_local_key(data_);
    ASSERT_FALSE(key_.empty());
  }
  Reply owner(const std::string& method, const std::string& path, const json& body = nullptr) const {
    return call(port_, key_, method, path, body);
  }

  TempDir work_;
  fs::path data_;
  uint16_t port_ = 0;
  std::optional<NodeProcess> node_;
  std::string key_;
};

constexpr size_t kRecords = 8;
constexpr size_t kProjects = 4;
constexpr size_t kRecordBytes = 2048;
constexpr size_t kSettingsBytes = 4096;

// One kind of record: where it is made, what a new one of number `i` is (with `text` as its long
// text field), and how many the account holds now.
struct Kind {
  std::string name;
  std::string create;
  std::function<json(size_t i, const std::string& text)> record;
  std::function<size_t()> count;
  size_t cap;
};

TEST_F(BoundedNode, EachKindIsRefusedPastItsBoundAndNothingOfARefusedRequestIsStored) {
  start({{"SIVO_ACCOUNT_RECORDS_MAX", std::to_string(kRecords)},
         {"SIVO_AUTONOMY_PROJECTS_MAX", std::to_string(kProjects)},
         {"SIVO_RECORD_MAX_BYTES", std::to_string(kRecordBytes)},
         {"SIVO_INTEGRATION_SETTINGS_MAX_BYTES", std::to_string(kSettingsBytes)}});
  // The project whose tasks are counted, with one phase: one seed task.
  const Reply held = owner("POST", "/api/autonomy/projects",
                           json{{"id", "held"},
                                {"mission", "a held mission"},
                                {"phases", json::array({{{"id", "build"}, {"name", "Build"}}})}});
  ASSERT_EQ(held.status, 200) << held.body;
  ASSERT_TRUE(held.body.value("ok", false)) << held.body;

  const auto size_of = [](const json& list) { return list.is_array() ? list.size() : size_t{0}; };
  const std::vector<Kind> kinds = {
      {"goals", "/api/goals",
       [](size_t i, const std::string& text) {
         return json{{"description", "goal " + std::to_string(i) + text}};
       },
       [&] { return size_of(owner("GET", "/api/goals").body["goals"]); }, kRecords},
      {"issues", "/api/issues",
       [](size_t i, const std::string& text) {
         return json{{"title", "issue " + std::to_string(i)}, {"description", text}};
       },
       [&] { return size_of(owner("GET", "/api/issues").body); }, kRecords},
      {"tasks", "/api/tasks",
       [](size_t i, const std::string& text) {
         return json{
             {"name", "task " + std::to_string(i)}, {"prompt", "do it" + text}, {"schedule", "manual"}};
       },
       [&] { return size_of(owner("GET", "/api/tasks").body); }, kRecords},
      {"agents", "/api/agents",
       [](size_t i, const std::string& text) {
         return json{{"name", "helper " + std::to_string(i)}, {"role", "helper"}, {"description", text}};
       },
       [&] { return size_of(owner("GET", "/api/agents").body); }, kRecords},
      {"projects", "/api/autonomy/projects",
       [](size_t i, const std::string& text) {
         return json{{"id", "p" + std::to_string(i)}, {"mission", "mission " + std::to_string(i) + text}};
       },
       [&] { return size_of(owner("GET", "/api/autonomy/projects").body["projects"]); }, kProjects},
      {"project tasks", "/api/autonomy/projects/held/tasks",
       [](size_t i, const std::string& text) {
         return json{{"title", "step " + std::to_string(i)}, {"last_result", text}};
       },
       [&] { return size_of(owner("GET", "/api/autonomy/projects/held/tasks").body["tasks"]); }, kRecords},
  };

  const std::string too_long(kRecordBytes + 1, 'x');
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const size_t before = kind.count();
    ASSERT_LT(before, kind.cap) << "the bound leaves room for new ones";

    // A record larger than its bound is refused while there is room, and not stored.
    const Reply large = owner("POST", kind.create, kind.record(1000, too_long));
    EXPECT_EQ(large.status, 413) << large.body;
    EXPECT_EQ(large.body.value("limit", 0u), kRecordBytes) << large.body;
    EXPECT_EQ(kind.count(), before);

    // Up to the bound each is stored; the next is refused and stores nothing.
    for (size_t i = before; i < kind.cap; ++i) {
      const Reply made = owner("POST", kind.create, kind.record(i, ""));
      ASSERT_EQ(made.status, 200) << made.body;
      ASSERT_FALSE(made.body.contains("error")) << made.body;
    }
    EXPECT_EQ(kind.count(), kind.cap);
    const Reply over = owner("POST", kind.create, kind.record(kind.cap, ""));
    EXPECT_EQ(over.status, 409) << over.body;
    EXPECT_EQ(over.body.value("limit", 0u), kind.cap) << over.body;
    EXPECT_NE(over.body.value("error", "").find("at most " + std::to_string(kind.cap)), std::string::npos)
        << over.body;
    EXPECT_EQ(kind.count(), kind.cap);
  }

  // The scheduled-task routes share the one table and its bound.
  for (const std::string path : {"/api/scheduled-tasks", "/api/swarm/tasks/background"}) {
    const Reply over = owner("POST", path,
                             json{{"name", "late"},
                                  {"cron_expression", "0 9 * * *"},
                                  {"schedule", "0 9 * * *"},
                                  {"task_prompt", "late"}});
    EXPECT_EQ(over.status, 409) << path << ": " << over.body;
  }
  EXPECT_EQ(size_of(owner("GET", "/api/tasks").body), kRecords);

  // A change may not make a stored record larger than its bound either; the record stays as it was.
  const json tasks = owner("GET", "/api/tasks").body;
  ASSERT_FALSE(tasks.empty());
  const std::string task_id = std::to_string(tasks[0].value("id", int64_t{0}));
  const std::string task_path = "/api/swarm/tasks/background/" + task_id;
  const json agents = owner("GET", "/api/agents").body;
  ASSERT_FALSE(agents.empty());
  const std::string agent_id = agents[0].value("id", "");
  struct Change {
    std::string method, path, read, field;
  };
  for (const Change& change :
       {Change{"PUT", task_path, "/api/tasks", "task_prompt"},
        Change{"PUT", "/api/agents/" + agent_id, "/api/agents", "description"},
        Change{"PATCH", "/api/swarm/agents/" + agent_id, "/api/agents", "description"}}) {
    SCOPED_TRACE(change.method + " " + change.path);
    const json stored = owner("GET", change.read).body;
    const Reply refused = owner(change.method, change.path, json{{change.field, too_long}});
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_EQ(owner("GET", change.read).body, stored);
  }

  // Integration settings grow key by key until the document would pass its bound: that change is
  // refused and the stored settings stay as they were.
  const std::string value(1000, 'v');
  size_t stored_keys = 0;
  Reply last;
  for (size_t i = 0; i < 10; ++i) {
    last = owner("POST", "/api/integrations/settings", json{{"note_" + std::to_string(i), value}});
    if (last.status != 200) break;
    ++stored_keys;
  }
  EXPECT_EQ(last.status, 413) << last.body;
  EXPECT_EQ(last.body.value("limit", 0u), kSettingsBytes) << last.body;
  EXPECT_GE(stored_keys, 2u);
  const json settings = owner("GET", "/api/integrations/settings").body["settings"];
  EXPECT_TRUE(settings.contains("note_" + std::to_string(stored_keys - 1))) << settings;
  EXPECT_FALSE(settings.contains("note_" + std::to_string(stored_keys))) << settings;
  // A change that keeps the document within its bound is still taken.
  EXPECT_EQ(owner("POST", "/api/integrations/settings", json{{"note_0", "short"}}).status, 200);
}

TEST_F(BoundedNode, AFloodOfUnauthenticatedWebhookDeliveriesKeepsToItsOwnQueue) {
  constexpr size_t kUnauthenticated = 10;
  start({{"SIVO_WEBHOOK_UNAUTHENTICATED_NOTICES", std::to_string(kUnauthenticated)}});
  const auto deliver = [&](const std::string& key, const std::string& content) {
    const Reply r = call(port_, key, "POST", "/api/channels/webhook",
                         json{{"source", "feed"}, {"type", "message"}, {"content", content}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("event_id", uint64_t{0});
  };
  // The owner's own deliveries fill the notice queue.
  std::set<uint64_t> owners;
  for (int i = 0; i < 100; ++i) owners.insert(deliver(key_, "owner " + std::to_string(i)));
  ASSERT_EQ(owners.size(), 100u);
  std::vector<uint64_t> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(deliver("", "flood " + std::to_string(i)));

  const json events = owner("GET", "/api/channels/events").body["events"];
  std::set<uint64_t> kept_owners;
  std::vector<uint64_t> kept_flood;
  for (const json& e : events) {
    const uint64_t id = e.value("id", uint64_t{0});
    if (owners.contains(id))
      kept_owners.insert(id);
    else
      kept_flood.push_back(id);
  }
  EXPECT_EQ(kept_owners, owners) << "every notice of the owner's is still there";
  // The unauthenticated queue holds its newest, at most its bound.
  EXPECT_EQ(kept_flood, std::vector<uint64_t>(flood.end() - kUnauthenticated, flood.end()));
}

// The resident size of process `pid` in KiB (VmRSS), 0 when it cannot be read.
size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(BoundedNode, ProjectsAsLargeAsTheirBoundLeaveTheNodeAsLargeAsBeforeAndItStopsAtOnce) {
  constexpr size_t kBytes = 64 * 1024;
  start({{"SIVO_RECORD_MAX_BYTES", std::to_string(kBytes)}});
  // A project just within its bound: phases of a thousand characters each.
  const auto project = [](size_t i) {
    json phases = json::array();
    for (size_t p = 0, size = 0; size < kBytes - 4 * 1024; ++p) {
      json phase{{"id", "phase" + std::to_string(p)},
                 {"name", "Phase " + std::to_string(p)},
                 {"acceptance", json::array({std::string(1000, char('a' + (p + i) % 26))})}};
      size += phase.dump().size() + 1;
      phases.push_back(std::move(phase));
    }
    return json{
        {"id", "big" + std::to_string(i)}, {"mission", "a large mission"}, {"phases", std::move(phases)}};
  };
  const auto make = [&](size_t i) {
    const Reply made = owner("POST", "/api/autonomy/projects", project(i));
    ASSERT_EQ(made.status, 200) << made.body.dump().substr(0, 300);
    ASSERT_TRUE(made.body.value("ok", false));
  };
  // The first ones warm what a node sets up once (tables, the foundation project, caches).
  make(0);
  make(1);
  const pid_t pid = node_->pid();
  const size_t before = resident_kib(pid);
  ASSERT_GT(before, 0u);

  constexpr size_t kLarge = 32;
  for (size_t i = 2; i < 2 + kLarge; ++i) make(i);
  EXPECT_EQ(owner("GET", "/api/autonomy/projects").body["projects"].size(), kLarge + 3)
      << "the foundation project and every one made";
  // Once the requests are over the node has given back what they used. Each request used to parse
  // every project of the account again and the freed memory stayed with the node: about 2 MB more
  // for each project, and more for each the larger the account grew.
  constexpr size_t kPerProjectKib = 1024;
  size_t after = 0;
  const bool settled = wait_until(
      [&] {
        after = resident_kib(pid);
        return after <= before + kLarge * kPerProjectKib;
      },
      10s);
  EXPECT_TRUE(settled) << "resident " << before << " KiB before, " << after << " KiB after " << kLarge
                       << " more projects";

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto code = node_->wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

}  // namespace
}  // namespace sivo::e2e
