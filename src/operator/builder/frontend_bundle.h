// The small frontend bundle: a static site asked for as separate files (a page, a stylesheet, a
// script) made without a model. The landing-page starter is rendered for the request, its inline
// stylesheet moves into the requested CSS file and the page links it, and a small reveal-on-scroll
// script becomes the requested JavaScript file, loaded deferred, with the page's six sections marked
// for it; with a stylesheet the page opens with a skip link to its main content. It is the last resort of a small web-page request whose model work left the files missing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/website_writer.h"

namespace sivo::operator_::builder {

// The reveal stylesheet appended to the bundle's CSS file, and the reveal script that is its
// JavaScript file.
std::string_view reveal_stylesheet();
std::string_view reveal_script();

using BundleFile = PageFile;

// What the bundle writes, in order (page, stylesheet, script), or why it cannot. The first path of
// each kind counts ("html"/"htm", "css", "js"/"mjs"/"cjs" by lower-cased extension); the others
// are ignored. The page links the stylesheet and script by their paths from its own folder.
struct BundlePlan {
  std::optional<std::string> failure;
  std::vector<BundleFile> files;
};
BundlePlan plan_small_frontend_bundle(std::string_view request, const std::vector<std::filesystem::path>& paths);

// Plans and writes the bundle at `paths` (missing folders first), adds each written path to
// `written` once and runs the exit gate on the page with `gate_request` (its path and goal filled
// here). Files already there are replaced only once their undo snapshot is saved; the panel is
// shown each write as a file change. A gate failure is the bundle's failure with the gate's text;
// the files stay on disk and in `written`.
boost::asio::awaitable<WebsiteWriteOutcome> write_small_frontend_bundle(WebsiteWriterPorts& ports,
                                                                        std::string request,
                                                                        std::vector<std::filesystem::path> paths,
                                                                        std::vector<std::string>& written,
                                                                        ExitGateRequest gate_request);

// The node's bundle writer: the exit gate over the browser checks given here, the run's model call
// (for the gate's repairs) and its panel; a bundle the gate passed is kept in the node's run records.
boost::asio::awaitable<WebsiteOutcome> write_node_frontend_bundle(std::shared_ptr<OperatorServices> services,
                                                                  SharedBrowserChecks checks,
                                                                  FrontendBundleRequest request);

}  // namespace sivo::operator_::builder
