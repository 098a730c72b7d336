// The read shortcut: which requests it takes and the file it reads for them, the whole-file read
// as UTF-8 text with its reply and events, and the finished shortcut told to the panel.
#include "operator/entry/read_shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/run/run_events.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ReadShortcut, TakesOnlyAnExactReadOfANamedFile) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"Show me exactly what is in ~/a.txt", "/home/p/a.txt"},
      {"cat /tmp/x.txt verbatim", "/tmp/x.txt"},
      {"Please READ /tmp/x.txt and give me the contents only", "/tmp/x.txt"},
      {"view /etc/hostname, output only.", "/etc/hostname"},
      // A plain substring test: "bread " holds "read ".
      {"give me exactly /tmp/x.txt, the bread recipe", "/tmp/x.txt"},
      // No exact-reply word.
      {"cat /tmp/x.txt", std::nullopt},
      {"show me what is in ~/a.txt", std::nullopt},
      // A write or an edit.
      {"Show me exactly what is in ~/a.txt, then edit it", std::nullopt},
      {"Show exactly ~/a.txt and save a copy", std::nullopt},
      {"show exactly /tmp/a.txt and append a line", std::nullopt},
      {"show exactly /tmp/a.txt then modify it", std::nullopt},
      {"write exactly hello into /tmp/a.txt and show it", std::nullopt},
      // Self-improvement work.
      {"Self-improvement: show exactly /tmp/a.txt", std::nullopt},
      // No read verb, no path, or a web address.
      {"exactly what is /tmp/x.txt", std::nullopt},
      {"show me exactly the weather", std::nullopt},
      {"show exactly https://example.com/a.txt", std::nullopt},
  };
  testing::expect_rows(cases, [&](const char* request) { return read_shortcut_path(request, "/home/p"); });
  // The run's bare request decides: the operator heading and the chat context around it, which
  // the run cut where it started, do not.
  const std::shared_ptr<RunContext> run =
      make_run_context(1, "## Operator request\nshow exactly /tmp/a.txt\n\n[Recent chat context]\n"
                          "save /tmp/b.txt");
  EXPECT_EQ(read_shortcut_path(run->bare_request, "/home/p"), "/tmp/a.txt");
  // With no home folder known, "." stands in for it.
  EXPECT_EQ(read_shortcut_path("show exactly ~/a.txt", ""), "./a.txt");
}

TEST(ReadShortcut, ExactReplyWords) {
  const std::pair<const char*, bool> cases[] = {
      {"print it Verbatim", true},
      {"Nothing else please", true},
      {"contents only", true},
      {"the output only", true},
      {"EXACT", true},
      {"show the file", false},
      {"## Operator request\nshow it", false},
  };
  for (const auto& [request, wanted] : cases)
    EXPECT_EQ(request_wants_exact_reply(request), wanted) << request;
}

struct ReadFixture {
  sivo::testing::TempDir dir;
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST(ReadShortcut, AFileIsTheReplyWithoutItsTrailingLineBreaks) {
  ReadFixture f;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reply;
  };
  const Case cases[] = {
      {"hello.txt", "hello\n", "hello"},
      {"crlf.txt", "a\r\nb\r\n\r\n", "a\r\nb"},
      {"inner.txt", "\nline\n  \n", "\nline\n  "},
      {"breaks.txt", "\n\r\n\n", ""},
      {"empty.txt", "", ""},
      {"utf8.txt",
       "gr\xC3\xBC\xC3\x9F"
       "e\n",
       "gr\xC3\xBC\xC3\x9F"
       "e"},
  };
  for (const auto& c : cases) {
    const fs::path p = f.write(c.name, c.bytes);
    const ReadShortcutReply reply = read_shortcut_reply(p.string(), read_whole_text_file(p));
    EXPECT_EQ(reply.result.status, "done") << c.name;
    EXPECT_EQ(reply.result.summary, c.reply) << c.name;
    EXPECT_TRUE(reply.result.files_changed.empty());
    EXPECT_EQ(reply.result.iterations, 1u);
    EXPECT_FALSE(reply.result.verdict.has_value());
    // The byte count is of the text as read, before its line breaks are taken off.
    EXPECT_EQ(
        reply.tool_result,
        (json{{"type", "tool_result"},
              {"tool", "read_file"},
              {"result",
               {{"output", "Read " + std::to_string(c.bytes.size()) + " bytes from " + p.string() + "."}}}}))
        << c.name;
  }
}

