#include "operator/run/route_tests.h"

#include <filesystem>

#include "core/log.h"
#include "core/text.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

bool request_makes_artifact(const RequestRead& read) {
  return !read.makes.empty() && read.makes != "words" && read.makes != "drive_this_computer";
}

bool desktop_route_decision(std::string_view request, const RequestRead& read, std::optional<bool> verdict) {
  if (request_names_source_file(request)) return false;
  if (verdict) return *verdict;
  if (!read.makes.empty()) return read.makes == "drive_this_computer";
  log::out("[DesktopRoute] no decision and no read - the universal loop decides by looking");
  return false;
}

bool is_web_page_task(std::string_view request, const RequestRead& read) {
  if (answerable_without_files(request, read.answerable_from_the_message_alone == Tristate::yes))
    return false;
  return text::ascii_lower(extract_core_request(request)).find(".html") != std::string::npos ||
         read.makes == "web_page";
}

bool request_is_whole_project_build(std::string_view request, const RequestRead& read) {
  const std::string lower = text::ascii_lower(request);
  for (std::string_view limiter : {"milestone", "this phase", "acceptance criteria", "vertical slice"}) {
    if (lower.find(limiter) != std::string::npos) return false;
  }
  return read.how_much == "whole_project" && request_makes_artifact(read);
}

bool request_makes_visual_deliverable(std::string_view request, const RequestRead& read) {
  if (is_web_page_task(request, read) || !request_makes_deliverable(request, read)) return false;
  return read.makes == "game" || read.makes == "image" || read.makes == "video" ||
         read.makes == "three_d_model";
}

bool request_needs_tools(std::string_view request, const RequestRead& read) {
  if (request_is_app_control_request(request)) return true;
  if (first_path_mention(request, "") || mentions_web_page(request) || is_web_page_task(request, read) ||
      desktop_route_decision(request, read))
    return true;
  if (answerable_without_files(request, read.answerable_from_the_message_alone == Tristate::yes))
    return false;
  if (request_makes_visual_deliverable(request, read)) return true;
  return read.needs_tools != Tristate::no;
}

bool is_skill_import_request(std::string_view request, const RequestRead& read) {
  if (!request_aims_at_own_source(request, read)) return false;
  const std::string lower = text::ascii_lower(request);
  return lower.find("skill") != std::string::npos || lower.find("claude code") != std::string::npos ||
         lower.find("source to inspect") != std::string::npos;
}

bool is_frontend_design_self_improvement(std::string_view request, const RequestRead& read) {
  if (!request_aims_at_own_source(request, read)) return false;
  const std::string lower = text::ascii_lower(request);
  const auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  return has("frontend-design") || has("frontend design") || has("official claude code frontend") ||
         (has("claude code skill") && has("design"));
}

bool request_is_web_page_build(std::string_view request, const RequestRead& read) {
  if (const auto path = first_path_mention(request, "")) {
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) return false;
  }
  return text::ascii_lower(strip_operator_request_heading(request)).find(".html") != std::string::npos ||
         read.makes == "web_page";
}

bool request_needs_behavior_gate(std::string_view request, const RequestRead& read, bool edits_existing,
                                 std::optional<bool> desktop_verdict) {
  if (mentions_studio_app(request)) return false;
  const bool page_or_game = read.makes == "web_page" || read.makes == "game";
  const bool interactive_build =
      page_or_game && (read.real_time_3d == Tristate::yes || read.interactive == Tristate::yes);
  if (!interactive_build && !(request_makes_artifact(read) && request_is_web_page_build(request, read)))
    return false;
  return !edits_existing && !desktop_route_decision(request, read, desktop_verdict);
}

}  // namespace sivo::operator_
