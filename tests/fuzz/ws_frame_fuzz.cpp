// Fuzzes the reading of a chat socket text frame: parse_ws_in and the control-word check the
// session runs on what it returns. A frame it accepts is a JSON object it keeps whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chat/session/parse_ws_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = sivo::chat::parse_ws_in(text);
  if (!frame) return 0;
  if (!frame->raw.is_object()) std::abort();
  if (frame->type) (void)sivo::chat::is_control_frame_type(*frame->type);
  return 0;
}
