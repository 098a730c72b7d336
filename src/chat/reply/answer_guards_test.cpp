// The answer guards: one case for each guard, the limits the guards keep (word counts, how far
// back they look, the 400-byte parrot limit), and answers that must pass, phrases inside longer
// words among them.
#include "chat/reply/answer_guards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::chat {
namespace {

using nlohmann::json;

json guard_msgs(std::initializer_list<std::pair<const char*, std::string>> list) {
  json out = json::array();
  for (const auto& [role, content] : list) out.push_back({{"role", role}, {"content", content}});
  return out;
}

const std::string kEightWords = "the river runs quietly past the old mill";

// A memory line of exactly `bytes` bytes made of two-letter words (no similarity tokens, so only
// the parrot guard can see the copy).
std::string guard_memory_line(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "ab cd ";
  out.resize(bytes);
  return out;
}

TEST(AnswerGuards, EachGuardFiresOnItsCase) {
  const struct {
    const char* name;
    std::string user;
    json messages;
    std::string answer;
    std::string verdict;
  } cases[] = {
      {"empty", "hi", json::array(), " \n\t ", "empty reply"},
      {"internal status", "hi", json::array(), "The Llama-Server is up.", "internal status leaked into the answer"},
      {"memory refusal", "what is my dog's name?", json::array(), "I can't access my memory, sorry.",
       "answer refused to use the active chat context"},
      {"prompt copy, any case and punctuation", "What time is it?", json::array(), "what TIME is it",
       "answer copied the user's prompt instead of replying"},
      // Both ask what to say but share too little for that test: the ChatGPT comparison still reads it.
      {"prompt copy of a ChatGPT comparison", "what should i say when asked how sivo is different from chatgpt",
       json::array(), "What should I say about Sivo and ChatGPT here with many extra words?",
       "answer copied the user's prompt instead of replying"},
      {"self-repetition of 8 words", "and then?", guard_msgs({{"assistant", kEightWords}, {"user", "and then?"}}),
       kEightWords + ".", "answer repeated an earlier assistant response"},
      {"user-context copy", "go on",
       guard_msgs({{"user", "my plan is to walk the coast path from north to south this summer"}}),
       "So: my plan is to walk the coast path from north to south this summer, right",
       "answer copied earlier user context instead of replying"},
      {"memory parrot", "what do you know?",
       guard_msgs({{"user", "hello <system-reminder>Prefers green tea in the morning</system-reminder>"}}),
       "Prefers green tea in the morning.", "answer parroted a private memory line instead of replying"},
      {"setup restart", "give me a one-line pitch", json::array(), "Sure! What's the core message you want?",
       "answer restarted setup instead of answering the current turn"},
      {"garbled phrase", "tell me", json::array(), "You will see that it works at at the end.",
       "answer had garbled human-chat wording"},
      {"stutter", "tell me", json::array(), "It is very very very good.", "answer had garbled human-chat wording"},
      {"generic", "write a closing line for my demo", json::array(), "Good luck out there!",
       "answer was too generic for the current turn"},
  };
  for (const auto& c : cases) {
    const auto verdict = answer_quality_verdict(c.user, c.messages, c.answer);
    ASSERT_TRUE(verdict.has_value()) << c.name;
    EXPECT_EQ(*verdict, c.verdict) << c.name;
  }
}

TEST(AnswerGuards, SoundAnswersAndNearMissesPass) {
  json thirteen_back = guard_msgs({{"assistant", kEightWords}});
  for (int i = 0; i < 12; ++i) thirteen_back.push_back({{"role", "assistant"}, {"content", "something else " + std::to_string(i)}});
  const std::string long_memory = guard_memory_line(401);
  const struct {
    const char* name;
    std::string user;
    json messages;
    std::string answer;
  } cases[] = {
      {"plain answer", "What is the capital of France?", json::array(), "The capital of France is Paris."},
      {"great at is not at at", "how is she?", json::array(), "She is great at chess and loves the game with you."},
      {"a word inside another is not a phrase", "hi", json::array(), "The mission_demonstrator... no, mission demos"},
      {"5-word near copy of a 5-word prompt", "please tell me a joke", json::array(), "please tell me a joke now"},
      {"7 words equal to an earlier answer",
       "more", guard_msgs({{"assistant", "the river runs quietly past the mill"}}), "the river runs quietly past the mill"},
      {"13 assistant turns back", "again?", thirteen_back, kEightWords},
      {"parrot over 400 bytes", "?", guard_msgs({{"user", "<system-reminder>" + long_memory}}), long_memory},
      {"no reminder marker is never searched", "?", guard_msgs({{"user", "Prefers green tea in the morning"}}),
       "Prefers green tea in the morning."},
      // A known fact of the system text is the model's to answer with, word for word.
      {"a known fact given back as the answer", "Where does my sister live?",
       guard_msgs({{"system", "You are Sivo.\n\nFacts the user told you earlier (use them to answer):\n- My sister "
                              "Ana lives in Lisbon"},
                   {"user", "Where does my sister live?"}}),
       "My sister Ana lives in Lisbon."},
      {"one-letter stutter", "tell me", json::array(), "Options a a a are listed below."},
      {"unspaced closing line", "closing line please", json::array(), "ありがとう"},
      {"accented answer is not Latin", "write a closing line", json::array(),
       "Merci à tous, et à très bientôt pour la suite de cette aventure ensemble, vraiment merci."},
  };
  for (const auto& c : cases) {
    const auto verdict = answer_quality_verdict(c.user, c.messages, c.answer);
    EXPECT_FALSE(verdict.has_value()) << c.name << ": " << *verdict;
  }
}

TEST(AnswerGuards, ParrotLooksAtAnswersUpTo400Bytes) {
  const std::string line = guard_memory_line(400);
  const json messages = guard_msgs({{"user", "note <system-reminder>" + line}});
  EXPECT_EQ(answer_quality_verdict("?", messages, line).value_or(""),
            "answer parroted a private memory line instead of replying");
}

// The arithmetic the node worked out for the answer is there to be given: an answer that gives
// it parrots nothing; a private line beside it still counts.
TEST(AnswerGuards, TheWorkedOutArithmeticIsNoPrivateLine) {
  const json messages = guard_msgs(
      {{"user", "What is 17 times 23?\n\n<system-reminder>\n[Worked out on this device] the exact result, for "
                "the answer to give:\n17 times 23 = 391\n</system-reminder>\n\n<system-reminder>\nPrefers green "
                "tea in the morning.\n</system-reminder>"}});
  EXPECT_FALSE(answer_quality_verdict("What is 17 times 23?", messages, "17 times 23 = 391").has_value());
  EXPECT_EQ(answer_quality_verdict("What is 17 times 23?", messages, "Prefers green tea in the morning.").value_or(""),
            "answer parroted a private memory line instead of replying");
}

TEST(AnswerGuards, MalformedMessagesNeverFire) {
  const json odd = json::array({json("text"), {{"role", "assistant"}}, {{"role", "assistant"}, {"content", 5}},
                                {{"content", kEightWords}}});
  EXPECT_FALSE(answer_quality_verdict("x", odd, kEightWords).has_value());
  EXPECT_FALSE(answer_quality_verdict("x", json::object(), kEightWords).has_value());
}

}  // namespace
}  // namespace sivo::chat
