// Requests that spell out their answer, through the built binary with no model turn: exact file
// contents written and read back, one exact shell command run (and a dangerous one refused unrun),
// the largest files of a folder in order, and a one-page research PDF that passes the PDF format
// check, or the converter's own error when it is missing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "artifacts/artifact_file.h"
#include "artifacts/artifact_fixtures.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json> stored_events(const fs::path& data) {
  std::vector<json> out;
  for (const auto& row :
       read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id"))
    out.push_back(json::parse(row, nullptr, false));
  return out;
}

bool ran_bash_with(const std::vector<json>& events, const std::string& command) {
  return std::ranges::any_of(events, [&](const json& e) {
    return e.is_object() && e.value("type", "") == "tool_call" && e.value("tool", "") == "bash" &&
           e.contains("args") && e["args"].value("command", "") == command;
  });
}

// A node whose operator lane answers only the request's read: any other model turn would show in
// the lane's completions.
struct ShortcutNode {
  TempDir work;
  fs::path data = work.path() / "data";
  Lane lane{kModel,
            {},
            json{{"makes", "file"},
                 {"interactive", false},
                 {"changes_files", true},
                 {"needs_tools", true},
                 {"how_much", "small"},
                 {"answerable_from_the_message_alone", false}}};
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  explicit ShortcutNode(const std::map<std::string, std::string>& extra = {}) {
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    for (const auto& [k, v] : extra) env[k] = v;
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  // The finished status of one task.
  json run(const std::string& task, const std::string& session) const {
    const OperatorNode n{port};
    const auto queued = n.call("POST", "/api/operator", owner,
                               json{{"task", task}, {"model", kModel}, {"session_id", session}}.dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    const auto [ended, status] = n.wait_job_end(queued.second, owner, 120s);
    EXPECT_TRUE(ended) << status << node->output();
    return status;
  }
};

std::string summary_of(const json& status) {
  return status.contains("result") && status["result"].is_object() ? status["result"].value("summary", "")
                                                                   : "";
}

TEST(OperatorShortcuts, ExactFilesShellCommandsAndLargestFilesNeedNoModelTurn) {
  ShortcutNode n;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path out = n.work.path() / "out";

  const json wrote = n.run("Write exactly this content to " + (out / "a.txt").string() + ": Hello", "files");
  EXPECT_EQ(wrote.value("status", ""), "done") << wrote << n.node->output();
  EXPECT_EQ(file_text(out / "a.txt"), "Hello");

  // A command that only prints changes no file, as a real read of it says: a "done" run whose read
  // says it changes files must have written one.
  n.lane.set_decision_value("changes_files", false);
  const json echoed = n.run("run this exact shell command: echo hi", "echo");
  EXPECT_EQ(echoed.value("status", ""), "done") << echoed << n.node->output();
  const std::string answer = summary_of(echoed);
  const std::string lead = "Ran exact shell command:\necho hi\n\n";
  ASSERT_TRUE(answer.starts_with(lead)) << answer;
  EXPECT_NE(answer.substr(lead.size()).find("hi"), std::string::npos) << answer;
  // Prompt signs are not part of the command, and a marker left with nothing after it gives way to
  // the marker that has one.
  const json later =
      n.run("run the exact shell command: $$ echo second\nand then run this exact shell command:\n\n",
            "echo-later");
  EXPECT_EQ(later.value("status", ""), "done") << later << n.node->output();
  EXPECT_TRUE(summary_of(later).starts_with("Ran exact shell command:\necho second\n\n")) << later;

  // The screen refuses the command: nothing is run, the run ends with the refusal.
  const json refused = n.run("run this exact shell command: rm -rf /", "rm");
  EXPECT_EQ(refused.value("status", ""), "error") << refused;
  EXPECT_NE(summary_of(refused).find("BLOCKED"), std::string::npos) << refused;
  EXPECT_TRUE(fs::exists("/usr/bin"));
  const std::vector<json> events = stored_events(n.data);
  EXPECT_TRUE(ran_bash_with(events, "echo hi"));
  EXPECT_FALSE(ran_bash_with(events, "rm -rf /")) << "a refused command is never handed to the shell";

  const fs::path big = n.work.path() / "big";
  fs::create_directories(big / "sub");
  const std::pair<const char*, size_t> files[] = {
      {"small.bin", 10}, {"huge.bin", 5000}, {"mid_b.bin", 300}, {"mid_a.bin", 300}};
  for (const auto& [name, size] : files) std::ofstream(big / name) << std::string(size, 'x');
  std::ofstream(big / "sub" / "inside.bin") << std::string(90000, 'x');
  const json largest = n.run("Show me the 3 largest files in " + big.string() + " by size", "big");
  EXPECT_EQ(largest.value("status", ""), "done") << largest;
  EXPECT_EQ(summary_of(largest),
            "Yep - here are the 3 biggest direct files in " + big.string() +
                ":\n1. huge.bin - 5000 bytes\n2. mid_a.bin - 300 bytes\n3. mid_b.bin - 300 bytes");
  EXPECT_TRUE(n.lane.completions().empty()) << "no model turn: every route answers alone";
}

// A command asked for files of a format in the plural ("the zip files it makes") is judged by the
// files it wrote: none is the export's error, not "done"; an archive it wrote under a relative name
// lies in the folder it ran in and is found and checked there, so a real one is "done" and a file
// that only carries the name fails the format check.
TEST(OperatorShortcuts, AnExactCommandsZipFilesAreFoundWhereItWroteThemAndChecked) {
  ShortcutNode n;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // A real archive, spelled out byte by byte for printf: the command's sandbox sees only its folder.
  std::string archive_bytes;
  for (unsigned char b : artifacts::fixtures::zip({"list.txt"})) archive_bytes += fmt::format("\\{:03o}", b);
  struct Case {
    const char* name;
    std::string command;
    std::string status;
    std::string says;  // in the summary
  };
  const std::vector<Case> cases = {
      {"writes none", "echo packed > list.txt", "error",
       "no verified output artifact was created for extension(s): zip"},
      {"an archive under a relative name", "printf '" + archive_bytes + "' > a.zip", "done", "Ran exact shell command:"},
      {"text under an archive's name", "echo packed > b.zip", "error",
       "Could not complete the requested export: output artifact validation failed."},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json ended = n.run("run this exact shell command: " + c.command + "\nand keep the zip files it makes",
                             "zip-" + std::to_string(i++));
    EXPECT_EQ(ended.value("status", ""), c.status) << ended << n.node->output();
    const std::string summary = summary_of(ended);
    EXPECT_NE(summary.find(c.says), std::string::npos) << ended;
    if (c.status == "done") {
      EXPECT_EQ(summary.find("Could not complete"), std::string::npos) << ended;
      const json files = ended["result"].value("files_changed", json::array());
      const auto zip = std::ranges::find_if(files, [](const json& f) {
        return f.is_string() && f.get<std::string>().ends_with("/a.zip");
      });
      ASSERT_NE(zip, files.end()) << ended;
      EXPECT_EQ(artifacts::validate_artifact_file(zip->get<std::string>(), {"zip"}), std::nullopt);
    }
  }
}

TEST(OperatorShortcuts, AResearchPdfIsAValidPdfAndAMissingConverterIsItsError) {
  ASSERT_TRUE(fs::exists("/usr/bin/wkhtmltopdf")) << "wkhtmltopdf is missing - run scripts/setup";
  const std::string request =
      "Research http status code 418, then create a one-page PDF at {} with one sentence "
      "explaining 418.";
  auto asking = [&](const fs::path& pdf) {
    std::string task = request;
    task.replace(task.find("{}"), 2, pdf.string());
    return task;
  };
  {
    ShortcutNode n;
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path pdf = n.work.path() / "docs" / "t.pdf";
    const json made = n.run(asking(pdf), "pdf");
    EXPECT_EQ(made.value("status", ""), "done") << made << n.node->output();
    EXPECT_EQ(summary_of(made), "Created PDF at " + pdf.string());
    EXPECT_EQ(artifacts::validate_artifact_file(pdf, {"pdf"}), std::nullopt);
    EXPECT_TRUE(file_text(pdf).starts_with("%PDF-"));
    EXPECT_TRUE(n.lane.completions().empty());
  }
  // A converter that is not there (named by the settings, or no PATH holds one), one that hangs
  // past the time limit (its whole group is stopped), and one that exits 0 with a file that is no
  // PDF: each run ends with the converter's error, never "done".
  TempDir tools;
  const fs::path hangs = tools.path() / "hangs.sh";
  std::ofstream(hangs) << "#!/bin/sh\nsleep 30 &\nsleep 30\n";
  const fs::path junk = tools.path() / "junk.sh";
  std::ofstream(junk) << "#!/bin/sh\necho 'not a pdf' > \"$3\"\n";
  for (const fs::path& script : {hangs, junk})
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::map<std::string, std::string> env;
    std::string summary_start;
  };
  const Case cases[] = {
      {{{"SIVO_PDF_CONVERTER", "/nonexistent/bin/wkhtmltopdf"}}, "wkhtmltopdf failed to start: "},
      {{{"PATH", "/nonexistent/bin"}}, "wkhtmltopdf failed to start: "},
      {{{"SIVO_PDF_CONVERTER", hangs.string()}, {"SIVO_PDF_TIME_LIMIT_SECS", "1"}},
       "wkhtmltopdf did not finish within 1 s and was stopped"},
      {{{"SIVO_PDF_CONVERTER", junk.string()}}, "wkhtmltopdf completed but the PDF is not valid: "},
  };
  for (const Case& c : cases) {
    ShortcutNode n(c.env);
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path pdf = n.work.path() / "t.pdf";
    const json failed = n.run(asking(pdf), "nopdf");
    EXPECT_EQ(failed.value("status", ""), "error") << failed;
    EXPECT_TRUE(summary_of(failed).starts_with(c.summary_start)) << failed;
  }
}

// The Rust edit ships only when the crate then passes cargo check in the sandbox; a crate that
// does not compile gets its file back as it was. One spelled-out tool call runs through the tool
// door and its written file is the run's change.
TEST(OperatorShortcuts, ARustEditShipsOnlyCompiledAndASpelledOutToolCallRunsOnce) {
  ShortcutNode n;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const auto crate = [&](const std::string& name, const std::string& lib) {
    const fs::path root = n.work.path() / name;
    fs::create_directories(root / "src");
    std::ofstream(root / "Cargo.toml")
        << "[package]\nname = \"" << name << "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
    std::ofstream(root / "src" / "lib.rs") << lib;
    return root / "src" / "lib.rs";
  };
  const auto asking = [](const fs::path& lib) {
    return "In " + lib.string() +
           " add a private function, written in backquotes as `fn greeting() -> String;` "
           "that returns \"hello\", with a #[test] that checks it contains \"ell\"";
  };
  const fs::path good = crate("good", "pub fn one() -> u32 {\n    1\n}\n");
  const json compiled = n.run(asking(good), "rust");
  EXPECT_EQ(compiled.value("status", ""), "done") << compiled << n.node->output();
  EXPECT_NE(summary_of(compiled).find("cargo check passed"), std::string::npos) << compiled;
  const std::string edited = file_text(good);
  EXPECT_NE(edited.find("fn greeting() -> String {\n    \"hello\".to_string()\n}"), std::string::npos)
      << edited;
  EXPECT_NE(edited.find("assert!(greeting().contains(\"ell\"));"), std::string::npos) << edited;

  const std::string broken_text = "pub fn one() -> u32 {\n    1 +\n}\n";
  const fs::path broken = crate("broken", broken_text);
  const json refused = n.run(asking(broken), "rust2");
  EXPECT_EQ(refused.value("status", ""), "error") << refused;
  EXPECT_NE(summary_of(refused).find("cargo check did not pass, so the change was reverted"),
            std::string::npos)
      << refused;
  EXPECT_EQ(file_text(broken), broken_text);

  const fs::path note = n.work.path() / "notes" / "n.txt";
  fs::create_directories(note.parent_path());
  const json called =
      n.run("Make exactly this tool call: <tool_call>{\"name\":\"write_file\",\"args\":{\"path\":\"" +
                note.string() + "\",\"content\":\"y\",\"_i\":\"save the note\"}}</tool_call>",
            "call");
  EXPECT_EQ(called.value("status", ""), "done") << called << n.node->output();
  EXPECT_EQ(file_text(note), "y");
  const std::vector<json> events = stored_events(n.data);
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.is_object() && e.value("type", "") == "op_thinking" &&
           e.value("label", "") == "write_file: save the note";
  }));
  EXPECT_TRUE(n.lane.completions().empty());
}

}  // namespace
}  // namespace sivo::e2e
