// The tool executor's frame around the calls a run makes outside its kernel, through the built node:
// the direct tool loop's calls and a spelled-out tool call. Each write lands where the run's folder
// routes it, a call with a consequence is held for the person with the one line that names it, a
// denial is recorded and leaves everything as it was, an approval lets it run, and every file a
// call really changed (read before the call, compared after) is told to the panel with its line
// diff: an edited file as an edit, a new one (a command's output among them) as a write. A tool
// with a route of the node's own answers from it (the owner's tunnel among them, once approved); a
// registered tool the node cannot carry out says so without asking anyone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kLoopMarker = "You are an operator. Use the provided tools to complete the task.";

json small_read() {
  return {{"makes", "file"},     {"interactive", false}, {"changes_files", true},
          {"needs_tools", true}, {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I'll do it."}};
}

std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
  return out;
}

// The panel's file-change events: a tool_result naming the file, with its diff.
std::vector<json> file_events(const std::vector<json>& events, const fs::path& file) {
  std::vector<json> out;
  for (const json& e : of_type(events, "tool_result"))
    if (e.contains("path") && e["path"] == file.string() && e.contains("result") && e["result"].is_object() &&
        e.contains("diff"))
      out.push_back(e);
  return out;
}

// The output the panel was shown for the call of `tool` whose output holds `part`.
std::string result_holding(const std::vector<json>& events, const std::string& tool,
                           const std::string& part) {
  for (const json& e : of_type(events, "tool_result")) {
    if (e.value("tool", "") != tool || !e.contains("result") || !e["result"].is_object()) continue;
    // A JSON answer reaches the panel as its object, a text one under "output".
    const json& result = e["result"];
    const std::string output = result.contains("output") ? result.value("output", "") : result.dump();
    if (output.find(part) != std::string::npos) return output;
  }
  return {};
}

// The request the run now waits on, once it asks (a request answered earlier is passed over).
json pending_request(const CodeNode& n, const std::string& earlier) {
  json found;
  wait_until(
      [&] {
        for (const auto& row : read_node_column(
                 n.data / "sivora.db", "SELECT value FROM settings WHERE key = 'op_approval_pending'")) {
          const json pending = json::parse(row, nullptr, false);
          if (pending.is_object() && pending.value("request_id", "") != earlier &&
              !pending.value("request_id", "").empty())
            found = pending;
        }
        return found.is_object();
      },
      60s);
  return found;
}

// The request is read on the scripted lane; the requests name several new files, which the
// one-file-at-a-time route would build before any fast path, so that route is off and the runs
// reach the direct loop.
std::map<std::string, std::string> loop_env() {
  return {{"SIVO_LLAMA_PORT", std::to_string(free_port())}, {"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "off"}};
}

TEST(OperatorCallFrame, TheDirectLoopsCallsAreRoutedHeldByTheirConsequenceAndToldToThePanel) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane), loop_env());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path project = n.work.path() / "proj";
  write(project / "cats.md", "# Cats\nold line\nlast line\n");
  write(project / "old" / "keep.txt", "kept\n");
  write(project / "older" / "gone.txt", "gone\n");
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn(
          {call("d1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
           call("d2", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}}),
           call("d3", "write_file", {{"path", "cats.md"}, {"content", "# Cats\nnew line\nlast line\n"}}),
           call("d4", "bash", {{"command", "rm -rf old"}}), call("d5", "bash", {{"command", "rm -rf older"}}),
           call("d6", "bash", {{"command", "cp note2.txt both.txt"}})})});

  const auto started = n.start(
      "frame1", "Create note1.txt through note2.txt, each file with a line of content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  // The first destructive command is held with the line that names it; the person says no.
  const json first = pending_request(n, "");
  ASSERT_TRUE(first.is_object()) << n.node->output();
  EXPECT_EQ(first.value("tool", ""), "bash");
  EXPECT_EQ(first.value("description", ""), "run a destructive/irreversible shell command: rm -rf old");
  EXPECT_TRUE(fs::exists(project / "old" / "keep.txt"));
  const auto denied = n.send("POST", "/api/operator/approval",
                             json{{"request_id", first["request_id"]}, {"decision", "deny"}}.dump());
  ASSERT_EQ(denied.first, 200) << denied.second;
  // The second is asked for on its own (no answer covers another call) and allowed once.
  const json second = pending_request(n, first.value("request_id", ""));
  ASSERT_TRUE(second.is_object()) << n.node->output();
  EXPECT_EQ(second.value("description", ""), "run a destructive/irreversible shell command: rm -rf older");
  const auto allowed = n.send("POST", "/api/operator/approval",
                              json{{"request_id", second["request_id"]}, {"decision", "allow_once"}}.dump());
  ASSERT_EQ(allowed.first, 200) << allowed.second;

  const json status = n.wait_end("frame1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();
  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(log.find("[Operator] fast path done: direct_tool_loop"), std::string::npos) << log;

  // Routing: the relative paths landed in the run's folder, and the model was told where.
  EXPECT_EQ(read_file_bytes(project / "note1.txt"), "cats purr\n");
  EXPECT_EQ(read_file_bytes(project / "both.txt"), "cats nap\n") << log;
  EXPECT_NE(
      result_holding(events, "write_file", "PROJECT REMAP: note1.txt -> " + (project / "note1.txt").string()),
      "")
      << json(of_type(events, "tool_result")).dump(1);

  // Consent: the denial left the folder and was recorded; the approval let the other run.
  EXPECT_TRUE(fs::exists(project / "old" / "keep.txt"));
  EXPECT_FALSE(fs::exists(project / "older"));
  EXPECT_NE(result_holding(
                events, "bash",
                "[bash] BLOCKED: approval denied for run a destructive/irreversible shell command: rm -rf "
                "old."),
            "")
      << json(of_type(events, "tool_result")).dump(1);
  const std::vector<json> asked = of_type(events, "op_approval_request");
  ASSERT_EQ(asked.size(), 2u) << json(events).dump(1);
  EXPECT_EQ(asked[0].value("description", ""), "run a destructive/irreversible shell command: rm -rf old");
  const std::vector<std::string> security =
      read_node_column(n.data / "sivora.db", "SELECT value FROM settings WHERE key = 'security_events'");
  ASSERT_EQ(security.size(), 1u);
  EXPECT_NE(security[0].find("approval_denied"), std::string::npos) << security[0];
  EXPECT_NE(security[0].find("bash: run a destructive/irreversible shell command: rm -rf old"),
            std::string::npos)
      << security[0];
  // Every call that reached the screens left its audit row; the denied command never got there.
  const std::vector<std::string> audited = read_node_column(
      n.data / "sivora.db", "SELECT tool_name || ':' || result FROM audit_log WHERE agent_id = 'operator'");
  EXPECT_EQ(std::ranges::count(audited, std::string("write_file:allowed")), 3) << json(audited).dump();
  EXPECT_EQ(std::ranges::count(audited, std::string("bash:allowed")), 2) << json(audited).dump();

  // The panel: the edited file as an edit whose diff shows the line that changed, each new file as
  // a write (the command's output too), once each; the refused and the removing commands told
  // nothing.
  const std::vector<json> edited = file_events(events, project / "cats.md");
  ASSERT_EQ(edited.size(), 1u) << json(events).dump(1);
  EXPECT_EQ(edited[0].value("tool", ""), "edit_file");
  const std::string diff = edited[0]["diff"];
  EXPECT_NE(diff.find("- old line"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+ new line"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("- last line"), std::string::npos) << diff;
  for (const char* made : {"note1.txt", "note2.txt", "both.txt"}) {
    const std::vector<json> told = file_events(events, project / made);
    ASSERT_EQ(told.size(), 1u) << made << json(events).dump(1);
    EXPECT_EQ(told[0].value("tool", ""), "write_file") << made;
  }
  EXPECT_NE(
      file_events(events, project / "both.txt")[0]["diff"].get<std::string>().find("+ cats nap"),
      std::string::npos);
  EXPECT_TRUE(file_events(events, project / "old" / "keep.txt").empty());
}

// A registered tool the model may call reaches its body, in the run's account: the calendar tool
// reads the node's own calendar route, and asks nobody.
TEST(OperatorCallFrame, ARouteToolAnswersFromTheNodesOwnRoute) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane), loop_env());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const auto planned =
      n.send("POST", "/api/tasks",
             json{{"name", "Dentist visit"},
                  {"schedule", "once:2030-02-03T10:30:00Z"},
                  {"task_prompt", "Bring the forms\n\n[calendar]\nstart=2030-02-03T10:30\nduration_min=45"}}
                 .dump());
  ASSERT_EQ(planned.first, 200) << planned.second;
  const fs::path project = n.work.path() / "proj";
  fs::create_directories(project);
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn({call("c1", "calendar_get", json::object()),
                   call("c3", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
                   call("c4", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}})})});

  const auto started = n.start(
      "frame3", "Create note1.txt through note2.txt, each file with a line of content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("frame3");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
  EXPECT_NE(result_holding(events, "calendar_get", "Dentist visit"), "")
      << json(of_type(events, "tool_result")).dump(1);
  EXPECT_TRUE(of_type(events, "op_approval_request").empty()) << "nobody is asked about a read";
}

