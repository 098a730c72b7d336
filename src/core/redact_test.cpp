#include "core/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_key_order.h"

namespace sivo::redact {
namespace {

using nlohmann::json;

const std::string kLine(kRedactedLine);
const std::string kValue(kRedactedValue);

TEST(RedactLines, SingleLine) {
  struct Case {
    std::string_view line;
    bool hidden;
  };
  const Case cases[] = {
      {"AUTHORIZATION: Basic abc", true},
      {"aUtHoRiZaTiOn: x", true},
      {"url?TOKEN=abc", true},
      {"my secretary called", true},  // contains "secret": hides too much on purpose
      {"Bearer abc", true},
      {"bearer", false},       // no space after it
      {"bearer\tabc", false},  // only a space counts
      {"x-api-key: 1", true},
      {"X-Api-Key: 1", true},
      {"PASSWORD", true},
      {"authorization without colon", false},
      {"token is here", false},  // "token" alone is not a line marker
      {"WHATSAPP_API_TOKEN=1", true},
      {"plain text", false},
      {"", false},
      // Only ASCII letters are lower-cased: a dotted capital I does not fold into "i".
      {"P\xC4\xB0SSWORD", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_sensitive_line(c.line), c.hidden ? kLine : std::string(c.line)) << c.line;
}

TEST(RedactLines, MultiLine) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"a\r\nb\n", "a\nb"}, {"", ""},
      {"\n", ""},           {"one\npassword=x\nthree", "one\n" + kLine + "\nthree"},
      {"a\n\nb", "a\n\nb"}, {"cookie: x\r\n", kLine},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_lines(c.text), c.expected) << c.text;
}

