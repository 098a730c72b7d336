// The handoff's background section filing as a node runs it: a filing the compaction starts runs
// on the blocking pool, and its one structured read goes to the decision lanes, raced against the
// filing's own time limit on the node's io executor. The handoff being built never waits for it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>

#include "chat/decide/bounded_read.h"
#include "context/handoff_filing.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::chat {

// Installs the starter of `filing`: each filing runs on the pool in `pool` (none: no filing starts)
// and asks `reader` on `executor` with `chat_port` as the chat lane; a read that outlives
// its limit is a time-out, a read no lane answered is a failure with its reasons.
void install_handoff_filing(context::HandoffFiling& filing, boost::asio::any_io_executor executor,
                            const std::atomic<http::BlockingPool*>& pool, SemanticReader reader,
                            uint16_t chat_port);

}  // namespace sivo::chat
