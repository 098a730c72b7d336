#include "core/free_memory.h"

#include <malloc.h>

namespace sivo {

size_t allocator_free_bytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

bool release_free_memory(size_t keep_bytes) {
#if defined(__GLIBC__)
  if (allocator_free_bytes() <= keep_bytes) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)keep_bytes;
  return false;
#endif
}

}  // namespace sivo
