// The search-page and file-link test and the forum mention test, on the cases that decide them.
#include "server/source_links.h"

#include <gtest/gtest.h>

namespace sivo::server {
namespace {

TEST(SourceLinks, SearchPagesAndFileLinks) {
  struct Case {
    const char* link;
    bool junk;
  };
  const Case kCases[] = {
      {"https://www.google.com/search?q=x", true},
      {"https://images.google.com/imgres?x=1", true},  // a subdomain of a listed host
      {"https://www.www.bing.com/search?q=a", true},   // repeated www. prefixes
      {"https://html.duckduckgo.com/html/?q=a", true},
      {"https://search.brave.com/search?q=a", true},
      {"https://bing.com:443/search?q=a", false},  // the port stays part of the host
      {"duckduckgo.com/?q=weather", true},         // no scheme: read from the start
      {"https://notbing.com/page", false},
      {"https://example.com/data/file.tar.gz", true},  // the last extension counts
      {"https://example.com/report.CSV?download=1#top", true},
      {"https://example.com/model.safetensors", true},
      {"https://cdn.example.com/app.min.js", true},
      {"https://example.com/article.html", false},
      {"https://example.com/docs/", false},
      {"https://example.com", false},  // the host is the last segment: ".com" is no listed extension
      {"https://example.zip", true},   // ... unless the top-level domain is one
      {"https://example.com/readme", false},
      {"http://a.com/x://b.com/y.json", false},  // only the text up to the next "://" is read
  };
  for (const auto& c : kCases) EXPECT_EQ(is_search_page_or_file_link(c.link), c.junk) << c.link;
}

TEST(SourceLinks, ForumAndSocialMentions) {
  EXPECT_TRUE(mentions_forum_or_social_site("what does Reddit say about it"));
  EXPECT_TRUE(mentions_forum_or_social_site("seen on Hacker News"));
  EXPECT_TRUE(mentions_forum_or_social_site("https://nitter.x.com/status/1"));
  EXPECT_TRUE(mentions_forum_or_social_site("STACK OVERFLOW answer"));
  EXPECT_FALSE(mentions_forum_or_social_site("posted on X yesterday"));
  EXPECT_FALSE(mentions_forum_or_social_site("a forum about gardening"));
}

}  // namespace
}  // namespace sivo::server
