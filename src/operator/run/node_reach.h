// NodeReach: the few members of the node's state the operator's own services use, so that they
// and the ports built over them hold these and not the whole state: the database slot, the
// account state beside it (the clock rows are dated by, the settings' write locks, the environment
// the event sinks read), the blocking pool's slot, the HTTP client's slot, the lanes, the records
// of the node's running runs, the slot of the operator's values (operator/model's OperatorState:
// its sandbox, undo store and verdicts), the signing secret of the node's own tokens (the
// operator's bearer into the node's own routes) and the operator's variables. Slots are read at
// each use, as the state's own members would be: a node without a database or a runtime has none.
// An empty reach is a node with none of them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "server/blocking_work.h"
#include "server/guarded.h"

namespace sivo {
class HttpClient;
class Clock;
class Env;
}  // namespace sivo
namespace sivo::db {
class Database;
}
namespace sivo::lanes {
struct LaneRuntimeState;
}
namespace sivo::server {
struct AppState;
namespace auth {
struct AuthState;
}
}  // namespace sivo::server

namespace sivo::operator_ {

struct OperatorRuns;
struct OperatorState;

struct NodeReach {
  const std::shared_ptr<db::Database>* database_slot = nullptr;
  server::auth::AuthState* auth = nullptr;
  const std::atomic<http::BlockingPool*>* pool = nullptr;
  const std::shared_ptr<HttpClient>* http_slot = nullptr;
  lanes::LaneRuntimeState* lanes = nullptr;
  OperatorRuns* runs = nullptr;
  // The slot of the node's operator values, made on first use (operator_state(const NodeReach&)).
  server::Guarded<std::shared_ptr<OperatorState>>* operator_state_slot = nullptr;
  // The node's token-signing secret; none: no bearer can be issued.
  const std::string* token_secret = nullptr;
  // The variables the operator reads (the services table's; none: the process's).
  const Env* env = nullptr;

  // The database, when the node has one.
  db::Database* database() const { return database_slot ? database_slot->get() : nullptr; }
  // The HTTP client, when the node has one.
  HttpClient* http() const { return http_slot ? http_slot->get() : nullptr; }
  // The node's clock (the system's without an account state).
  Clock& clock() const;
  // The pool's slot (an empty one without a pool: blocking work then runs inline).
  const std::atomic<http::BlockingPool*>& pool_slot() const;
};

// The reach of a node's state.
NodeReach node_reach(server::AppState& state);

// co_await run_blocking_work(reach, fn): fn() on the node's blocking pool, inline without one.
template <class F>
auto run_blocking_work(const NodeReach& node, F fn)
    -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  return server::run_blocking_work(node.pool_slot(), std::move(fn));
}

}  // namespace sivo::operator_