TEST(RedactKeys, ExemptKeys) {
  struct Case {
    std::string_view key;
    bool exempt;
  };
  const Case cases[] = {
      {"max_tokens", true}, {"usage", true},         {"USAGE", true},          {"secrets", true},
      {"api-keys", true},   {"Passwords", true},     {"stored.cookies", true}, {"credentials", true},
      {"count", true},      {"token_count", true},   {"tokens_used", true},    {"num_tokens", true},
      {"n_tokens", true},   {"prompt_tokens", true}, {"token", false},         {"tokenscount", false},
      {"secret", false},    {"api_key", false},      {"counts", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_redaction_exempt_key(c.key), c.exempt) << c.key;
}

struct JsonCase {
  const char* name;
  json input;
  json stored;  // redact_json_value
  json chat;    // redact_json_for_chat
};

TEST(RedactJson, ValueAndChatRules) {
  const JsonCase cases[] = {
      {"counts stay, keys hide",
       {{"max_tokens", 100}, {"api_key", "sk-1"}},
       {{"max_tokens", 100}, {"api_key", kValue}},
       {{"max_tokens", 100}, {"api_key", kValue}}},
      {"exempt outer key, inner value hidden",
       {{"secrets", {{"password", "p"}, {"name", "n"}}}},
       {{"secrets", {{"password", kValue}, {"name", "n"}}}},
       {{"secrets", {{"password", kValue}, {"name", "n"}}}}},
      {"usage keeps its counters",
       {{"usage", {{"prompt_tokens", 5}, {"total_tokens", 7}}}},
       {{"usage", {{"prompt_tokens", 5}, {"total_tokens", 7}}}},
       {{"usage", {{"prompt_tokens", 5}, {"total_tokens", 7}}}}},
      {"token and access_token hidden whatever the type",
       {{"token", {1, 2}}, {"access_token", {{"a", 1}}}, {"Refresh_Token", nullptr}},
       {{"token", kValue}, {"access_token", kValue}, {"Refresh_Token", kValue}},
       {{"token", kValue}, {"access_token", kValue}, {"Refresh_Token", kValue}}},
      {"set-cookie hidden by both",
       {{"set-cookie", "a=b"}},
       {{"set-cookie", kValue}},
       {{"set-cookie", kValue}}},
      {"bearer with a space: both hide, chat through token",
       {{"bearer token", "x"}},
       {{"bearer token", kValue}},
       {{"bearer token", kValue}}},
      {"bearer with a space but no token: only the stored rule hides",
       {{"bearer value", "x"}},
       {{"bearer value", kValue}},
       {{"bearer value", "x"}}},
      {"authorization key without its colon",
       {{"Authorization", "Basic x"}},
       {{"Authorization", kValue}},
       {{"Authorization", kValue}}},
      {"strings in arrays are line-redacted", json::array({"ok", "line1\npassword: x", 3, true, nullptr}),
       json::array({"ok", "line1\n" + kLine, 3, true, nullptr}),
       json::array({"ok", "line1\n" + kLine, 3, true, nullptr})},
      {"scalars copied", json(1.5), json(1.5), json(1.5)},
      {"plain string", json("hello"), json("hello"), json("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = c.input;
    EXPECT_EQ(redact_json_value(c.input), c.stored);
    EXPECT_EQ(redact_json_for_chat(c.input), c.chat);
    EXPECT_EQ(c.input, before);  // the input is never changed
  }
}

TEST(RedactJson, ChatClipsStringsButStoredRuleDoesNot) {
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "line " + std::to_string(i) + "\n";
  const json v = {{"output", long_text}};
  EXPECT_EQ(redact_json_value(v)["output"], redact_sensitive_lines(long_text));
  const std::string chat = redact_json_for_chat(v)["output"];
  EXPECT_NE(chat.find("line 29\n[output clipped for main chat"), std::string::npos) << chat;
  EXPECT_EQ(chat.find("line 30"), std::string::npos);
}

TEST(RedactPayload, ParsedOrLineRedacted) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {R"({"b":1, "api_key":"k", "a":"x"})", R"({"a":"x","api_key":"[REDACTED]","b":1})"},
      {R"( {"note":"ok\nsecret: 1"} )", R"({"note":"ok\n)" + kLine + R"("})"},
      {"42", "42"},
      {"not json\ntoken=abc\r\n", "not json\n" + kLine},
      {"{broken", "{broken"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_payload_text(c.text), c.expected) << c.text;
}

// A stored payload keeps the key order its format names: redaction writes it as every JSON text
// of the node is written.
TEST(RedactPayloadText, AKeptKeyOrderSurvivesRedaction) {
  keep_json_key_order("redact_order_probe", JsonKeyOrder{{"zeta", "alpha"}, {}});
  EXPECT_EQ(redact_payload_text(R"({"redact_order_probe":{"alpha":"a","api_key":"k","zeta":"z"}})"),
            R"({"redact_order_probe":{"zeta":"z","alpha":"a","api_key":"[REDACTED]"}})");
}

// What a log keeps of a provider's error body: one line, secret words hidden, keys masked, capped.
TEST(RedactedFirstLine, KeepsOneSafeShortLine) {
  struct Case {
    const char* name;
    std::string body;
    std::string kept;
  };
  const Case cases[] = {
      {"first line only", "Bad request\nuser text: my diary\n", "Bad request"},
      {"blank lines skipped, trimmed", "\r\n  \n  Model not found  \r\nmore", "Model not found"},
      {"secret word hides the line", R"({"error":{"code":"invalid_api_key"}})", kLine},
      {"bearer hides the line", "echo: Authorization: Bearer sk-abc", kLine},
      {"key-looking run masked", "Unknown key sk-proj-Ab12Cd34Ef56Gh78Ij90 for org",
       "Unknown key **** for org"},
      {"model names stay", "The model gpt-4o-mini-2024-07-18 does not exist",
       "The model gpt-4o-mini-2024-07-18 does not exist"},
      {"capped", std::string(500, 'x'), std::string(200, 'x')},
      {"empty", " \n\t\n", "[empty body]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_first_line(c.body), c.kept) << c.name;
  EXPECT_EQ(redacted_first_line("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9") << "cut by characters";
}

TEST(MaskSecretsInText, WordRules) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"token abcdefghij0123456789ABCDEFGHijkl end", "token **** end"},
      {"file abcdefghij0123456789.ABCDEFGHijkl end", "file abcdefghij0123456789.ABCDEFGHijkl end"},
      {"password: hunter2x rest", "password: **** rest"},
      {"password: abcde rest", "password: abcde rest"},
      {"Authorization: BEARER tok123456", "Authorization: BEARER ****"},
      {"bearer  tok123456", "bearer  tok123456"},
      {"see /usr/local/share/abcdefghijklmnopqrstuvwxyz", "see /usr/local/share/abcdefghijklmnopqrstuvwxyz"},
      {"key /usr/local/share/abcdefghijklmnopqrstuvwxyz", "key ****"},
      {"use sk-abc here", "use **** here"},
      {"(abcdefghij0123456789ABCDEFGHijkl),\n", "****\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets_in_text(c.text), c.masked) << c.text;
}

TEST(MaskSecretWord, FlagFollowsKeywords) {
  bool flag = false;
  EXPECT_EQ(mask_secret_word("API_KEY= ", flag), "API_KEY= ");
  EXPECT_TRUE(flag);
  EXPECT_EQ(mask_secret_word(" ", flag), " ");
  EXPECT_FALSE(flag);
  EXPECT_TRUE(is_token_separator('.'));
  EXPECT_FALSE(is_token_separator('_'));
}

}  // namespace
}  // namespace sivo::redact

namespace sivo::redact {
namespace {

TEST(WithholdCredentialLines, ACredentialLineKeepsOnlyWhereItStands) {
  struct Case {
    const char* line;
    const char* source;
    const char* expected;  // nullptr: the line is kept as it is
  };
  const Case cases[] = {
      // A numbered read: the line number of the file the tool read.
      {"3#kq:API_KEY = \"plainvalue\"", "app/config.py", "app/config.py line 3"},
      // A one-file search hit and context line.
      {"12:stripe = 'sk_live_51Habcdefghijklmnop'", "pay.py", "pay.py line 12"},
      {"7-token=abcdef", "pay.py", "pay.py line 7"},
      // A search hit over a folder names its own file.
      {"/w/app/settings.py:4:SECRET = 'x'", "/w", "/w/app/settings.py line 4"},
      {"/w/my-app/env.sh-9-export PASSWORD=hunter2", "/w", "/w/my-app/env.sh line 9"},
      // A key-like run alone, with no marker word.
      {"value = 'Zx8qLmT2vR9wKp4NbY7c'", "k.py", "k.py"},
      {"ghp = 'sk-proj-abcdefghijklmnopqr'", "", "this output"},
      // Ordinary code and hashes of one case are kept.
      {"5#ab:def start():", "engine.py", nullptr},
      {"commit 3f2a9c0d1e4b5a6978c0d1e2f3a4b5c6d7e8f9a0", "log", nullptr},
      {"const tokens = count_words(text);", "t.js", nullptr},
  };
  for (const auto& c : cases) {
    const std::string out = withhold_credential_lines(c.line, c.source);
    if (c.expected == nullptr) {
      EXPECT_FALSE(holds_credential(c.line)) << c.line;
      EXPECT_EQ(out, c.line);
    } else {
      EXPECT_TRUE(holds_credential(c.line)) << c.line;
      EXPECT_EQ(out, std::string(kWithheldCredentialPrefix) + c.expected + "]") << c.line;
    }
  }
}

TEST(WithholdCredentialLines, OnlyTheCredentialLinesOfAnOutputChange) {
  const std::string out = withhold_credential_lines(
      "[read_file a.py: lines 1-3 of 3]\n1#aa:import os\n2#bb:DB_PASSWORD = 'Tr0ub4dor&3'\n3#cc:print(os.name)", "a.py");
  EXPECT_EQ(out,
            "[read_file a.py: lines 1-3 of 3]\n1#aa:import os\n[credential-looking text withheld: a.py line 2]\n"
            "3#cc:print(os.name)");
  EXPECT_EQ(out.find("Tr0ub4dor"), std::string::npos);
}

}  // namespace
}  // namespace sivo::redact
