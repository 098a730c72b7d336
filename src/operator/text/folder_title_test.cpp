#include "operator/text/folder_title.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(FolderTitle, TheThingToMakeOrItsGivenNameInCapitalisedWords) {
  struct Case {
    const char* request;
    const char* title;
  } const cases[] = {
      {"Can you make me a snake game with neon colors", "Snake Game"},
      {"  make a todo app  ", "Todo App"},
      // A given name wins, cut before the place or description after it.
      {"build a website for a bakery called Moon Bakery in Paris", "Moon Bakery"},
      {"create a landing page named Blue Fox, with a hero", "Blue Fox"},
      {"write a page for my business Lumen Labs: a studio", "Lumen Labs"},
      // A "name" of six words or more is no name: the request's first six words are the title.
      {"make a shop called the very best little corner coffee shop", "Shop Called the Very Best Little"},
      {"build a tool implementing a word counter using python", "A Word Counter"},
      // The small words stay small inside the title, and the first letter is always upper-case.
      {"make a game of the year for kids", "Game of the Year"},
      {"the", "The"},
      {"make a super-fast 3d racer!!", "Super-fast 3d Racer"},
      // At most six words; a word that loses every character is dropped.
      {"make one two three four five six seven", "One Two Three Four Five Six"},
      {"build a café menu", "Caf Menu"},
      {"make a ??? !!!", "Project"},
      {"", "Project"},
      // A cut mark at the very start does not empty the text.
      {"make :) smiley page", "Smiley Page"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_folder_title(c.request), c.title) << c.request;
}

}  // namespace
}  // namespace sivo::operator_
