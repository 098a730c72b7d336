// Learning personal facts from what a person says about themselves.
#include "chat/learn/personal_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_entries.h"
#include "operator/door/model.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kPersonalPhrases[] = {"my name is ",
                                                 "my audit codename is ",
                                                 "my codename is ",
                                                 "my soak codename is ",
                                                 "i'm called ",
                                                 "call me ",
                                                 "i work at ",
                                                 "i work for ",
                                                 "i'm a ",
                                                 "i am a ",
                                                 "i live in ",
                                                 "i'm in ",
                                                 "i am in ",
                                                 "i'm from ",
                                                 "i am from ",
                                                 "i like ",
                                                 "i love ",
                                                 "i prefer ",
                                                 "i use ",
                                                 "i speak ",
                                                 "my job is ",
                                                 "my email is ",
                                                 "my phone is ",
                                                 "my communication style preference is ",
                                                 "my response style preference is ",
                                                 "my writing preference is ",
                                                 "my preferred communication style is ",
                                                 "my test identifier is ",
                                                 "my project codename is ",
                                                 "project codename is ",
                                                 "i am working on ",
                                                 "i'm working on ",
                                                 "i'm interested in ",
                                                 "i am interested in ",
                                                 "my favorite ",
                                                 "my favourite ",
                                                 "my dog is ",
                                                 "my cat is ",
                                                 "my pet is ",
                                                 "my birthday is ",
                                                 "i was born ",
                                                 "actually i live in ",
                                                 "actually, i live in ",
                                                 "actually i'm in ",
                                                 "actually, i'm in ",
                                                 "i moved to ",
                                                 "actually my name is ",
                                                 "actually, my name is ",
                                                 "actually my favorite ",
                                                 "actually, my favorite "};
// The person's family and partner: what they tell of one is kept when it lasts (where they live,
// what they are called, where they work), not a passing state ("my son is ill").
constexpr std::string_view kRelations[] = {"my sister",  "my brother", "my mother",  "my mum",
                                           "my mom",     "my father",  "my dad",     "my wife",
                                           "my husband", "my partner", "my son",     "my daughter"};
constexpr std::string_view kLastingRelationFacts[] = {" lives in ", " is called ", " is named ", "'s name is ",
                                                      " works at ", " works as ",  " works for "};
constexpr std::string_view kPassing[] = {" right now",      " today",        " tonight", " this morning",
                                         " this afternoon", " this evening", " for now"};
constexpr std::string_view kContrast[] = {" but ", " although ", " except "};
constexpr std::string_view kSecretWords[] = {
    "password",    "passphrase",      "secret key",  "api key",     "access token", "refresh token",
    "private key", "recovery phrase", "seed phrase", "credit card", "card number",  "social security",
    "ssn"};
constexpr std::string_view kEdgeChars = "!',.:;?\"`";

struct KeyRow {
  std::string_view phrase, key;
};
constexpr KeyRow kKeyRows[] = {{"my favorite color", "favorite_color"},
                               {"my favourite color", "favorite_color"},
                               {"my favorite food", "favorite_food"},
                               {"my favourite food", "favorite_food"},
                               {"my favorite drink", "favorite_drink"},
                               {"my favorite movie", "favorite_movie"},
                               {"my favorite music", "favorite_music"},
                               {"my favorite song", "favorite_song"},
                               {"my favorite book", "favorite_book"},
                               {"my favorite game", "favorite_game"},
                               {"my favorite sport", "favorite_sport"},
                               {"my favorite team", "favorite_team"},
                               {"my favorite language", "favorite_language"},
                               {"my favorite editor", "favorite_editor"},
                               {"my favorite psu", "favorite_psu"},
                               {"my dog is", "user_dog"},
                               {"my cat is", "user_cat"},
                               {"my pet is", "user_pet"},
                               {"my soak codename", "user_soak_codename"},
                               {"my audit codename", "user_soak_codename"},
                               {"my codename is", "user_codename"},
                               {"my name is", "user_name"},
                               {"i'm called", "user_name"},
                               {"i am called", "user_name"},
                               {"call me", "user_name"},
                               {"i live in", "user_location"},
                               {"i'm in", "user_location"},
                               {"i am in", "user_location"},
                               {"i moved to", "user_location"},
                               {"i'm from", "user_origin"},
                               {"i am from", "user_origin"},
                               {"i work at", "user_employer"},
                               {"i work for", "user_employer"},
                               {"my job is", "user_job"},
                               {"i'm a ", "user_role"},
                               {"i am a ", "user_role"},
                               {"i prefer", "preference"},
                               {"i like", "likes"},
                               {"i love", "likes"},
                               {"i use", "tools"},
                               {"i speak", "languages"},
                               {"my communication style preference", "communication_style"},
                               {"my response style preference", "communication_style"},
                               {"my writing preference", "communication_style"},
                               {"my preferred communication style", "communication_style"},
                               {"my test identifier is", "user_test_identifier"},
                               {"my project codename", "user_project_codename"},
                               {"project codename", "user_project_codename"},
                               {"i am working on", "user_current_project"},
                               {"i'm working on", "user_current_project"},
                               {"my birthday", "user_birthday"},
                               {"i was born", "user_birthday"}};

