#include "app/desktop/deep_links.h"

#include <gtest/gtest.h>

namespace sivo::app::desktop {
namespace {

// Each link and the JSON of the intent it yields (empty: the link is skipped).
struct DeepLinkCase {
  std::string link;
  std::string json;
};

TEST(DeepLinks, LinkTableGivesTheseIntents) {
  const std::string long_value(4096, 'a');
  const std::string base = "sivo://chat?msg=";
  const DeepLinkCase cases[] = {
      {"sivo://chat?msg=hello+world",
       R"({"route":"chat","session_id":null,"message":"hello world","task":null,"confirm_required":false,"source_url":"sivo://chat?msg=hello+world"})"},
      {"  SIVO://Chat?msg=Hi ",
       R"({"route":"chat","session_id":null,"message":"Hi","task":null,"confirm_required":false,"source_url":"SIVO://Chat?msg=Hi"})"},
      {"sivo://",
       R"({"route":"chat","session_id":null,"message":null,"task":null,"confirm_required":false,"source_url":"sivo://"})"},
      {"sivo:///",
       R"({"route":"chat","session_id":null,"message":null,"task":null,"confirm_required":false,"source_url":"sivo:///"})"},
      {"sivo://chat?msg=a+b%2Bc",
       R"({"route":"chat","session_id":null,"message":"a b+c","task":null,"confirm_required":false,"source_url":"sivo://chat?msg=a+b%2Bc"})"},
      {"sivo://chat?msg=&message=hi",
       R"({"route":"chat","session_id":null,"message":"hi","task":null,"confirm_required":false,"source_url":"sivo://chat?msg=&message=hi"})"},
      {"sivo://chat?msg=&msg=hello",
       R"({"route":"chat","session_id":null,"message":"hello","task":null,"confirm_required":false,"source_url":"sivo://chat?msg=&msg=hello"})"},
      {"sivo://chat?MSG=hi",
       R"({"route":"chat","session_id":null,"message":null,"task":null,"confirm_required":false,"source_url":"sivo://chat?MSG=hi"})"},
      {"sivo://chat?msg=%FF&message=ok",
       R"({"route":"chat","session_id":null,"message":"ok","task":null,"confirm_required":false,"source_url":"sivo://chat?msg=%FF&message=ok"})"},
      {"sivo://chat#top?msg=hi",
       R"({"route":"chat","session_id":null,"message":null,"task":null,"confirm_required":false,"source_url":"sivo://chat#top?msg=hi"})"},
      {"sivora://operator?msg=build+a+page&message=no",
       R"({"route":"operator","session_id":null,"message":null,"task":"build a page","confirm_required":true,"source_url":"sivora://operator?msg=build+a+page&message=no"})"},
      {"sivo://operator?msg=b&task=t",
       R"({"route":"operator","session_id":null,"message":null,"task":"t","confirm_required":true,"source_url":"sivo://operator?msg=b&task=t"})"},
      {"sivo://session/abc_1.2-x",
       R"({"route":"session","session_id":"abc_1.2-x","message":null,"task":null,"confirm_required":false,"source_url":"sivo://session/abc_1.2-x"})"},
      {"sivo://rarerorid/anything?msg=x",
       R"({"route":"rarerorid","session_id":null,"message":null,"task":null,"confirm_required":false,"source_url":"sivo://rarerorid/anything?msg=x"})"},
      {"sivo://Dashboard",
       R"({"route":"dashboard","session_id":null,"message":null,"task":null,"confirm_required":false,"source_url":"sivo://Dashboard"})"},
      {"sivo://session/", ""},
      {"sivo://session/a%20b", ""},
      {"sivo://session/" + std::string(129, 'a'), ""},
      {"sivo://settings", ""},
      {"sivora:chat", ""},
      {"https://chat?msg=x", ""},
      {"", ""},
      {"sivo://chat?x=" + std::string(4097 - 14, 'b'), ""},
  };
  for (const auto& c : cases) {
    auto intent = parse_deep_link(c.link);
    if (c.json.empty()) {
      EXPECT_FALSE(intent.has_value()) << c.link;
      continue;
    }
    ASSERT_TRUE(intent.has_value()) << c.link;
    EXPECT_EQ(deep_link_intent_json(*intent), c.json) << c.link;
  }
}

TEST(DeepLinks, LengthLimitsAreInclusive) {
  const std::string four_k_link = "sivo://chat?x=" + std::string(4096 - 14, 'b');
  ASSERT_EQ(four_k_link.size(), 4096u);
  EXPECT_TRUE(parse_deep_link(four_k_link).has_value());
  EXPECT_FALSE(parse_deep_link(four_k_link + "b").has_value());
  EXPECT_EQ(deep_link_query_param("msg=" + std::string(4096, 'v'), "msg"), std::string(4096, 'v'));
  EXPECT_EQ(deep_link_query_param("msg=" + std::string(4097, 'v'), "msg"), std::nullopt);
  EXPECT_EQ(deep_link_query_param("msg=" + std::string(4097, 'v') + "&msg=ok", "msg"), "ok");
  EXPECT_TRUE(parse_deep_link("sivo://session/" + std::string(128, 'a')).has_value());
}

TEST(DeepLinks, FirstUsableLinkOfAListWins) {
  auto intent = first_deep_link_intent({"sivo://nope", "sivo://chat?msg=first", "sivo://operator?task=second"});
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->route, "chat");
  EXPECT_EQ(intent->message, "first");
  EXPECT_FALSE(first_deep_link_intent({"x", "sivo://settings"}).has_value());
  EXPECT_EQ(std::vector<int>(std::begin(kDeepLinkDeliveryDelaysMs), std::end(kDeepLinkDeliveryDelaysMs)),
            (std::vector<int>{0, 500, 2000, 6000}));
}

}  // namespace
}  // namespace sivo::app::desktop
