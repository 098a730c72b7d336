// The ten answer guards, in their fixed order.
#include "chat/reply/answer_guards.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "chat/reply/compare_text.h"
#include "chat/reply/node_texts.h"
#include "chat/reply/quality_repair.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

using json = nlohmann::json;
using Phrases = std::span<const std::string_view>;

constexpr std::string_view kInternalStatus[] = {
    "local ai engine ready", "first launch can take a moment", "no_engine", "llama-server",
    "model returned an empty", "hidden instructions", "thinking tags", "desktop-control tasks",
    "chat/context compression", "no emojis unless requested", "never reveal", "e2e-calc-mission",
    "/tmp/mission_demo", "mission_demo", "memory graph", "memory-graph", "compiled memory graph packet",
    "memory manifest", "memory packet", "sivo brain packet", "device policy:", "sivo memory indicates",
    "internal artifact", "internal artifacts", "session notes", "long-horizon task", "long-horizon mission"};

constexpr std::string_view kSetupAsks[] = {"what should i say", "how would you explain", "give me", "challenge me",
                                           "quick check", "can you remember", "what is one", "what are the"};
constexpr std::string_view kSetupRestarts[] = {
    "what's the core message", "what is the core message", "what's the pitch about", "what is the pitch about",
    "what's the main goal", "what is the main goal", "tell me the core message", "let's hear your version",
    "hear your version first", "need to hear your current version", "what are you trying to say",
    "what simple thing would you like"};

constexpr std::string_view kCommonWords[] = {"the",  "and",  "you",  "that", "with",  "have",
                                             "this", "your", "what", "will", "would", "from",
                                             "they", "been", "does", "about", "there", "which"};

constexpr std::string_view kGarbled[] = {
    "local-local", "machine-saver", "showingin", "to the the", "at at", "control time zones",
    "with thing on the device", "believe me?", "sure it time", "on your time while", "you people's control",
    "keep it the pitch", "the pitch and answer honestly", "be: answer honestly", "core of is big",
    "let work on getting now", "build for up", "be showing sure reliable", "reliable a good to scale",
    "sure thing be", "sure to be consistent", "butonest", "ist is", "buton", "safly", "that's what is like:get",
    "for the past time", "let is a local ai", "chatg pt", "chat g pt", "sends your d", "send your d", "your d out",
    "sayto", "doesn'tsend", "ofsivo", "keep reliableible", "answer the next is like", "what:id rather",
    "your question requests questions", "what would be for", "be other questions", "not locally and doesn't send",
    "natural and natural", "let start the plain time", "andi'll", "never left leave", "requests never left",
    "larger on bigger time", "control to other times", "i can play today show",
    "help see what does real interaction", "have on the platform", "provide evidence to back time",
    "about are designing", "not a big public tool but on", "i am build be", "act for first time", "i don't't",
    "toprove", "just is be", "sure yousel", "surely. the weakest part istuman", "istuman", "shouldi", "stiong",
    "thet time", "aiing", "tound", "andd to", "answer honestly:the", "what thet", "work t a", "ver trust",
    "human beings is", "maintaining forward now", "build able setting", "responses parts short",
    "keep the other responses", "step by step. keep the other", "let's focus a friend chat",
    "where service; be will be", "can speak your device", "connect with, and then help",
    "what might make different forend", "sure, let the weakest part", "pointful and honest",
    "when working talking with", "friend talk chat together", "the first task"};

constexpr std::string_view kGenericAlways[] = {
    "[name]", "let me know what you're actually doing", "what you're actually doing",
    "things that feel like friends to work from home", "both fun and easy to understand", "i'm not a robot",
    "i don't have beliefs", "i do not have beliefs", "not about being smart", "not trying to be smarter",
    "you get what you need, right", "how do i answer honestly", "favorite color", "ai vs. human",
    "how did the initial rehearsal go", "tiny change to the color filter", "ready to rehearse. what's the core idea",
    "what's the core idea of your pitch"};

bool has(std::string_view text, std::string_view phrase) { return contains_phrase(text, phrase); }
bool has_any(std::string_view text, Phrases phrases) { return contains_any_phrase(text, phrases); }
bool has_any_of(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return contains_any_phrase(text, Phrases(phrases.begin(), phrases.size()));
}
bool lacks_all(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return !has_any_of(text, phrases);
}
bool lacks_some(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (!has(text, p)) return true;
  return false;
}

size_t word_count(std::string_view normalised) { return count_words(normalised); }

bool plain_latin(std::string_view answer) {
  for (const auto& c : text::decode_chars(answer)) {
    if (c.cp < 0x80) continue;
    if (u_isalpha(static_cast<UChar32>(c.cp))) return false;
  }
  return true;
}