std::string clean_statement(std::string_view text) {
  return std::string(text::strip_chars(text::trim(text::collapse_white_space(text)), kEdgeChars));
}

bool names_secret(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Words that, right before "remember", ask for the opposite.
constexpr std::string_view kKeepNegations[] = {
    "don't remember", "dont remember", "do not remember", "never remember", "don\xE2\x80\x99t remember",
    "forget"};

// The message with every sentence that asks for something not to be kept blanked out (its
// separator stays, so the other sentences split as before).
std::string without_pieces_asking_not_to_keep(std::string_view message) {
  std::string out(message);
  size_t start = 0;
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i < out.size() && !ends_statement_piece(out, i)) continue;
    const std::string lower = text::ascii_lower(std::string_view(out).substr(start, i - start));
    if (std::any_of(std::begin(kKeepNegations), std::end(kKeepNegations),
                    [&](std::string_view n) { return lower.find(n) != std::string::npos; }))
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
                out.begin() + static_cast<std::ptrdiff_t>(i), ' ');
    start = i + 1;
  }
  return out;
}

struct ProfileLine {
  std::optional<std::string> key;
  std::string value;
};

ProfileLine read_profile_line(std::string_view line) {
  if (line.starts_with("- [")) {
    const size_t close = line.find("] ", 3);
    if (close != std::string_view::npos) {
      const std::string_view key = text::trim(line.substr(3, close - 3));
      const std::string_view value = text::trim(line.substr(close + 2));
      if (!key.empty() && !value.empty()) return {std::string(key), std::string(value)};
    }
  }
  if (line.starts_with("- ")) {
    const std::string value(line.substr(2));
    return {fact_key_for_statement(value), value};
  }
  return {fact_key_for_statement(line), std::string(line)};
}

std::string write_profile_line(const ProfileLine& l) {
  return l.key ? fmt::format("- [{}] {}", *l.key, l.value) : "- " + l.value;
}

}  // namespace

bool ends_statement_piece(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '\n' || c == '!' || c == '?') return true;
  // A full stop inside a word ("sam@example.com", "10.0.0.5", "v1.2") ends nothing.
  if (c == '.') return i + 1 >= text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])) != 0;
  return false;
}

bool should_learn_facts_from_message(std::string_view message, size_t statement_count) {
  if (statement_count == 0) return false;
  if (message.find('?') != std::string_view::npos) return false;
  const std::string lower = text::ascii_lower(message);
  for (std::string_view p : {"/op ", "/operator ", "/plan "})
    if (lower.starts_with(p)) return false;
  if (message.starts_with("!")) return false;
  if (message.find('/') != std::string_view::npos) return false;
  for (std::string_view p :
       {"fix ", "open ", "build ", "create ", "write ", "run ", "install ", "debug ", "test "})
    if (lower.starts_with(p)) return false;
  return true;
}

std::optional<std::string> fact_key_for_statement(std::string_view statement) {
  const std::string lower = text::ascii_lower(statement);
  for (const KeyRow& row : kKeyRows)
    if (lower.find(row.phrase) != std::string::npos) return std::string(row.key);
  return std::nullopt;
}

bool rejects_personal_fact(std::string_view text) {
  const size_t n = text::char_count(text);
  if (n < 5 || n > 240) return true;
  if (names_secret(text)) return true;
  const std::string lower = text::ascii_lower(text);
  for (std::string_view p :
       {" right now", " today", " tonight", " this morning", " this afternoon", " this evening"})
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::string normalize_to_words(std::string_view text) {
  std::string spaced;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    spaced += keep ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : ' ';
  }
  return text::collapse_white_space(spaced);
}

std::vector<std::string_view> statement_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !ends_statement_piece(text, i)) continue;
    const std::string_view piece = text::trim(text.substr(start, i - start));
    start = i + 1;
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

