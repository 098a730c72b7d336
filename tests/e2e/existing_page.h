// A request to rework a page that already exists: the page a step-by-step build starts from. With
// the clean build loop off a fresh page is written whole, so a test of the step-by-step build asks
// for an edit of a page already on disk (no build verb, a page that holds markup).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace sivo::e2e {

// Where a test's draft page lives: a folder of the node's own builds folder (in the profile folder
// beside its data folder, operator_node_env), which its undo reaches as it reaches a person's.
inline std::filesystem::path draft_folder(const std::filesystem::path& work) {
  return work / "home" / "Sivo" / "draft";
}

// Writes a plain starter page at <folder>/index.html and gives the request that turns it into
// `what` ("a snake game").
inline std::string existing_page_task(const std::filesystem::path& folder, const std::string& what) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path page = folder / "index.html";
  std::ofstream(page)
      << "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Draft</title>\n</head>\n"
         "<body>\n<main>\n<h1>Draft page</h1>\n<p>This page is a first draft that holds only its "
         "heading and this paragraph, waiting for its real content.</p>\n<p>Its second "
         "paragraph says the same again, so that the draft is a page of some length.</p>\n"
         "</main>\n</body>\n</html>\n";
  return "turn the draft page " + page.string() + " into " + what;
}

}  // namespace sivo::e2e
