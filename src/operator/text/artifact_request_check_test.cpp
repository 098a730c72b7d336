#include "operator/text/artifact_request_check.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(ArtifactRequestCheck, NamedControlsAddressesAndSpecificsMustBeInTheArtifact) {
  const struct {
    const char* name;
    const char* request;
    const char* artifact;
    const char* complaint_starts;  // nullptr: passes
  } cases[] = {
      {"button present", "make a page with a button to reset the count", "<button id=r>Reset</button>",
       nullptr},
      {"only a link", "make a page with a button to reset the count", "<a href=#>Reset</a>",
       "the artifact is missing interactive elements the user asked for by name: a button (<button> "
       "missing)."},
      {"both in table order", "a checklist with a search box", "<p>nothing</p>",
       "the artifact is missing interactive elements the user asked for by name: tick boxes (no <input "
       "type=checkbox> in the page); an input field (<input>/<form> missing)."},
      {"domain missing", "a landing page for example.org saved as index.html", "<h1>Welcome</h1>",
       "the artifact is missing an address the user gave you: example.org."},
      {"domain present", "a landing page for Example.org saved as index.html",
       "<a href='https://example.org'>", nullptr},
      {"few specifics found", "list rooms 101, 102, 103 and 104", "<li>room 101</li>",
       "the artifact does not contain what was asked for: 3 of 4 specifics the user named are missing (102, "
       "103, "
       "104)."},
      {"half found", "list rooms 101, 102, 103 and 104", "101 102", nullptr},
  };
  for (const auto& c : cases) {
    const auto complaint = check_artifact_against_request(c.request, c.artifact);
    if (!c.complaint_starts) {
      EXPECT_FALSE(complaint.has_value()) << c.name << ": " << complaint.value_or("");
      continue;
    }
    ASSERT_TRUE(complaint.has_value()) << c.name;
    EXPECT_TRUE(complaint->starts_with(c.complaint_starts)) << c.name << ": " << *complaint;
  }
}

TEST(ArtifactRequestCheck, AddressesAndSpecificsLeaveFileNamesMoneyAndYearsOut) {
  EXPECT_EQ(extract_user_addresses("Mail (Ann@Shop.co.uk), see https://x.io/a. and style.css or shop.co.uk;"),
            (std::vector<std::string>{"ann@shop.co.uk", "https://x.io/a", "shop.co.uk"}));
  EXPECT_EQ(extract_user_specifics("room 12B in 2024, under 300 or 40 pounds, £25, v2 and 12b again, +44-20"),
            (std::vector<std::string>{"12b", "v2", "+44-20"}));
  // Where the files go is no item of the request: the digits of a folder's name (a temporary
  // folder's random ones) or of a file's name are not asked to appear in the page.
  EXPECT_EQ(extract_user_specifics("a notes app with /tmp/sivo_test_k3w/notes0/package.json, "
                                   "~/apps/v2/server.js and ./site1/public/app.js, room 12b, page2.html."),
            (std::vector<std::string>{"12b"}));
  EXPECT_EQ(extract_user_specifics("open 24/7 on floor 3b, in C:\\apps9\\x.txt"),
            (std::vector<std::string>{"24/7", "3b"}));
  EXPECT_FALSE(check_artifact_against_request(
                   "I want a notes app with these files: /tmp/t1/n0/package.json, /tmp/t1/n0/server.js, "
                   "/tmp/t1/n0/public/index.html, /tmp/t1/n0/public/styles.css, /tmp/t1/n0/public/app.js.",
                   "<h1>Sivo Notes</h1>")
                   .has_value());
}

}  // namespace
}  // namespace sivo::operator_
