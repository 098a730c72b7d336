// What a page that renders may still lack against its request, named in short phrases: a stub
// for a whole project, a "3D" page without a 3D renderer, nothing to act on, a still page that
// should move, one picture reused for every subject, a feature promised at the start of the run
// that never made it in; and the local assets a page points at that are not on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::verify {

// What the run recorded about its request: the read's yes answers, and the run-start lists.
struct CompletionFacts {
  bool whole_project = false;  // how much: a whole project
  bool real_time_3d = false;
  bool interactive = false;
  bool keeps_moving = false;
  std::vector<std::string> picture_subjects;   // the things that each need their own picture
  std::vector<std::string> expected_features;  // announced at the start of the run
};

// The shortfall phrases, sorted, without duplicates.
std::vector<std::string> list_completion_shortfalls(std::string_view page, const std::filesystem::path& path,
                                                    const CompletionFacts& facts);
// The references (as written, sorted, without duplicates) under assets/ or images/ whose file is
// not beside the page.
std::vector<std::string> missing_local_asset_references(std::string_view page,
                                                        const std::filesystem::path& path);

// The reference scanners.
void collect_attribute_references(std::string_view text, std::string_view prefix, char quote,
                                  std::vector<std::string>& out);
void collect_css_url_references(std::string_view text, std::vector<std::string>& out);
void collect_quoted_picture_paths(std::string_view text, char quote, std::vector<std::string>& out);
// The src= and href= values in either quote, then the insides of every CSS url( ... ).
std::vector<std::string> attribute_and_css_references(std::string_view page);
// Trimmed, one leading "./" removed, cut at the first "?" or "#".
std::string clean_asset_reference(std::string_view reference);
bool is_local_picture_reference(std::string_view reference);
// The 5-character stems of an item's words longer than 3 bytes that are not stop words.
std::vector<std::string> promise_stems(std::string_view lower_item);
struct PromisedItems {
  std::vector<std::string> present, missing;
};
PromisedItems split_promised_items(const std::vector<std::string>& items, std::string_view content);

}  // namespace sivo::operator_::verify
