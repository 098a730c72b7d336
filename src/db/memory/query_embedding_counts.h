// Where a recall's question embeddings came from: computed by the recall itself, computed ahead
// of it by its turn, or kept from an earlier recall of the same text.
#pragma once

#include <cstddef>

namespace sivo::db {

enum class QueryEmbeddingSource {
  computed,  // computed for the asking recall itself
  early,     // computed ahead of the recall by its turn (or still being computed: waited for)
  kept,      // kept from an earlier recall of the same text
};

struct QueryEmbeddingCounts {
  size_t computed = 0, early = 0, kept = 0;
  void add(QueryEmbeddingSource source) {
    switch (source) {
      case QueryEmbeddingSource::computed:
        ++computed;
        break;
      case QueryEmbeddingSource::early:
        ++early;
        break;
      case QueryEmbeddingSource::kept:
        ++kept;
        break;
    }
  }
  size_t total() const { return computed + early + kept; }
};

}  // namespace sivo::db
