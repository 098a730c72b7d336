// The design of a web build, decided before the model writes a line: the subject the request is
// about (one of ten), one of the subject's two palettes with its type pairing (chosen by the goal's
// stable hash, so the same goal always gets the same look), the section order of a real business
// or community site, and the block the system text carries with all of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

struct SiteDesign {
  size_t subject = 9;  // index of the subject class; 9 is "other"
  std::string palette;
  std::string type_pairing;
  bool site_shaped = false;
  std::string block;  // appended to the system text
};

// The subject class of a goal: the subject whose keywords match most often (an earlier subject
// wins a tie), 9 when none matches.
size_t site_subject(std::string_view goal);

// The design of a page build: none for an artifact that is no .html/.htm page and for a goal that
// asks for a game.
std::optional<SiteDesign> decide_site_design(std::string_view goal,
                                             const std::optional<std::filesystem::path>& artifact);

}  // namespace sivo::operator_::kernel
