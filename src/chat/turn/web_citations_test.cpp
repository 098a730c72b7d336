// The web material beside a finished answer: the sources it cites by number, the pictures of those
// sources or written in the answer, the "web_images" event and the reply row's attachment text.
#include "chat/turn/web_citations.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

// Source cards numbered as the prompt listed them; the second hit had no address, so no card 2.
json numbered_sources() {
  return json::array({{{"idx", 1}, {"url", "https://a.example/"}},
                      {{"idx", 3}, {"url", "https://c.example/"}},
                      {{"idx", 4}, {"url", "https://d.example/"}}});
}

json cited_picture(const std::string& url, const std::string& source) {
  return json{{"url", url}, {"img_src", url}, {"thumbnail_src", url}, {"title", "t"}, {"source_url", source}};
}

json cited_pictures() {
  return json::array({cited_picture("https://a.example/1.jpg", "https://a.example/"),
                      cited_picture("https://c.example/3.jpg", "https://c.example/"),
                      cited_picture("https://d.example/4.jpg", "https://d.example/")});
}

std::vector<std::string> cited_urls_of(const json& list) {
  std::vector<std::string> out;
  for (const json& item : list) out.push_back(item.value("url", ""));
  return out;
}

TEST(WebCitations, CitedNumbersPickTheirSourcesAndPictures) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> sources;
    std::vector<std::string> images;
  };
  const Case cases[] = {
      {"the third listed source by its number", "Prices rose [3].", {"https://c.example/"}, {"https://c.example/3.jpg"}},
      {"no number cited keeps all", "Prices rose.", {"https://a.example/", "https://c.example/", "https://d.example/"},
       {"https://a.example/1.jpg", "https://c.example/3.jpg", "https://d.example/4.jpg"}},
      {"a picture written in the answer", "See https://d.example/4.jpg [1]", {"https://a.example/"},
       {"https://a.example/1.jpg", "https://d.example/4.jpg"}},
      {"a number beyond the list", "As [9] says [4].", {"https://d.example/"}, {"https://d.example/4.jpg"}},
  };
  for (const Case& c : cases) {
    const CitedWebMaterial cited = cite_web_material(c.answer, numbered_sources(), cited_pictures());
    EXPECT_EQ(cited_urls_of(cited.sources), c.sources) << c.name;
    EXPECT_EQ(cited_urls_of(cited.images), c.images) << c.name;
  }
}

TEST(WebCitations, TheEventAndTheAttachmentsSayWhatWasLeftOut) {
  log::Capture capture;
  const CitedWebMaterial cited = cite_web_material("Prices rose [3].", numbered_sources(), cited_pictures());
  const auto event = web_images_event(cited);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "web_images");
  EXPECT_EQ(json::parse(event->dump())["images"], json::array({cited_picture("https://c.example/3.jpg", "https://c.example/")}));
  EXPECT_TRUE(capture.contains("[Images] showing 1 of 3 - the ones from sources the answer cited"));

  const auto attachments = web_attachments(cited);
  ASSERT_TRUE(attachments);
  const json parsed = json::parse(*attachments);
  EXPECT_EQ(parsed["web_sources"], json::array({{{"idx", 3}, {"url", "https://c.example/"}}}));
  EXPECT_EQ(parsed["web_images"].size(), 1u);
  EXPECT_TRUE(capture.contains("[Sources] showing 1 of 3 - the ones the answer cited"));
}

TEST(WebCitations, NoPicturesNoEventAndNoMaterialNoAttachments) {
  const CitedWebMaterial sources_only = cite_web_material("[1]", numbered_sources(), json::array());
  EXPECT_FALSE(web_images_event(sources_only));
  const auto attachments = web_attachments(sources_only);
  ASSERT_TRUE(attachments);
  EXPECT_EQ(json::parse(*attachments)["web_images"], json::array());

  const CitedWebMaterial nothing = cite_web_material("plain", json::array(), json::array());
  EXPECT_FALSE(web_images_event(nothing));
  EXPECT_FALSE(web_attachments(nothing));
}

}  // namespace
}  // namespace sivo::chat
