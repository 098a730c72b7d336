// The routing questions that read the run's request read as well as its text: does the request
// make an artifact, must the run drive the desktop, is it a web page task, a whole-project build,
// a visual deliverable, does it need tools at all.
#pragma once

#include <optional>
#include <string_view>

#include "operator/run/run_context.h"

namespace sivo::operator_ {

bool request_makes_artifact(const RequestRead& read);
// A source file named: never. Otherwise the run's own desktop verdict when it has one, else the
// read (drive_this_computer); with neither, no (and a line says the universal loop decides).
bool desktop_route_decision(std::string_view request, const RequestRead& read,
                            std::optional<bool> desktop_verdict = std::nullopt);
// Not answerable without files, and the request names an .html file or the read makes a web page.
bool is_web_page_task(std::string_view request, const RequestRead& read);
// The read says a whole project of something to make, and no milestone or slice limits it.
bool request_is_whole_project_build(std::string_view request, const RequestRead& read);
// A deliverable that is a game, an image, a video or a 3D model (a web page is not).
bool request_makes_visual_deliverable(std::string_view request, const RequestRead& read);
bool request_needs_tools(std::string_view request, const RequestRead& read);
// Work on this program's own source that imports a skill ("skill", "claude code", "source to inspect").
bool is_skill_import_request(std::string_view request, const RequestRead& read);
// Work on this program's own source that teaches it the frontend-design skill: "frontend-design",
// "frontend design" or "official claude code frontend", or both "claude code skill" and "design".
bool is_frontend_design_self_improvement(std::string_view request, const RequestRead& read);

// A web page build: the request points at no existing file by path, and its bare text names an
// .html file or the read makes a web page.
bool request_is_web_page_build(std::string_view request, const RequestRead& read);
// Whether a written page must also pass the exit gate's behaviour check: the request is an
// interactive or real-time 3D page or game, or makes a web page, on the plain route (no studio app
// named, the desktop not driven) and not as an edit of existing output (`edits_existing`). The node
// picks no studio route for a run, so the studio mention and the desktop decision are what keep a
// run off the plain route.
bool request_needs_behavior_gate(std::string_view request, const RequestRead& read, bool edits_existing,
                                 std::optional<bool> desktop_verdict = std::nullopt);

}  // namespace sivo::operator_
