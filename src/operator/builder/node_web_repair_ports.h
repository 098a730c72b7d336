// The node's ports of the page repairs on a run: the browser checks the node installed, the run's
// model call and panel, and, for the page build loop, the walk, the vision judge and the undo
// snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "operator/builder/artifact_build.h"
#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

// What a build offers its repairs beyond the render, gameplay and behaviour checks.
struct PageRepairOffer {
  // The page build loop's own checks: the walk of the page, the vision model's review and
  // comparison of screenshots and the richness measure. (The visual quality judge is every gate's,
  // when its setting is on.)
  bool page_loop_checks = false;
  // The node's undo snapshot before a page is replaced, sent to the node's own port; 0: none.
  uint16_t undo_server_port = 0;
  // The run's written files record a page the build writes whole.
  bool record_written_files = false;
};

// A page build's ports on a run: the render check (with `request_text` for its request gate), the
// gameplay and behaviour verifiers when the node has them, all ending on the run's cancel; the
// run's model call, its panel and the node's settings; and what `offer` adds. The clock and the
// undo snapshot are those of the node the services table reaches.
std::unique_ptr<WebRepairPorts> run_page_ports(const std::shared_ptr<OperatorServices>& services,
                                               const SharedBrowserChecks& checks,
                                               const std::shared_ptr<RunContext>& run,
                                               std::string request_text, PageRepairOffer offer = {});

}  // namespace sivo::operator_::builder
