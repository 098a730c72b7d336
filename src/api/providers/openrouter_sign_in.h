// Connecting OpenRouter without pasting a key: the owner starts a PKCE sign-in (S256) and opens
// OpenRouter's page in a browser; OpenRouter sends the browser back to the callback with a code,
// which the node trades with the kept verifier for an API key, sealed into the provider list. The
// callback address carries a single-use, ten-minute nonce of the account that started: the browser
// comes back without credentials, and only that nonce lets it in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "api/providers/providers_deps.h"
#include "http/message.h"

namespace sivo::api::providers {

// OpenRouter's web origin: SIVO_OPENROUTER_ORIGIN when it is an https origin or an http origin on
// the loopback address (a test stand-in), else the real one. No trailing "/".
std::string openrouter_origin(const Env& env);
// The PKCE challenge of a verifier: base64url of its SHA-256, unpadded.
std::string pkce_s256_challenge(std::string_view verifier);

boost::asio::awaitable<http::Response> start_openrouter_sign_in(http::Request& request,
                                                                const ProvidersDeps& deps);
boost::asio::awaitable<http::Response> finish_openrouter_sign_in(http::Request& request,
                                                                 const ProvidersDeps& deps);

}  // namespace sivo::api::providers
