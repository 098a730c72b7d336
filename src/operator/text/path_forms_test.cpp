// The local file part of a page's reference, as the checks look it up beside the page.
#include "operator/text/path_forms.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sivo::operator_ {
namespace {

TEST(PathForms, APageReferenceIsCutToItsLocalFilePart) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"././assets/app.js?v=3#top", "assets/app.js"},
      {"  style.css  ", "style.css"},
      {"#top", ""},
      {"?only=query", ""},
      {"", ""},
      {"../up/one.js", "../up/one.js"},
      {"/about.html#team", "/about.html"},
      {"a.js#x?y", "a.js"},
      {".//b.js", "/b.js"},
  };
  for (const auto& [reference, local] : cases) EXPECT_EQ(local_page_reference(reference), local) << reference;
}

}  // namespace
}  // namespace sivo::operator_
