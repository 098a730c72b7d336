// The tool executor of the model-directed build loop: one model tool call in, one text for the
// model out ("OK:", "ERROR:", "NOTE:", "PASS:", "FAIL:", "BINARY:", "NOT_WRITTEN_YET:",
// "NOT_CREATED_YET:"). Paths stay inside the entry page's folder. Every write and edit is checked
// here (size cap, a page that is complete and whose inline scripts parse, JSON and SVG files that
// are what they say) and then written through the operator's one tool executor, so it passes its
// screens, its undo snapshot and its code checks; the write is confirmed on disk, announced with a
// file change event and kept in the build's written files. run_and_verify judges the entry page on
// disk with the node's browser checks (render, gameplay, behaviour), which share the node's limit
// on browser launches. generate_image and generate_video go to the executor's placement, which
// puts the asset beside the page and tells the model its relative path; every other tool goes to
// the operator's executor by name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/artifact_build.h"
#include "operator/kernel/kernel_ports.h"
#include "operator/kernel/transcript.h"

namespace sivo::operator_::builder {

// The largest file the loop writes, reads or makes by an edit, in bytes.
inline constexpr size_t kBuildLoopFileCap = 220000;

struct BuildToolContext {
  std::shared_ptr<RunContext> run;
  std::string request;
  std::filesystem::path entry;                  // the entry page; its folder is the artifact folder
  std::vector<std::string>* written = nullptr;  // the build's written files, in order, once each
  kernel::KernelTools* tools = nullptr;         // the operator's one tool executor
  SharedBrowserChecks checks;
  bool strict_render_check = false;
  bool game_behaviour_check = false;
};

boost::asio::awaitable<std::string> execute_build_loop_tool(const BuildToolContext& ctx,
                                                            const kernel::ReplyToolCall& call);

// The page judged in the browser: "PASS: <verdict>" or "FAIL: run_and_verify criterion failed: ...".
boost::asio::awaitable<std::string> run_and_verify(const BuildToolContext& ctx);

// The numbered view read_file gives of a text: lines `first`..`last` (1-based, clamped; 0 for
// `last` means to the end), each as its number right-aligned in 4 columns, ": " and the line.
// When the view would pass `limit` bytes it stops at the last whole line that fits and says which
// lines were shown and how to ask for the rest.
std::string numbered_lines_view(std::string_view text, uint64_t first, uint64_t last, size_t limit);

// The first clause of a verifier failure: before " ; ", before "; profile(", trailing ";" dropped.
std::string first_failure_clause(std::string_view failure);

// The page's local references (src, href, CSS url) whose files do not exist beside it, as written.
std::vector<std::string> missing_local_references(std::string_view page,
                                                  const std::filesystem::path& page_path);

}  // namespace sivo::operator_::builder
