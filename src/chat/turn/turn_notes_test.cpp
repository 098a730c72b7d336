// The per-turn notes: which are added for which message, read and stored data, in which order; the
// words a reply must not contain; the standing rules' cap; the settled specifics; the stored data
// read and written on a real database file for the caller's account.
#include "chat/turn/turn_notes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "chat/turn/node_text_check.h"
#include "core/testing/temp_dir.h"
#include "db/memory/memory_access.h"
#include "db/memory/memory_entries.h"
#include "db/settings_store.h"
#include "db/stores/conversation_speaker.h"
#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

std::vector<std::string> all_notes(const TurnNotes& notes) {
  std::vector<std::string> out = notes.before_contract;
  out.insert(out.end(), notes.after_contract.begin(), notes.after_contract.end());
  return out;
}

bool any_starts_with(const std::vector<std::string>& notes, std::string_view head) {
  for (const std::string& n : notes)
    if (n.starts_with(head)) return true;
  return false;
}

// Arithmetic the message asks is worked out on the device and handed to the model as data: an
// answer that gives the result, even in the note's own words, keeps it.
TEST(TurnNotesTest, ArithmeticTheMessageAsksIsWorkedOutForTheModel) {
  TurnNoteInputs in;
  in.message = "What is 17 times 23?";
  const TurnNotes notes = build_turn_notes(in);
  ASSERT_EQ(notes.before_contract.size(), 1u);
  EXPECT_EQ(notes.before_contract[0],
            "[Worked out on this device] the exact result, for the answer to give:\n17 times 23 = 391");
  in.message = "How many moons does Mars have?";
  EXPECT_TRUE(build_turn_notes(in).before_contract.empty());

  std::atomic<uint64_t> injected{0};
  const context::MessageList sent = add_turn_notes(
      {{{"role", "system"}, {"content", "You are Sivo."}}, {{"role", "user"}, {"content", "What is 17 times 23?"}}},
      notes, injected);
  const NodeTextRemoval kept = strip_node_texts("17 times 23 = 391, so the answer is 391.", nlohmann::json(sent));
  EXPECT_EQ(kept.removed, 0u) << kept.text;
}

TEST(TurnNotesTest, BannedWordsAreReadFromTheMessage) {
  struct Case {
    const char* message;
    std::vector<std::string> banned;  // empty: no note
  };
  const Case cases[] = {
      {"Describe the sea. Do not use 'blue' anywhere in it.", {"blue"}},
      {"Write about autumn but never mention falling leaves because that is a cliche.", {"falling leaves"}},
      {"Never use 'x' in the reply.", {}},  // one character
      {"Do not use \"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijZ\" "
       "here.",
       {}},  // more than 80 characters
      {"Never use 'red' and never use 'green', and never use 'red' again.", {"red", "green"}},
      {"Tell me about the weather.", {}},
  };
  for (const Case& c : cases) {
    TurnNoteInputs in;
    in.message = c.message;
    const TurnNotes notes = build_turn_notes(in);
    const std::vector<std::string> all = all_notes(notes);
    if (c.banned.empty()) {
      EXPECT_FALSE(any_starts_with(all, "Strict output validation")) << c.message;
      continue;
    }
    ASSERT_FALSE(notes.after_contract.empty()) << c.message;
    EXPECT_EQ(
        notes.after_contract.back(),
        "Strict output validation: the final assistant answer must contain zero occurrences of these exact "
        "byte sequences: " +
            json(c.banned).dump() +
            ". If the concept is needed, paraphrase without those bytes. This is a hard validation rule.")
        << c.message;
  }
}

TEST(TurnNotesTest, SpeakerNameNoteOnlyWhenItDiffersFromTheAccountHolder) {
  struct Case {
    std::optional<std::string> speaker;
    std::optional<std::string> holder;
    bool note;
  };
  const Case cases[] = {
      {"Priya", "Priya", false},     {"Priya", "priya ", false},   {"Priya", "Sam", true},
      {"Priya", std::nullopt, true}, {std::nullopt, "Sam", false}, {"  ", "Sam", false},
  };
  for (const Case& c : cases) {
    TurnNoteInputs in;
    in.message = "hello";
    in.speaker_name = c.speaker;
    in.account_holder_name = c.holder;
    const std::vector<std::string> all = all_notes(build_turn_notes(in));
    EXPECT_EQ(any_starts_with(all, "The person typing in this conversation is called Priya. This OVERRIDES"),
              c.note)
        << c.speaker.value_or("-") << " / " << c.holder.value_or("-");
  }
}

