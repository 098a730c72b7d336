// Redaction of sensitive text: hides lines and JSON values that look like credentials before
// text is stored or shown, and masks secret-looking words in free text. The line and key rules
// match fixed marker words by spelling, not by value, and prefer hiding too much to too little.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace sivo::redact {

inline constexpr std::string_view kRedactedLine = "[redacted sensitive-looking output line]";
inline constexpr std::string_view kRedactedValue = "[REDACTED]";

// A line containing any of these (ASCII case-insensitive) is hidden. For JSON keys the same words
// apply after dropping a trailing ':' and then trailing '=' ("bearer " keeps its space).
inline constexpr std::array<std::string_view, 19> kSensitiveLineMarkers = {
    "api_key",   "apikey",         "app_password",  "authorization:", "bearer ",         "client_secret",
    "cookie:",   "email_password", "imap_password", "password",       "private_key",     "refresh_token",
    "secret",    "session_token",  "smtp_password", "token=",         "whapi_api_token", "whatsapp_api_token",
    "x-api-key",
};

// Key markers for values shown in the main chat.
inline constexpr std::array<std::string_view, 18> kSensitiveKeyMarkers = {
    "api_key",        "apikey",        "app_password", "authorization",   "client_secret",      "cookie",
    "email_password", "imap_password", "password",     "private_key",     "refresh_token",      "secret",
    "session_token",  "smtp_password", "token",        "whapi_api_token", "whatsapp_api_token", "x-api-key",
};

// Prefixes that model and payment API vendors put at the start of secret keys.
inline constexpr std::array<std::string_view, 4> kSecretKeyPrefixes = {"sk-", "sk_", "rk_", "AIzaSy"};
// Words that name a secret: the word after one of them (ASCII case-insensitive, its punctuation
// dropped) is masked when it has 6 or more letters and digits.
inline constexpr std::array<std::string_view, 7> kSecretNamingWords = {
    "key", "token", "secret", "bearer", "apikey", "api_key", "password"};

// True for keys that name counts or collections (`max_tokens`, `usage`, `secrets`): their values
// are searched instead of hidden.
bool is_redaction_exempt_key(std::string_view key);

// The line, or the redacted-line text when it contains a line marker.
std::string redact_sensitive_line(std::string_view line);
// Every line through `redact_sensitive_line`, joined with "\n" ("\r\n" comes back as "\n", a
// final line break is dropped).
std::string redact_sensitive_lines(std::string_view text);

// A redacted copy: strings line-redacted, values of sensitive keys replaced by "[REDACTED]".
nlohmann::json redact_json_value(const nlohmann::json& value);
// For stored JSON payloads: parsed, redacted and serialised compactly; text that is not JSON is
// line-redacted instead.
std::string redact_payload_text(std::string_view text);
// For values shown in the main chat: strings clipped for chat, chat key markers.
nlohmann::json redact_json_for_chat(const nlohmann::json& value);

// The one line of an outside service's answer (a provider's error body) that logs and error texts
// carry: its first line that is not blank, trimmed; hidden like `redact_sensitive_line`; runs that
// look like keys (20 or more letters, digits, '-' and '_' mixing upper case, lower case and digits)
// replaced by "****"; cut to `max_chars` characters. "[empty body]" when every line is blank.
std::string redacted_first_line(std::string_view text, size_t max_chars = 200);

// Credential findings by location only, for tool output a model reads: a line that holds
// credential-looking text (a line marker, a word that starts with a key prefix, or a key-like run)
// becomes "[credential-looking text withheld: <where>]", where <where> is the line's own location
// ("<file> line N" from a search hit "file:N:" or a context line "file-N-", "<source> line N" from a
// numbered read "N#tag:" or a hit "N:" of a one-file search, else `source` or "this output").
inline constexpr std::string_view kWithheldCredentialPrefix = "[credential-looking text withheld: ";
bool holds_credential(std::string_view line);
std::string withhold_credential_lines(std::string_view output, std::string_view source);

// Word-level masking of secrets in text that is logged, shown or handed to a model: a word that
// starts with a key prefix, a long opaque token, or a word right after a secret-naming word becomes
// "****".
// True for every character other than an ASCII letter or digit, "-" and "_".
bool is_token_separator(char c);
// Masks one piece (a word and at most one trailing white-space character). `after_keyword` says
// whether the previous piece named a secret; it is updated for the next piece.
std::string mask_secret_word(std::string_view piece, bool& after_keyword);
// The whole text cut after every white-space character and masked piece by piece.
std::string mask_secrets_in_text(std::string_view text);

}  // namespace sivo::redact