const std::string* string_member(const json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  const auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The newest `limit` messages of the role, newest first (content null when not a string).
std::vector<const std::string*> newest_of_role(const json& messages, std::string_view role, size_t limit) {
  std::vector<const std::string*> out;
  if (!messages.is_array()) return out;
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < limit; ++it) {
    const std::string* r = string_member(*it, "role");
    if (!r || *r != role) continue;
    out.push_back(string_member(*it, "content"));
  }
  return out;
}

bool prompt_copy(const std::string& user_lower, const std::string& answer_lower, const std::string& p,
                 const std::string& a) {
  if (p.empty() || a.empty()) return false;
  if (p == a) return true;
  const double sim = text_overlap_similarity(p, a);
  // Each test that does not hold leaves the next one to try.
  if (has(user_lower, "what should i say") && has(answer_lower, "what should i say") && sim >= 0.55) return true;
  if (has(user_lower, "different from chatgpt") && has(answer_lower, "chatgpt") && answer_lower.ends_with("?") &&
      sim >= 0.45)
    return true;
  const size_t wa = word_count(a), wp = word_count(p);
  return wa >= 6 && wp >= 6 && wa <= wp + 4 && sim >= 0.82;
}

bool self_repetition(const json& messages, const std::string& a) {
  if (word_count(a) < 8) return false;
  for (const std::string* content : newest_of_role(messages, "assistant", 12)) {
    if (!content) continue;
    const std::string c = normalize_for_compare(*content);
    if (c.empty()) continue;
    if (c == a || (word_count(c) >= 8 && text_overlap_similarity(c, a) >= 0.78)) return true;
  }
  return false;
}

bool user_context_copy(const json& messages, const std::string& a) {
  if (word_count(a) < 10) return false;
  for (const std::string* content : newest_of_role(messages, "user", 6)) {
    if (!content) continue;
    const std::string c = normalize_for_compare(*content);
    if (word_count(c) < 8) continue;
    if (a.find(c) != std::string::npos || text_overlap_similarity(c, a) >= 0.78) return true;
  }
  return false;
}

bool memory_parrot(const json& messages, std::string_view trimmed) {
  const std::string m = strip_to_words(trimmed);
  if (m.empty() || text::split_whitespace(m).size() < 3 || trimmed.size() > 400) return false;
  constexpr std::string_view kMarker = "<system-reminder>";
  for (const std::string* content : newest_of_role(messages, "user", 2)) {
    if (!content) continue;
    size_t at = content->find(kMarker);
    while (at != std::string::npos) {
      const size_t start = at + kMarker.size();
      const size_t next = content->find(kMarker, start);
      const std::string_view piece = std::string_view(*content).substr(
          start, next == std::string::npos ? std::string::npos : next - start);
      // The arithmetic worked out for the answer is there to be given, not a private line.
      const bool worked = text::trim(piece).starts_with(kWorkedArithmeticHead);
      if (!worked && strip_to_words(piece).find(m) != std::string::npos) return true;
      at = next;
    }
  }
  return false;
}

bool garbled(const std::string& lower, const std::string& a) {
  std::set<std::string_view> seen;
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    const bool letter = i < lower.size() && lower[i] >= 'a' && lower[i] <= 'z';
    if (letter) continue;
    const std::string_view piece(lower.data() + start, i - start);
    for (std::string_view w : kCommonWords)
      if (piece == w) seen.insert(w);
    start = i + 1;
    if (seen.size() >= 2) break;
  }
  if (seen.size() >= 2 && has_any(lower, kGarbled)) return true;
  const auto words = text::split_whitespace(a);
  for (size_t i = 2; i < words.size(); ++i)
    if (words[i].size() > 1 && words[i] == words[i - 1] && words[i] == words[i - 2]) return true;
  return false;
}

