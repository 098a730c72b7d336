// The last tidy-up of a multi-page build before it ships: a menu link left as href="#" whose text
// names another page the build wrote is pointed at that page, and a page the build wrote beside the
// primary one that the primary page does not mention (a draft the model abandoned) no longer counts
// as one of the run's changed files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::run_gates {

struct SiteLinksOutcome {
  size_t links_pointed = 0;                 // href="#" links rewritten to a written page
  std::vector<std::string> dropped_drafts;  // changed pages that no longer count as changed
};

// The page text with every dead menu link (href="#") whose text is the name of one of `pages`
// pointed at that page; `pointed` counts the rewrites. A link's text matches a page when, read as
// its lower-cased ASCII words, it equals the page's file stem with "-" and "_" read as spaces, a
// phrase sites use for that page, or is "home" for an index page.
std::string point_dead_menu_links(std::string_view page_text, const std::vector<std::string>& pages,
                                  size_t& pointed);

// Points the dead menu links of every written page (html/htm) at the other written pages in its
// folder, then names the orphaned drafts: a changed page other than the primary artifact, in the
// primary artifact's folder, whose file name the primary artifact's text (lower-cased; empty when it
// cannot be read) does not contain. Drafts are named only when the primary artifact is a file that
// exists in a folder. Pages are rewritten in place; a failed write leaves the file.
SiteLinksOutcome finalize_site_links(const std::vector<std::string>& touched_files,
                                     const std::optional<std::filesystem::path>& primary_artifact);

}  // namespace sivo::operator_::run_gates
