// The cheap check of a produced artifact against its request, with no model and no browser: the
// controls the person named, every web or e-mail address they gave, and most of the concrete
// numbers they mentioned must be in the artifact's text. The complaint is written to be handed
// back to the builder as the reason to repair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// Nothing when the artifact passes; otherwise one complaint: the missing named controls first, then
// a missing address, then fewer than half of three or more specifics.
std::optional<std::string> check_artifact_against_request(std::string_view request,
                                                          std::string_view artifact);
// The web links, e-mail addresses and bare domains of a text (not file names), lower-cased, once
// each, in order.
std::vector<std::string> extract_user_addresses(std::string_view text);
// The words of a text holding a digit that are not amounts of money or years, lower-cased, once
// each, in order.
std::vector<std::string> extract_user_specifics(std::string_view text);

}  // namespace sivo::operator_
