// The readers of a run's requested output files (the kernel's, its gates', the code task's
// completion contract and the static page shortcut) all take the run's read of its request: a task
// it reads as changing no files asks for none, whatever its text names, and each reader behaves as
// for a request that names no file; a read that says yes, or says nothing, leaves the text to decide.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/testing/temp_dir.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/shortcut_routes.h"
#include "operator/kernel/after_reply.h"
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/kernel/cross_system.h"
#include "operator/run/dispatch.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/run_gates/target_artifact_check.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(RequestedOutputs, EveryReaderNamesNoFileForATaskReadAsChangingNone) {
  sivo::testing::TempDir dir;
  const std::string home = dir.path().string();
  const fs::path note = dir.path() / "notes" / "note.txt";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "checked: all fine\nMARK-7\n";
  // Both status tools called and answered, and nothing written after them.
  json asked_status = json::array();
  for (const char* tool : {"read_email_inbox", "calendar_get"}) {
    const std::string id = std::string("u_") + tool;
    asked_status.push_back(
        {{"role", "assistant"},
         {"content",
          json::array({{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", json::object()}}})}});
    asked_status.push_back(
        {{"role", "user"},
         {"content",
          json::array(
              {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "r"}, {"is_error", false}}})}});
  }

  struct Reader {
    const char* name;
    // True when the reader acted on a requested file of the request.
    std::function<bool(const RequestRead&)> names_a_file;
  };
  const Reader readers[] = {
      {"the run's output names",
       [](const RequestRead& read) {
         return !requested_output_names("write hello.py and utils.py", read).empty();
       }},
      {"the receipt floor: the one requested note, written with its marker, finishes the run",
       [&](const RequestRead& read) {
         return receipt_floor_note("Leave a private local note at ~/notes/note.txt with marker MARK-7",
                                   {note.string()}, home, read)
             .has_value();
       }},
      {"the receipt gate: a requested receipt not yet written after the status calls is refused",
       [&](const RequestRead& read) {
         return receipt_not_backed("Check my inbox and my calendar, then save a receipt named status.md",
                                   asked_status, home, read)
             .has_value();
       }},
      {"the completion claim: a requested file that does not exist refuses it",
       [&](const RequestRead& read) {
         kernel_loop::KernelState s;
         s.in.run = make_run_context(1, "write hello.py");
         s.in.run->set_request_read(read);
         s.model_goal = "write hello.py";
         s.target_folder = dir.path();
         return kernel_loop::requested_outputs_missing(s).has_value();
       }},
      {"the backend failure: named deliverables still missing are pointed out",
       [&](const RequestRead& read) {
         return run_gates::backend_failure_message("crashed", 2, "write server.js and app.js", dir.path(), read)
                    .find("YIELD: these named deliverables do not exist AT ALL yet: server.js, app.js") !=
                std::string::npos;
       }},
      {"the code task's completion contract: a requested file never written makes a done run incomplete",
       [&](const RequestRead& read) {
         PipelineState st{.summary = "done", .final_status = "done"};
         return !apply_completion_contract("write report.txt", dir.path(), st, read).empty();
       }},
      {"the static page shortcut: the one named page is written from a template",
       [](RequestRead read) {
         read.how_much = "small";
         return pick_shortcut_route("Create a landing page for a bakery at /tmp/bakery.html", read)
             .has_value();
       }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    RequestRead read;
    EXPECT_TRUE(reader.names_a_file(read)) << "a read that says nothing";
    read.changes_files = Tristate::yes;
    EXPECT_TRUE(reader.names_a_file(read));
    read.changes_files = Tristate::no;
    EXPECT_FALSE(reader.names_a_file(read));
  }
}

}  // namespace
}  // namespace sivo::operator_::kernel
