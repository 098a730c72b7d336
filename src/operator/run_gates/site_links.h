// The last tidy-up of a multi-page build before it ships: a menu link of the primary page left as
// href="#" whose text names another page beside it is pointed at that page, and a page the build
// wrote beside the primary one that the primary page does not mention (a draft the model
// abandoned) no longer counts as one of the run's changed files.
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

// The page text with its dead menu links (an anchor holding href="#") pointed at `pages`: for each
// page in turn, an anchor whose text (its ASCII words, tags left out, lower-cased) is the page's
// file stem with "-" and "_" read as blanks, or a phrase sites use for that page, gets the page's
// file name in place of the placeholder. `pointed` counts the rewrites; once it passes 24, each page
// gets at most one more.
std::string point_dead_menu_links(std::string_view page_text, const std::vector<std::string>& pages,
                                  size_t& pointed);

// Points the primary page's dead menu links at the other pages in its folder (the page is renamed
// over with the new text; a failed write leaves it), then names the orphaned drafts: a changed page
// other than the primary, in its folder, whose file name the primary's text (lower-cased; empty when
// it cannot be read) does not contain. Nothing happens unless the primary page is a file that
// exists; drafts are named only when it stands in a folder.
SiteLinksOutcome finalize_site_links(const std::vector<std::string>& touched_files,
                                     const std::optional<std::filesystem::path>& primary_artifact);

}  // namespace sivo::operator_::run_gates
