#include "server/blocking_work.h"

#include "server/app_state.h"

namespace sivo::server {

const std::atomic<http::BlockingPool*>& blocking_pool_of(const AppState& state) {
  return state.blocking_pool;
}

}  // namespace sivo::server
