// Word-level masking of secrets in text that is logged, shown or handed to a model: a word that
// looks like a key, a long opaque token, or any word right after a secret-naming keyword becomes
// "****". The text masker applies `mask_secret_word` piece by piece.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sivo::providers {

// Prefixes that model and payment API vendors put at the start of secret keys.
inline constexpr std::array<std::string_view, 4> kSecretKeyPrefixes = {"sk-", "sk_", "rk_", "AIzaSy"};

// True for every character other than an ASCII letter or digit, "-" and "_".
bool is_token_separator(char c);

// Masks one piece (a word and at most one trailing white-space character). `after_keyword` says
// whether the previous piece named a secret; it is updated for the next piece.
std::string mask_secret_word(std::string_view piece, bool& after_keyword);

// The whole text cut after every white-space character and masked piece by piece.
std::string mask_secrets_in_text(std::string_view text);

}  // namespace sivo::providers