bool too_generic(const std::string& u, const std::string& l, std::string_view trimmed, const std::string& a) {
  const size_t w = word_count(a);
  const bool unspaced = has_unspaced_script(trimmed);
  const bool latin = plain_latin(trimmed);
  const bool short_list = has_any_of(u, {"three words", "3 words", "what are the"}) && has_any_of(u, {"feel", "pitch", "remember"});

  if (has_any(l, kGenericAlways) || (has(l, "ready to rehearse") && has(l, "core message"))) return true;
  if (short_list && (has_any_of(l, {"got it", "show me"}) || (latin && lacks_some(l, {"local", "useful", "human"}))))
    return true;
  if (has(u, "different from chatgpt") &&
      (has(l, "sivo's is") || (latin && !has(l, "cloud")) || (latin && lacks_all(l, {"local", "device"})) ||
       (latin && lacks_all(l, {"control", "own"}))))
    return true;
  if (has_any_of(u, {"warmer", "less salesy"}) &&
      (has_any_of(l, {"this is a great question because", "this is a common point", "here is how to explain",
                   "it is different because", "let's make it more conversational", "it's not just a chat",
                   "got it. now"}) ||
       (latin && lacks_all(l, {"local", "control", "data centre"}))))
    return true;
  if (has(u, "closing line") && ((w >= 1 && w <= 4 && !unspaced) || has(l, "good luck"))) return true;
  if (has(u, "bigger vision") &&
      (has_any_of(l, {"summarize a note", "summarise a note", "switch a setting"}) || (latin && !has(l, "local")) ||
       (latin && lacks_all(l, {"device", "devices"})) || (latin && lacks_all(l, {"grow", "scale"}))))
    return true;
  if (has(u, "can you remember") &&
      (has(l, "show me") || refuses_chat_context(trimmed) || (latin && lacks_some(l, {"local", "useful", "human"}))))
    return true;
  if (has(u, "respond to what i just said") &&
      has_any_of(l, {"both fun and easy to understand", "things that feel like friends"}))
    return true;
  if (has(u, "live demo") &&
      (has_any_of(l, {"i can try", "run a quick", "see what breaks", "say hello", "say \"hello\"", "screen i am on",
                   "recording a 30-second video", "typing a simple sentence"}) ||
       (latin && lacks_all(l, {"sivo", "local app"})) ||
       (latin && lacks_all(l, {"note", "setting", "summarize", "summarise", "switch"})) || (latin && !has(l, "show"))))
    return true;
  if (has(u, "weakest part") && latin && lacks_all(l, {"reliability", "proof", "prove", "evidence"})) return true;
  if (has_any_of(u, {"explain sivo", "normal people"}) &&
      (l.starts_with("got it") || has_any_of(l, {"let me translate", "i can help explain", "autonomous agent"}) ||
       (latin && !(has(l, "local") && has_any_of(l, {"device", "phone"})))))
    return true;
  if (has_any_of(u, {"how do i say that cleaner", "rough pitch"}) &&
      (has_any_of(l, {"what would you like to rehearse", "what's the goal", "what is the goal", "do you have a draft",
                   "if yes, paste it here"}) ||
       (latin && lacks_all(l, {"one local ai app", "ordinary people", "phone", "business"}))))
    return true;
  if (has(u, "respond to what i just said") &&
      has_any_of(l, {"vibes", "what's the next thing we're trying to build", "local-first useful human",
                  "local-first, useful, human vibe", "how is the demo going", "how are you doing",
                  "what's the one thing you want to highlight", "what is the one thing you want to highlight",
                  "one thing you want to highlight most", "rehearse your pitch", "sharpening it right now"}))
    return true;
  if (has(u, "respond to what i just said") && has(u, "ask me one useful follow-up")) {
    const bool no_question = trimmed.find('?') == std::string_view::npos &&
                             trimmed.find("\xEF\xBC\x9F") == std::string_view::npos &&
                             trimmed.find("\xD8\x9F") == std::string_view::npos;
    if (no_question || (latin && lacks_all(l, {"judge", "demo", "practise", "practice", "hardest", "next"})))
      return true;
  }
  if (has_any_of(u, {"calmer version", "in my voice"}) &&
      (has_any_of(l, {"isn't proving reliability", "is not proving reliability"}) || l.starts_with("that's okay") ||
       (latin && lacks_all(l, {"reliability", "reliable", "proof", "prove", "showing what works", "what works now"}))))
    return true;
  if (short_list && ((w > 8 && !unspaced) || has(l, "my pitch is now"))) return true;
  if (has(u, "closing line") && ((w > 18 && !unspaced) || (latin && lacks_all(l, {"sivo", "ai", "local", "useful"}))))
    return true;
  return false;
}

}  // namespace

std::optional<std::string_view> answer_quality_verdict(std::string_view user_text, const json& messages,
                                                       std::string_view answer) {
  const std::string_view trimmed = text::trim(answer);
  if (trimmed.empty()) return "empty reply";
  const std::string lower = text::ascii_lower(trimmed);
  const std::string user_lower = text::ascii_lower(user_text);
  if (has_any(lower, kInternalStatus)) return "internal status leaked into the answer";
  if (refuses_chat_context(trimmed)) return kContextDenialVerdict;
  const std::string p = normalize_for_compare(user_text);
  const std::string a = normalize_for_compare(trimmed);
  if (prompt_copy(user_lower, lower, p, a)) return "answer copied the user's prompt instead of replying";
  if (self_repetition(messages, a)) return kRepeatedAnswerVerdict;
  if (user_context_copy(messages, a)) return kCopiedContextVerdict;
  if (memory_parrot(messages, trimmed)) return "answer parroted a private memory line instead of replying";
  if (has_any(user_lower, kSetupAsks) && has_any(lower, kSetupRestarts))
    return "answer restarted setup instead of answering the current turn";
  if (garbled(lower, a)) return "answer had garbled human-chat wording";
  if (too_generic(user_lower, lower, trimmed, a)) return "answer was too generic for the current turn";
  return std::nullopt;
}

}  // namespace sivo::chat
