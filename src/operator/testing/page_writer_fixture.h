// A page writer's ports as the writer tests script them: the exit gate over a render check that
// records the pages it was shown and, like the browser's, refuses a page that renders blank (here
// one whose text holds "BLANKPAGE") and cannot judge one when the browser does not start (one that
// holds "NOBROWSER"); the undo snapshot the node saves or, with `snapshot_refused`, refuses; and
// the run's panel with the file changes it was shown so far.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/builder/website_writer.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::testing {

struct PageWriterFixture {
  sivo::testing::TempDir dir;
  std::vector<std::filesystem::path> rendered;
  RunEventSender panel;
  std::vector<nlohmann::json> shown;
  std::vector<std::vector<std::string>> snapshots;
  bool snapshot_refused = false;
  ScriptedWebRepairPorts gate;
  builder::WebsiteWriterPorts ports{.gate = gate};

  PageWriterFixture() {
    gate.script.render = [this](std::filesystem::path page, bool,
                                bool) -> boost::asio::awaitable<builder::CheckResult> {
      rendered.push_back(page);
      const std::string text = read_whole_file(page).value_or("");
      if (text.find("NOBROWSER") != std::string::npos)
        co_return builder::CheckResult::unjudged("chromium could not launch");
      if (text.find("BLANKPAGE") != std::string::npos)
        co_return builder::CheckResult::fail("page rendered blank: no visible content");
      co_return builder::CheckResult::pass();
    };
    gate.script.take_undo_snapshot =
        [this](std::vector<std::string> paths) -> boost::asio::awaitable<std::optional<std::string>> {
      snapshots.push_back(paths);
      co_return snapshot_refused ? std::optional<std::string>("Undo snapshot warning: the node refused")
                                 : std::optional<std::string>("Undo snapshot saved for 1 file(s), depth=1");
    };
    ports.events = &panel;
  }
  PageWriterFixture(const PageWriterFixture&) = delete;
  PageWriterFixture& operator=(const PageWriterFixture&) = delete;

  // The file changes the panel was shown, every one since the fixture began.
  const std::vector<nlohmann::json>& changes() {
    for (nlohmann::json& event : panel.drain())
      if (event.value("type", "") == "tool_result") shown.push_back(std::move(event));
    return shown;
  }
};

}  // namespace sivo::operator_::testing
