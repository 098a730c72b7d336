#include "chat/turn/video_watch_turn.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "core/text_scan.h"
#include "server/observation_frame.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 8> kTitlePhrases = {"video called ", "video titled ", "video named ",
                                                           "song called ",  "track called ",  "called ",
                                                           "titled ",       "named "};
constexpr std::array<std::string_view, 7> kRequestTails = {" and tell me", " and describe", " and summar",
                                                           " and explain", " then tell me", ", then ",
                                                           " and let me know"};
constexpr std::array<std::string_view, 18> kLeadingWords = {
    "could you please ", "can you please ", "would you please ", "could you ", "can you ", "would you ",
    "please ",           "go and ",         "go ",               "find and ",  "find me ", "find ",
    "look up ",          "i watched ",      "watching ",         "watch ",     "the ",     "a "};
constexpr std::array<std::string_view, 22> kUnusableTitle = {
    "the video",   "that video",          "this video",           "the clip",        "that clip",
    "the song",    "that song",           "the footage",          "that footage",    "the trailer",
    "that trailer", "pick one",           "say which",            "describe what happens",
    "tell me what happens", "bullet point", "what did you think", "would you recommend",
    "who has not seen", "a song you know", "a video you know",    "any video"};
// Video sites, each as its host followed by a slash or its watch path.
constexpr std::array<std::string_view, 7> kVideoSites = {"youtube.com/watch", "youtu.be/",   "m.youtube.com/",
                                                          "youtube.com/shorts/", "vimeo.com/", "tiktok.com/",
                                                          "dailymotion.com/"};

bool points_at_video(std::string_view lower) {
  for (std::string_view site : kVideoSites)
    if (text::contains(lower, site)) return true;
  if (text::contains(lower, ".m3u8")) return true;
  if (!text::contains(lower, "http://") && !text::contains(lower, "https://")) return false;
  for (std::string_view ext : {".mp4", ".webm", ".mkv", ".mov"})
    if (text::contains(lower, ext)) return true;
  return false;
}

std::string_view strip_quotes(std::string_view s, std::string_view quotes) {
  s = text::trim(s);
  while (!s.empty() && quotes.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && quotes.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return text::trim(s);
}

std::optional<std::string> first_address(std::string_view message) {
  for (std::string_view rest = message; !rest.empty();) {
    const size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n");
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    const std::string lower = text::ascii_lower(word);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) continue;
    while (!word.empty() && std::string_view("!\"'),.>?]").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

// The text after a title phrase, cut at a line break, "!", "?", an em dash, then " - ".
std::optional<std::string> phrased_title(std::string_view message, std::string_view lower) {
  for (std::string_view phrase : kTitlePhrases) {
    const size_t at = lower.find(phrase);
    if (at == std::string_view::npos) continue;
    std::string_view title = message.substr(at + phrase.size());
    size_t cut = title.find_first_of("\n!?");
    cut = std::min(cut, title.find("\u2014"));
    title = title.substr(0, cut);
    title = title.substr(0, title.find(" - "));
    title = strip_quotes(title, "\"'");
    if (!title.empty()) return std::string(title);
    return std::nullopt;
  }
  return std::nullopt;
}

// The text between the first opening quote and the next closing one, of 3 characters or more.
std::optional<std::string> quoted_title(std::string_view message) {
  static constexpr std::array<std::string_view, 4> kOpen = {"\"", "'", "\u201c", "\u2018"};
  static constexpr std::array<std::string_view, 4> kClose = {"\"", "'", "\u201d", "\u2019"};
  size_t best = std::string_view::npos, width = 0;
  for (std::string_view q : kOpen)
    if (const size_t at = message.find(q); at < best) {
      best = at;
      width = q.size();
    }
  if (best == std::string_view::npos) return std::nullopt;
  const std::string_view rest = message.substr(best + width);
  size_t end = std::string_view::npos;
  for (std::string_view q : kClose) end = std::min(end, rest.find(q));
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view title = text::trim(rest.substr(0, end));
  if (title.size() < 3) return std::nullopt;
  return std::string(title);
}

// The message's first sentence, cut at a request tail and stripped of leading request words; used
// only when it has two words or more and names nothing as vague as "the video".
std::optional<std::string> derived_title(std::string_view message) {
  std::string_view sentence = message.substr(0, message.find_first_of(".?!"));
  std::string lower = text::ascii_lower(sentence);
  size_t cut = lower.size();
  for (std::string_view tail : kRequestTails) cut = std::min(cut, lower.find(tail));
  sentence = text::trim(sentence.substr(0, cut));
  for (bool dropped = true; dropped;) {
    dropped = false;
    lower = text::ascii_lower(sentence);
    for (std::string_view lead : kLeadingWords)
      if (lower.starts_with(lead)) {
        sentence = text::trim(sentence.substr(lead.size()));
        dropped = true;
        break;
      }
  }
  sentence = strip_quotes(sentence, "\"");
  lower = text::ascii_lower(sentence);
  size_t words = 0;
  for (bool in_word = false; char c : sentence) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (words < 2) return std::nullopt;
  for (std::string_view vague : kUnusableTitle)
    if (text::contains(lower, vague)) return std::nullopt;
  return std::string(sentence);
}

}  // namespace

std::optional<VideoWatchSource> video_watch_source(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  if (!points_at_video(lower)) return std::nullopt;
  if (auto address = first_address(message)) return VideoWatchSource{std::move(*address), true};
  for (auto title : {phrased_title(message, lower), quoted_title(message), derived_title(message)})
    if (title) return VideoWatchSource{std::move(*title), false};
  return std::nullopt;
}

std::string watched_video_message(std::string_view source, bool ok, std::string_view record,
                                  std::string_view message, std::string_view observed_at) {
  server::VisualObservation look;
  look.kind = server::ObservationKind::video;
  look.source = std::string(source);
  look.model = "the node's video watching";
  look.observed_at = std::string(observed_at);
  if (ok) {
    look.limitations.emplace_back("this is your record of the video, not the video itself");
    look.text = std::string(record);
    look.can_look_again = true;
    return server::frame_visual_observation(look) +
           "\n\nAnswer their message from that record. You did watch it, so never say you cannot watch videos "
           "- you just watched this one. Give no model name, number, speed or recommendation that the record "
           "does not contain, and where the record is unclear say so rather than settling it. Their message: " +
           std::string(message);
  }
  look.verification = server::ObservationVerification::look_failed;
  look.text = "The video could not be watched: " + std::string(record);
  return server::frame_visual_observation(look) +
         "\n\nTell them plainly that you could not fetch it and say what went wrong. Do not answer from memory "
         "about what is in the video, and do not give any model name, number, speed or technique as if it "
         "came from it. Their message: " +
         std::string(message);
}

}  // namespace sivo::chat
