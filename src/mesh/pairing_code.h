// The pairing code a person reads off the device that holds it and types on the other: six secret
// digits and, from a device with a node key, four more that commit to that key. The four are a
// digest of the holder's node id and the six, so the device where the code is typed checks the key
// that the address it was given answers with before it sends the secret anywhere: a machine that
// answers there with a key of its own is refused, and it cannot make its key fit a code it has
// never seen. A code of six digits alone names no key: typed on a device, it is refused there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::mesh {

inline constexpr size_t kPairingSecretDigits = 6;
inline constexpr size_t kPairingCheckDigits = 4;

struct PairingCode {
  std::string secret;  // six digits
  std::string check;   // four digits; empty for a code that names no key
};

// The four digits that tie `secret` to the key of `node_id` (its letters in either case).
std::string pairing_key_check(std::string_view node_id, std::string_view secret);

// The code to show: "123456-7890", or the six digits alone when there is no node id.
std::string shown_pairing_code(std::string_view secret, std::string_view node_id);

// A code as a person typed it: spaces and dashes between the digits are ignored; six digits, or
// six and four. Nothing for anything else.
std::optional<PairingCode> read_pairing_code(std::string_view typed);

// Whether `typed` is the code stored as `shown`, whole: a code that names a key matches only with
// its four check digits (six digits alone may have been sent on by a machine that is not the one
// they were typed for), a code stored without them only without.
bool pairing_code_matches(std::string_view shown, std::string_view typed);

// Whether the code names the key of `node_id`: it carries the four check digits and they are the
// ones that id gives for its secret.
bool pairing_code_names_key(const PairingCode& code, std::string_view node_id);

}  // namespace sivo::mesh