TEST(ReadShortcut, AFileThatCannotBeReadAsTextIsAnErrorReply) {
  ReadFixture f;
  const fs::path missing = f.dir.path() / "missing.txt";
  const fs::path binary = f.write("binary.bin", std::string("ok\xFF\xFEzz\n", 7));
  const fs::path folder = f.dir.path() / "folder";
  fs::create_directories(folder);
  const fs::path locked = f.write("locked.txt", "secret\n");
  ::chmod(locked.c_str(), 0);
  struct Case {
    fs::path path;
    std::string error;
  };
  // A file past the file tools' limit is refused before it is read (a sparse file: no disk used).
  const fs::path huge = f.write("huge.txt", "");
  fs::resize_file(huge, 10485761);
  std::vector<Case> cases = {
      {huge, "File too large: 10485761 bytes (max 10485760)"},
      {missing, "No such file or directory"},
      {binary, "the file is not valid UTF-8 text"},
      {folder, "Is a directory"},
  };
  // A process that may read anything (root) reads the locked file; the case holds only where the
  // permission is enforced.
  if (::geteuid() != 0) cases.push_back({locked, "Permission denied"});
  for (const auto& c : cases) {
    const WholeTextRead read = read_whole_text_file(c.path);
    EXPECT_FALSE(read.text.has_value()) << c.path;
    const ReadShortcutReply reply = read_shortcut_reply(c.path.string(), read);
    const std::string message = "Error reading " + c.path.string() + ": " + c.error;
    EXPECT_EQ(reply.result.status, "error") << c.path;
    EXPECT_EQ(reply.result.summary, message);
    EXPECT_EQ(reply.result.iterations, 1u);
    EXPECT_EQ(reply.tool_result,
              (json{{"type", "tool_result"}, {"tool", "read_file"}, {"result", {{"error", message}}}}));
  }
}

TEST(ReadShortcut, TheFinishedShortcutIsToldToThePanel) {
  const std::vector<json> todo = {make_todo_item("Read the request", "in_progress"),
                                  make_todo_item("Verify the result", "pending")};
  struct Case {
    const char* status;
    std::vector<std::string> item_statuses;
    size_t completed;
  };
  const Case cases[] = {
      {"done", {"completed", "completed"}, 2},
      {"error", {"in_progress", "pending"}, 0},
  };
  for (const auto& c : cases) {
    RunEventSender sender;
    OperatorResult result;
    result.summary = "hello";
    result.status = c.status;
    finish_shortcut_route(&sender, todo, result, "the note");
    const std::vector<json> events = sender.drain();
    ASSERT_GE(events.size(), 3u) << c.status;
    EXPECT_EQ(events.front(), (json{{"type", "op_thinking"},
                                    {"label", "the note"},
                                    {"summary", "hello"},
                                    {"files_changed", json::array()},
                                    {"status", c.status}}));
    const json* plan = nullptr;
    for (const auto& e : events)
      if (e.value("type", "") == "op_run_plan") plan = &e;
    ASSERT_NE(plan, nullptr) << c.status;
    std::vector<std::string> shown;
    for (const auto& item : (*plan)["items"]) shown.push_back(item.value("status", ""));
    EXPECT_EQ(shown, c.item_statuses) << *plan;
    EXPECT_EQ(events.back(), (json{{"type", "op_step_progress"},
                                   {"completed_step", c.completed},
                                   {"total_steps", 2},
                                   {"label", "the note"},
                                   {"detail", "hello"},
                                   {"files_changed", json::array()},
                                   {"status", c.status}}));
  }
}

}  // namespace
}  // namespace sivo::operator_
