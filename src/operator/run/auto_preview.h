// The preview of pages a run wrote: each distinct page among the written files is published as a
// copy in the uploads folder (its "live" address under /api/uploads/, which the node serves in a
// sandbox of its own origin), photographed in headless Chromium at three device sizes, and
// announced with one `op_preview` event. Nothing here fails the run: a failure leaves a log line,
// a null address or a viewport out. Published copies and their screenshots are pruned to the
// newest few, so the uploads folder does not fill with every build's pages.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"

namespace sivo::operator_ {

class RunEventSender;

struct Viewport {
  const char* name;
  int width;
  int height;
};
inline constexpr Viewport kPreviewViewports[] = {
    {"mobile", 390, 844}, {"tablet", 768, 1024}, {"desktop", 1440, 900}};

// Published copies kept in the uploads folder (the newest); screenshots kept beside them.
inline constexpr size_t kPreviewPagesKept = 32;
inline constexpr size_t kPreviewShotsKept = 96;

// Told each page a preview publishes, so the run's record of the page is refreshed.
class PublishedPages {
 public:
  virtual ~PublishedPages() = default;
  virtual void published(const std::filesystem::path& page) = 0;
};

struct PreviewSettings {
  std::filesystem::path browser;      // the Chromium to photograph with
  bool no_sandbox = false;            // Chromium refuses its sandbox as root
  std::filesystem::path preview_dir;  // screenshots and staging folders
  std::filesystem::path uploads_dir;  // served under /api/uploads/
  std::chrono::seconds shot_limit{45};
  // The run's flag: a cancel ends the browser of the screenshot being taken, and no other starts.
  std::shared_ptr<CancelToken> cancel;
  // The run's record of the pages it produced, refreshed as each is published; none: no record.
  PublishedPages* published = nullptr;
};

// SIVO_CHROMIUM_PATH when set, else the first browser found, else "chromium-browser"; the preview
// folder inside the node's private temporary folder; the node's uploads folder.
PreviewSettings preview_settings(const Env& env, const std::filesystem::path& data_dir);

// "file://" and the path with "\" as "/" and "%", " ", "#", "?" escaped.
std::string file_url(const std::filesystem::path& path);
// A web address as it is; otherwise the existing page's canonical path and its file address.
std::optional<std::pair<std::string, std::string>> resolve_preview_target(std::string_view path);
// Writes the page's copy as op_preview_<stem>_<12 digest digits>.<ext> into the uploads folder and
// prunes the older copies; its /api/uploads/ address, or none for an unreadable or empty page.
// `published` (when given) is told the page first, so the run's record of it is refreshed.
std::optional<std::string> publish_preview_copy(const std::filesystem::path& page,
                                                const std::filesystem::path& uploads,
                                                PublishedPages* published = nullptr);
// One screenshot record per viewport: {viewport, width, height, path, filename} or {viewport, error}.
std::vector<nlohmann::json> screenshot_viewports(const PreviewSettings& settings, const std::string& address);

// The distinct pages among the written files (".html" or ".htm", case-sensitive), in order.
std::vector<std::string> preview_page_paths(const std::vector<std::string>& written);

// The link to a run's page for its closing event: the first of the files whose name ends in
// ".html" or ".htm" in any letter case, published as a preview copy (blocking); none without such
// a page, or when it is gone or empty.
std::optional<std::string> run_end_preview_url(const std::filesystem::path& uploads,
                                               const std::vector<std::string>& files);

// Previews every distinct page (".html" or ".htm") among the written files (blocking).
void auto_preview_artifact(const PreviewSettings& settings, const std::vector<std::string>& written,
                           RunEventSender* events);

}  // namespace sivo::operator_