// The tunnel tools open and close the owner's quick tunnel through the node's own routes, each
// call only once the person approved it, and under the routes' rules: a start without an account
// password opens nothing. The tunnel program and its service are the test's stand-ins, the service
// on loopback.
TEST(OperatorCallFrame, TheTunnelToolsOpenAndCloseTheOwnersTunnelOnceApproved) {
  TempDir side;
  const fs::path dir = side.path();
  ASSERT_EQ(std::system(("cd " + shell_quoted(dir.string()) +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout service.key -out service.pem "
                         "-days 2 -subj '/CN=*.trycloudflare.com' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string control = "127.0.0.1:" + std::to_string(free_port());
  const std::string host = "quiet-fox-test.trycloudflare.com";
  NodeProcess service({}, dir,
                      {"/usr/bin/python3", std::string(SIVO_SOURCE_DIR) + "/tests/e2e/standins/tunnel_service.py",
                       "--control", control, "--https", "127.0.0.1:" + std::to_string(free_port()), "--cert",
                       (dir / "service.pem").string(), "--key", (dir / "service.key").string(), "--hostname",
                       host});
  ASSERT_TRUE(service.wait_for_line("tunnel service ready", 20s)) << service.output();
  fs::create_directories(dir / "bin");
  fs::create_symlink(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/standins/cloudflared", dir / "bin/cloudflared");
  std::ofstream(dir / "bin/cloudflared-service") << control << "\n";

  auto env = loop_env();
  env["PATH"] = (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  env["SIVO_TUNNEL_URL_WAIT_MS"] = "10000";
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane), env);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const auto tunnel_children = [&] {
    std::vector<std::string> found;
    for (const auto& [pid, args] : child_processes(n.node->pid()))
      if (args.find("cloudflared tunnel --url") != std::string::npos) found.push_back(args);
    return found;
  };
  const fs::path project = n.work.path() / "proj";
  fs::create_directories(project);
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn({call("t1", "cloudflare_tunnel_start", json::object()),
                   call("t2", "cloudflare_tunnel_start", json::object()),
                   call("t3", "cloudflare_tunnel_stop", json::object()),
                   call("t4", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}),
                   call("t5", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}})})});
  const auto approve = [&](const json& request) {
    const auto answered = n.send("POST", "/api/operator/approval",
                                 json{{"request_id", request["request_id"]}, {"decision", "allow_once"}}.dump());
    ASSERT_EQ(answered.first, 200) << answered.second;
  };

  const auto started = n.start(
      "tunnel1", "Create note1.txt through note2.txt, each file with a line of content about cats.", project);
  ASSERT_EQ(started.first, 200) << started.second;
  // Held: nothing is opened before the person answers; approved without a password, still nothing.
  const json first = pending_request(n, "");
  ASSERT_TRUE(first.is_object()) << n.node->output();
  EXPECT_EQ(first.value("tool", ""), "cloudflare_tunnel_start");
  EXPECT_EQ(first.value("description", ""), "run cloudflare_tunnel_start with {}");
  EXPECT_TRUE(tunnel_children().empty());
  approve(first);
  // The next start is held too; the owner sets a password meanwhile, and the approved start opens it.
  const json second = pending_request(n, first.value("request_id", ""));
  ASSERT_TRUE(second.is_object()) << n.node->output();
  EXPECT_EQ(second.value("tool", ""), "cloudflare_tunnel_start");
  EXPECT_TRUE(tunnel_children().empty());
  const auto password =
      n.send("POST", "/auth/change-password", R"({"new_password":"a long tunnel passphrase 42"})");
  ASSERT_EQ(password.second.value("ok", false), true) << password.second;
  // The change signed the owner's earlier sessions out; the answer carries the new one.
  n.owner = password.second.value("access_token", "");
  approve(second);
  // The stop is held while the tunnel runs, and published as the node's endpoint.
  const json third = pending_request(n, second.value("request_id", ""));
  ASSERT_TRUE(third.is_object()) << n.node->output();
  EXPECT_EQ(third.value("tool", ""), "cloudflare_tunnel_stop");
  EXPECT_EQ(tunnel_children().size(), 1u) << n.node->output();
  const auto running = n.send("GET", "/api/tunnel/status");
  EXPECT_EQ(running.second.value("running", false), true) << running.second;
  EXPECT_EQ(running.second.value("url", ""), "https://" + host) << running.second;
  approve(third);

  const json status = n.wait_end("tunnel1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
  EXPECT_TRUE(tunnel_children().empty()) << "the approved stop ended the tunnel program";
  EXPECT_EQ(n.send("GET", "/api/tunnel/status").second.value("running", true), false);
  // The panel shows the two starts in order: the route's refusal without a password (its text
  // masked there, as it names a password), then the opened tunnel's address; then the stop.
  std::vector<json> starts, stops;
  for (const json& e : of_type(events, "tool_result")) {
    if (e.value("tool", "") == "cloudflare_tunnel_start") starts.push_back(e.value("result", json()));
    if (e.value("tool", "") == "cloudflare_tunnel_stop") stops.push_back(e.value("result", json()));
  }
  const auto results = json(of_type(events, "tool_result")).dump(1);
  ASSERT_EQ(starts.size(), 2u) << results;
  EXPECT_EQ(starts[0].value("ok", true), false) << results;
  EXPECT_EQ(starts[1].value("ok", false), true) << results;
  EXPECT_EQ(starts[1].value("url", ""), "https://" + host) << results;
  ASSERT_EQ(stops.size(), 1u) << results;
  EXPECT_EQ(stops[0].value("message", ""), "Tunnel stopped") << results;
  EXPECT_EQ(of_type(events, "op_approval_request").size(), 3u) << json(events).dump(1);
}

