#include "core/io_thread.h"

namespace sivo {
namespace {

// The role starts as a stored non-zero value, so the thread-local image is initialised data and
// never only zero-filled: with the linker this project uses, a binary whose sole thread-local
// variable was a zero-filled byte could get its read-only-after-relocation range placed on a page
// no segment maps, and then failed to load ("cannot apply additional memory protection").
enum class ThreadRole : unsigned char { other = 1, io = 2 };
thread_local ThreadRole role = ThreadRole::other;

}  // namespace

void mark_io_thread() { role = ThreadRole::io; }

bool on_io_thread() { return role == ThreadRole::io; }

}  // namespace sivo
