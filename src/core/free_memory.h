// Gives the allocator's free memory back to the system. A burst of large short-lived documents
// (every project of an account parsed for one request, a big upload) leaves freed chunks in the
// allocator's per-thread arenas, which it keeps for reuse: without a trim the node's resident size
// stays at its highest point for good, and grows with every new high.
#pragma once

#include <cstddef>

namespace sivo {

// The bytes the allocator holds free; 0 where it cannot tell.
size_t allocator_free_bytes();

// When the allocator holds more than `keep_bytes` free, returns what it can of it to the system
// (every arena, the middle of a heap too); true when it trimmed. It walks every arena: call it
// when the node has just gone idle, never on an io thread.
bool release_free_memory(size_t keep_bytes);

}  // namespace sivo