TEST(TurnNotesTest, KeywordNotesNeedBothGroupsOfWords) {
  struct Case {
    const char* message;
    std::string_view head;
    bool note;
  };
  const Case cases[] = {
      {"Is this benchmark principle sound?", "For benchmark or optimization claims", true},
      {"Run the benchmark tonight please", "For benchmark or optimization claims", false},
      {"Does turboquant overclaim?", "For benchmark or optimization claims", true},
      {"The requested tool is not available, what now?", "For missing external tools or desktop app tasks",
       true},
      {"Open the desktop app and export the file", "For missing external tools or desktop app tasks", true},
      {"I like my desktop app", "For missing external tools or desktop app tasks", false},
      {"What does /home/me/notes.txt hold?", "This message names a file or a path on this device.", true},
      {"What does c:/work/plan hold?", "This message names a file or a path on this device.", true},
      {"What does my plan hold?", "This message names a file or a path on this device.", false},
  };
  for (const Case& c : cases) {
    TurnNoteInputs in;
    in.message = c.message;
    EXPECT_EQ(any_starts_with(build_turn_notes(in).after_contract, c.head), c.note) << c.message;
  }
}

TEST(TurnNotesTest, ReadDrivenNotesComeInTheirFixedOrder) {
  MessageSignals s;
  s.ran = true;
  s.asks_about_this_machine = SignalAnswer::yes;
  s.child_identity_risk = true;
  s.premise_note = "The bridge named is in Prague, not Paris.";
  s.requirements = {"under 500 USD", "quiet"};
  TurnNoteInputs in;
  in.message = "Which one should I buy? Never use 'cheap' in the answer.";
  in.signals = &s;
  in.live_telemetry = "load average 0.10 / 0.20 / 0.30 (1, 5, 15 min).";
  in.speaker_name = "Priya";
  in.rating_preferences = "User response-rating preferences. Apply silently; do not mention ratings.";
  in.settled_specifics = {"RTX 4070 at 599 USD"};
  in.standing_rules = {"Answer in British English"};
  const TurnNotes notes = build_turn_notes(in);
  const std::vector<std::string_view> heads = {
      "LIVE WORLD-SENSE (your own real telemetry",
      "The person typing in this conversation is called Priya.",
      "User response-rating preferences. Apply silently;",
      "This request would put a real person's identifying details",
      "Specifics already settled in this conversation",
      "[Premise check] Before answering you read the question literally and noticed: The bridge named",
      "The person stated these requirements:\n- under 500 USD\n- quiet\n",
      "The user set these STANDING rules for how you reply",
  };
  ASSERT_EQ(notes.before_contract.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_TRUE(notes.before_contract[i].starts_with(heads[i])) << i;
  EXPECT_TRUE(notes.before_contract[4].ends_with("say what changed:\n- RTX 4070 at 599 USD"));
  EXPECT_TRUE(notes.before_contract[7].ends_with("not prose:\n- Answer in British English"));
  ASSERT_EQ(notes.after_contract.size(), 1u);
  EXPECT_TRUE(notes.after_contract[0].starts_with("Strict output validation"));

  // Without the read asking about this machine, the telemetry stays out.
  s.asks_about_this_machine = SignalAnswer::no;
  EXPECT_FALSE(any_starts_with(build_turn_notes(in).before_contract, "LIVE WORLD-SENSE"));
}

TEST(TurnNotesTest, CompactPromptAddsTheShortRuleLinesByWorkKind) {
  MessageSignals s;
  s.ran = true;
  s.brief_reply = SignalAnswer::yes;
  TurnNoteInputs in;
  in.message = "hi";
  in.signals = &s;
  in.voice_turn = true;
  EXPECT_TRUE(build_turn_notes(in).before_contract.empty());  // the full prompt carries none

  in.compact_prompt = true;
  s.work_kind = WorkKind::digital_work;
  std::vector<std::string> notes = build_turn_notes(in).before_contract;
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0], "In voice chat, sound spoken: acknowledge quickly, short sentences.");
  EXPECT_EQ(notes[1], "If the user says reply exactly, return only the requested text, no labels.");
  EXPECT_TRUE(notes[2].starts_with("For longer jobs"));
  EXPECT_TRUE(notes[4].starts_with("If asked about adopting a tool or skill"));

  s.work_kind.reset();  // undecided: only the last line of the three
  notes = build_turn_notes(in).before_contract;
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_TRUE(notes[2].starts_with("If asked about adopting a tool or skill"));

  s.ran = false;  // no read: the work kind is unset
  EXPECT_EQ(build_turn_notes(in).before_contract.size(), 2u);
}

TEST(TurnNotesTest, NotesJoinTheLastUserMessageAroundTheExactOutputContract) {
  context::MessageList messages = {
      json{{"role", "system"}, {"content", "sys"}},
      json{{"role", "user"}, {"content", "Reply with exactly: ok. Never use 'fine'."}}};
  TurnNotes notes;
  notes.before_contract = {"first note"};
  notes.after_contract = {"last note"};
  std::atomic<uint64_t> injected{0};
  const context::MessageList out = add_turn_notes(messages, notes, injected);
  ASSERT_EQ(out.size(), 2u);
  const std::string content = out[1]["content"];
  const size_t first = content.find("<system-reminder>\nfirst note\n</system-reminder>");
  const size_t contract = content.find("The latest user request is an exact-output task.");
  const size_t last = content.find("<system-reminder>\nlast note\n</system-reminder>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(contract, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, contract);
  EXPECT_LT(contract, last);
  EXPECT_GT(injected.load(), 0u);
  // A note the message already holds is not added twice.
  EXPECT_EQ(add_turn_notes(out, notes, injected)[1]["content"], content);
}

TEST(TurnNotesTest, StandingRulesKeepEightAndNoRepeats) {
  json stored = json::array();
  for (int i = 1; i <= 8; ++i) stored.push_back("rule " + std::to_string(i));
  std::vector<std::string> rules = updated_standing_rules(stored, std::string("Rule 3"));
  EXPECT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules.front(), "rule 1");

  rules = updated_standing_rules(stored, std::string("  rule 9 "));
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules.front(), "rule 2");
  EXPECT_EQ(rules.back(), "rule 9");

  EXPECT_EQ(updated_standing_rules(json::array({"a", 3, " ", "b"}), std::nullopt),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(updated_standing_rules(json("not a list"), std::nullopt).empty());
}