std::vector<std::string> extract_personal_statements(std::string_view message) {
  std::vector<std::string> kept;
  for (const std::string_view piece : statement_pieces(message)) {
    const std::string lower = text::ascii_lower(piece);
    if (std::any_of(std::begin(kPassing), std::end(kPassing),
                    [&](std::string_view p) { return lower.find(p) != std::string::npos; }))
      continue;
    std::vector<std::string_view> phrases(std::begin(kPersonalPhrases), std::end(kPersonalPhrases));
    // A relation's fact the person asks to be remembered is kept by the remember request itself,
    // once: a second copy here made two recalled lines of one fact.
    if (lower.find("remember") == std::string::npos &&
        std::any_of(std::begin(kLastingRelationFacts), std::end(kLastingRelationFacts),
                    [&](std::string_view f) { return lower.find(f) != std::string::npos; }))
      phrases.insert(phrases.end(), std::begin(kRelations), std::end(kRelations));
    for (std::string_view phrase : phrases) {
      const size_t at = lower.find(phrase);
      if (at == std::string::npos) continue;
      std::string statement = text::collapse_white_space(text::utf8_safe_cut_bytes(piece.substr(at), 200));
      const std::string st_lower = text::ascii_lower(statement);
      for (std::string_view c : kContrast) {
        if (const size_t cut = st_lower.find(c); cut != std::string::npos) {
          statement = std::string(text::trim(std::string_view(statement).substr(0, cut)));
          break;
        }
      }
      statement = std::string(text::strip_chars(statement, kEdgeChars));
      if (statement.size() < 6 || statement.size() > 199 || rejects_personal_fact(statement)) continue;
      const bool seen = std::any_of(kept.begin(), kept.end(), [&](const std::string& s) {
        return text::ascii_lower(s) == text::ascii_lower(statement);
      });
      if (!seen) kept.push_back(std::move(statement));
    }
  }
  return kept;
}

std::optional<UserFact> parse_user_fact_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view value = text::trim(line.substr(colon + 1));
  if (value.empty() || text::char_count(value) > 200) return std::nullopt;
  std::string slug;
  bool gap = false;
  for (char c : text::trim(line.substr(0, colon))) {
    if (slug.size() >= 40) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '_';
    gap = false;
    slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (slug.empty()) return std::nullopt;
  return UserFact{"user_" + slug, std::string(value)};
}

std::vector<UserFact> collect_user_facts(const MessageSignals& signals, std::string_view message) {
  std::vector<UserFact> out;
  if (signals.ran) {
    for (const std::string& line : signals.about_the_person) {
      if (names_secret(line)) continue;
      if (auto fact = parse_user_fact_line(line)) out.push_back(std::move(*fact));
    }
    return out;
  }
  for (std::string& statement : extract_personal_statements(message)) {
    UserFact fact{fact_key_for_statement(statement), statement};
    if (!fact.key) {
      const std::string lower = text::ascii_lower(statement);
      if (lower.find("my email is") != std::string::npos) fact.key = "user_email";
      if (lower.find("my phone is") != std::string::npos) fact.key = "user_phone";
    }
    out.push_back(std::move(fact));
  }
  return out;
}

void upsert_user_profile_line(std::mutex& profile_lock, std::string_view raw,
                              const std::filesystem::path& folder) {
  const std::string statement = clean_statement(raw);
  if (statement.empty() || rejects_personal_fact(statement)) return;
  std::lock_guard<std::mutex> held(profile_lock);
  const std::string current = operator_::load_user_profile(folder, "sivo");
  const std::optional<std::string> new_key = fact_key_for_statement(statement);
  const std::string new_words = normalize_to_words(statement);
  std::vector<std::string> out;
  bool written = false;
  for (std::string_view raw_line : text::split_at_newlines(current)) {
    const std::string_view line = text::trim(raw_line);
    if (line.empty()) continue;
    const ProfileLine l = read_profile_line(line);
    if (new_key && l.key == new_key) {
      if (!written) out.push_back(write_profile_line({new_key, statement}));
      written = true;
    } else if (normalize_to_words(l.value) == new_words) {
      if (!written) out.push_back(write_profile_line(l));
      written = true;
    } else {
      out.push_back(write_profile_line(l));
    }
  }
  if (!written) out.push_back(write_profile_line({new_key, statement}));
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
  (void)operator_::write_user_profile_file(folder, joined);
}

std::vector<std::string> learn_personal_facts(const db::MemoryAccess& memory, std::mutex& profile_lock,
                                              const std::optional<std::filesystem::path>& folder,
                                              const MessageSignals& signals, std::string_view message) {
  std::vector<std::string> saved;
  // A sentence that asks for something not to be kept ("don't remember that ...", "forget my
  // ...") states nothing to learn; the rest of the message is read as it stands.
  const std::string kept = without_pieces_asking_not_to_keep(message);
  if (signals.ran) {
    if (!signals.only_states_personal_facts || signals.about_the_person.empty()) return saved;
  } else if (!should_learn_facts_from_message(kept, extract_personal_statements(kept).size())) {
    return saved;
  }
  const int64_t account = current_account_id(memory.ctx);
  for (const UserFact& fact : collect_user_facts(signals, kept)) {
    auto result = db::upsert_global_memory(memory, account, fact.key, fact.text, "facts",
                                           fact.key.has_value(), db::MemorySaveOrigin::User);
    if (!result) {
      log::err("[Sivo] persist_user_message_learning: upsert_memory failed: " + result.error().message);
      continue;
    }
    // The profile file belongs to the device's owner: it goes into every prompt of the node.
    if (folder && account == kOwnerAccountId) upsert_user_profile_line(profile_lock, fact.text, *folder);
    saved.push_back(fact.text);
  }
  return saved;
}

}  // namespace sivo::chat
