// The media references a request of an account names, read by that account's media rule, and
// the results made from them kept in that account's own outputs folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media {

// Reads every text of `body` (members and list items at any depth) that names a media file by
// the rule of `account` (a bare name as a name of the outputs or the uploads folder, which some
// readers take). A text naming a file the rule admits becomes that file's canonical path,
// so every later step reads that very file whichever media rule it applies; a text naming a file
// of the media folders the rule does not admit (another account's upload or result) refuses the
// request with the reason. Other texts stay as they are. The owner's body is left alone. Whether
// any text named a file of the account's; blocking (it looks at the file system).
Result<bool> scope_account_media_references(nlohmann::json& body, const MediaFolderRoots& roots,
                                            int64_t account);

// Moves the file a result names by its "path" from the shared outputs folder into `account`'s own
// outputs folder, with the proof sheet beside it, and rewrites the result's path, file name and
// link (and proof sheet) to match. Nothing happens for the owner, for a result with no such file,
// or for one elsewhere. Blocking.
Status keep_result_for_account(nlohmann::json& result, const MediaFolderRoots& roots, int64_t account);

}  // namespace sivo::media
