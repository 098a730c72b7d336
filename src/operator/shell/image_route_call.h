// Whether a shell command calls the node's image generation route, so that the image paths its
// output names may be taken for pictures the run made.
#pragma once

#include <string_view>

namespace sivo::operator_ {

// True when an HTTP client of the command addresses the route ("/generate/image", "/api/..." too):
// curl, wget, httpie or xh with the route in its URL (a variable the command sets, or one it does
// not, standing for the start of the address), or a python, node, ruby, perl, php or deno script
// (inline or in a here-document the command runs) that makes an HTTP request with the route in
// one of its string literals; a shell here-document or "sh -c" script is judged as a command.
// The route named in a comment, an echoed text, a request body, a header or an output file name
// is no call of it.
bool calls_image_generation(std::string_view command);

}  // namespace sivo::operator_