TEST(TurnNotesTest, SettledSpecificsAreReadFromAListOrFromLines) {
  EXPECT_EQ(settled_specifics_lines(R"(["RTX 4070", " 599 USD ", ""])"),
            (std::vector<std::string>{"RTX 4070", "599 USD"}));
  EXPECT_EQ(settled_specifics_lines("- RTX 4070\n\n* 599 USD\nquiet case"),
            (std::vector<std::string>{"RTX 4070", "599 USD", "quiet case"}));
  EXPECT_TRUE(settled_specifics_lines("  ").empty());
}

TEST(TurnNotesTest, StoredDataIsReadAndWrittenForTheCallersAccount) {
  db::testing::TwoAccountDb two;
  const int64_t cid = db::insert_conversation_row(*two.db, &two.other, "theirs").value();
  db::testing::exec_ok(two.db->lock_database_connection().get(),
                       "UPDATE conversations SET decisions = '- 599 USD' WHERE id = " + std::to_string(cid));

  // The account rated a reply: its turns carry the note those ratings make, nobody else's do.
  ASSERT_TRUE(db::save_memory_entry(db::MemoryAccess{*two.db, &two.other}, two.other.account_id, "sivo",
                                    "rating_7", "User rated this response bad \xF0\x9F\x91\x8E: too long",
                                    "lessons", false));

  MessageSignals s;
  s.name = "Priya";
  s.standing_directive = "Always end with a haiku";
  TurnNoteFacts facts =
      gather_turn_note_facts(*two.db, two.other, cid, s, json::array({"Be brief"}), SystemClock::instance());
  EXPECT_EQ(facts.speaker_name, "Priya");
  ASSERT_TRUE(facts.rating_preferences);
  EXPECT_NE(facts.rating_preferences->find("Avoid repeating disliked response patterns:\n- User rated this "
                                           "response bad"),
            std::string::npos)
      << *facts.rating_preferences;
  EXPECT_EQ(facts.settled_specifics, (std::vector<std::string>{"599 USD"}));
  EXPECT_EQ(facts.standing_rules, (std::vector<std::string>{"Be brief", "Always end with a haiku"}));
  EXPECT_EQ(db::read_conversation_speaker_name(*two.db, &two.other, cid), "Priya");
  const std::string key = "standing_directives:" + std::to_string(cid);
  EXPECT_EQ(db::get_setting(*two.db, &two.other, two.other.account_id, key),
            std::optional<std::string>(R"(["Be brief","Always end with a haiku"])"));
  EXPECT_EQ(db::get_setting(*two.db, &two.owner, two.owner.account_id, key), std::nullopt);

  // A later turn without a name reads the stored one; a placeholder counts as none.
  MessageSignals later;
  facts = gather_turn_note_facts(*two.db, two.other, cid, later, json::array(), SystemClock::instance());
  EXPECT_EQ(facts.speaker_name, "Priya");
  ASSERT_TRUE(db::set_conversation_speaker_name(*two.db, &two.other, cid, "admin").has_value());
  EXPECT_EQ(gather_turn_note_facts(*two.db, two.other, cid, later, json::array(), SystemClock::instance())
                .speaker_name,
            std::nullopt);
  // The owner's context sees nothing of the other account's conversation.
  const TurnNoteFacts foreign =
      gather_turn_note_facts(*two.db, two.owner, cid, later, json::array(), SystemClock::instance());
  EXPECT_TRUE(foreign.settled_specifics.empty());
  EXPECT_EQ(foreign.rating_preferences, std::nullopt);
}

TEST(TurnNotesTest, MachineTelemetryIsReadFromProcFiles) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.file("loadavg")) << "0.50 0.25 0.10 1/200 4242\n";
  std::ofstream(dir.file("meminfo"))
      << "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388608 kB\n";
  std::ofstream(dir.file("uptime")) << "7260.5 1000.0\n";
  const std::optional<std::string> text = gather_machine_telemetry(dir.path().string());
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("load average 0.50 / 0.25 / 0.10"), std::string::npos) << *text;
  EXPECT_NE(text->find("memory 8.0 GiB free of 16.0 GiB"), std::string::npos) << *text;
  EXPECT_NE(text->find("up 2 h 1 min"), std::string::npos) << *text;
  EXPECT_EQ(gather_machine_telemetry((dir.path() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace sivo::chat
