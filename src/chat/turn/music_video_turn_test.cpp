#include "chat/turn/music_video_turn.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(MusicVideoTurn, InputsComeFromTheFirstSongAndTheWordsAfterLyrics) {
  const json attachments = json::array({{{"path", "/api/uploads/a.png"}, {"kind", "image"}},
                                        {{"path", "  /api/uploads/song.wav "}, {"mime", "audio/wav"}},
                                        {{"path", "/api/uploads/other.mp3"}},
                                        {{"path", "/api/uploads/b.jpg"}},
                                        {{"path", "/api/uploads/c.jpg"}},
                                        {{"path", "/api/uploads/d.jpg"}},
                                        {{"path", "/api/uploads/e.jpg"}}});
  const MusicVideoInputs in = music_video_inputs("make my video\nLyrics:\n la la \n", attachments);
  EXPECT_EQ(in.song, "/api/uploads/song.wav");
  EXPECT_EQ(in.lyrics, "la la");
  EXPECT_EQ(in.identity_references, (std::vector<std::string>{"/api/uploads/a.png", "/api/uploads/b.jpg",
                                                              "/api/uploads/c.jpg", "/api/uploads/d.jpg"}));
  const json body = music_video_creation_body("make my video", in);
  EXPECT_EQ(body["performer_presence"], "intercut");
  EXPECT_EQ(body["audio_path"], "/api/uploads/song.wav");
  EXPECT_EQ(body["purpose"], "music_project");
  EXPECT_EQ(body["max_retries_per_shot"], 3);
  EXPECT_EQ(music_video_creation_body("x", MusicVideoInputs{})["identity_reference_paths"], json::array());
  EXPECT_EQ(music_video_creation_body("x", MusicVideoInputs{})["performer_presence"], "none");

  EXPECT_EQ(music_video_inputs("LYRICS: upper", json::array()).lyrics, "upper");
  EXPECT_FALSE(music_video_inputs("lyrics: lower", json::array()).lyrics);
  EXPECT_FALSE(music_video_inputs("Lyrics:   ", json::array()).lyrics);
  // A blank path on the first song counts as no song.
  EXPECT_FALSE(
      music_video_inputs("x", json::array({{{"path", " "}, {"kind", "audio"}}, {{"path", "/s.mp3"}}})).song);
}

TEST(MusicVideoTurn, MissingInputsAreAskedForByName) {
  MusicVideoInputs in;
  EXPECT_EQ(
      *music_video_missing_inputs_reply(in),
      "I can run this as a complete autonomous music-video project, but I need you to attach the song file "
      "and "
      "include the words after `Lyrics:`. I won't guess the master audio or silently reuse rejected clips.");
  in.lyrics = "la";
  EXPECT_NE(music_video_missing_inputs_reply(in)->find("need you to attach the song file. "),
            std::string::npos);
  in = {};
  in.song = "/s.wav";
  EXPECT_NE(music_video_missing_inputs_reply(in)->find("need you to include the words after `Lyrics:`."),
            std::string::npos);
  in.lyrics = "la";
  EXPECT_FALSE(music_video_missing_inputs_reply(in));
}

TEST(MusicVideoTurn, TheCreationReplyDescribesTheReturnedPlan) {
  const json answer = {{"ok", true},
                       {"job_id", "media_1234"},
                       {"project",
                        {{"plan",
                          {{"shot_count", 4},
                           {"identity_shot_count", 0},
                           {"performer_presence", "none"},
                           {"duration_seconds", 6.0},
                           {"edit_rhythm", {{"beat_aligned", true}}}}}}}};
  const std::string reply = music_video_creation_reply(answer);
  EXPECT_TRUE(reply.starts_with(
      "I\u2019ve directed project `media_1234` as a 4-shot arc over 6.0 s of the song, cut on "
      "the song's beats. No shot asks for the supplied performer (presence: none)"))
      << reply;
  EXPECT_EQ(reply.find("dad"), std::string::npos);
  json performer = answer;
  performer["project"]["plan"]["identity_shot_count"] = 2;
  performer["project"]["plan"]["performer_presence"] = "intercut";
  EXPECT_NE(music_video_creation_reply(performer).find(
                "The supplied performer appears in 2 of them (presence: intercut)"),
            std::string::npos);
  EXPECT_TRUE(music_video_creation_reply(json::object())
                  .starts_with("I\u2019ve directed project `unknown` as a 0-shot arc"));
  EXPECT_EQ(music_video_creation_reply({{"error", "Song duration is required."}}),
            "The music-video project did not start: Song duration is required.");
}

TEST(MusicVideoTurn, RevisionsFindTheJobAndTheShotsNamed) {
  const std::string id = "media_0123456789abcdef0123456789";
  EXPECT_EQ(find_music_video_job_id({"fix shot_2", "project `" + id + "` started", "media_short"}), id);
  EXPECT_FALSE(find_music_video_job_id({"media_short", "nothing here"}));
  const std::vector<std::pair<std::string, json>> shots = {
      {"redo only shot_3 with more light", {2}},
      {"fix shot_2 and SHOT_5", {1, 4}},
      {"shot_0 again", json::array()},
      {"only shot_x then shot_4", {3}},
  };
  for (const auto& [message, indices] : shots)
    EXPECT_EQ(music_video_revision_body(message)["shot_indices"], indices) << message;
  const std::vector<std::pair<std::string, json>> identity = {
      {"make it story only", false}, {"add a performer shot", true}, {"Show Performer here", true},
      {"more light", nullptr},       {"Show my dad in the chorus", true}, {"include my dad", true},
      {"show the performer", nullptr}, {"no performer, never show my dad", false},
  };
  for (const auto& [message, flag] : identity)
    EXPECT_EQ(music_video_revision_body(message)["identity_required"], flag) << message;
  EXPECT_EQ(music_video_revision_body("x")["max_retries_per_shot"], 4);

  EXPECT_EQ(music_video_revision_reply(id, {{"revised_shot_indices", {1, 4}}}, "fix *shot_2* and SHOT_5"),
            "I kept the same production `" + id +
                "` and reopened shot_002, shot_005 inside the existing edit. Your direction was: \u201cfix  "
                "shot_2  and "
                "SHOT_5\u201d. I\u2019m preserving the approved material around it, generating replacement "
                "candidates "
                "now, and checking the literal action and spatial composition\u2014not merely accepting a "
                "similar mood. "
                "Operator\u2019s live card will show each candidate and the concrete reason I accept or "
                "reject it.");
  EXPECT_NE(music_video_revision_reply(id, json::object(), "x").find("reopened the currently failed shot"),
            std::string::npos);
  EXPECT_NE(music_video_revision_reply(id, json::object(), "reuse candidate 2")
                .find("promoted archived candidate 2"),
            std::string::npos);
  EXPECT_EQ(music_video_revision_reply(id, {{"error", "busy"}}, "x"),
            "I reviewed the existing production and could not apply that revision yet: busy");
}

}  // namespace
}  // namespace sivo::chat