// A spelled-out call is run as written by the owner's shortcut, through the same frame: an edit
// of an existing file is told to the panel with its diff, a blank path is refused before any file
// is touched.
TEST(OperatorCallFrame, ASpelledOutCallTellsThePanelWhatItChanged) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path project = n.work.path() / "notes";
  const fs::path note = project / "n.txt";
  write(note, "first\nsecond\n");
  const auto spelled = [](const json& args) {
    return "Make exactly this tool call: <tool_call>" + json{{"name", "write_file"}, {"args", args}}.dump() +
           "</tool_call>";
  };

  const auto started =
      n.start("call1", spelled({{"path", note.string()}, {"content", "first\nchanged\n"}}), project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("call1");
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();
  EXPECT_EQ(read_file_bytes(note), "first\nchanged\n");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::vector<json> told = file_events(events, note);
  ASSERT_EQ(told.size(), 1u) << json(events).dump(1);
  EXPECT_EQ(told[0].value("tool", ""), "edit_file");
  const std::string diff = told[0]["diff"];
  EXPECT_NE(diff.find("- second"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+ changed"), std::string::npos) << diff;
  EXPECT_TRUE(model.completions().empty()) << "the spelled-out call needs no model turn";

  const auto blank = n.start("call2", spelled({{"path", "   "}, {"content", "x"}}), project);
  ASSERT_EQ(blank.first, 200) << blank.second;
  const json refused = n.wait_end("call2");
  EXPECT_NE(refused.dump().find("[write_file] ERROR: write_file requires a path"), std::string::npos)
      << refused;
  EXPECT_EQ(read_file_bytes(note), "first\nchanged\n");
}

}  // namespace
}  // namespace sivo::e2e
