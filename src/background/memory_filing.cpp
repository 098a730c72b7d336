#include "background/memory_filing.h"

#include <cstdint>
#include <vector>

#include "chat/state/chat_state.h"
#include "core/request_context.h"
#include "memory/app_librarian.h"
#include "memory/librarian.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {

boost::asio::awaitable<void> run_memory_filing(std::shared_ptr<server::AppState> state,
                                               server::TaskScope& scope) {
  if (!state->database) co_return;
  chat::ChatState& chat = chat::chat_state(*state);
  while (true) {
    // The turn that asked is usually still being answered: the pass waits until no turn runs.
    while (chat.turns->inflight.inflight_count() > 0) {
      const bool go_on = co_await scope.sleep(kMemoryFilingTurnPoll);
      if (!go_on) co_return;
    }
    // Accounts asked for before the task started, or while it slept, are taken first.
    const std::vector<int64_t> asked = chat.take_memory_filing_requests();
    for (const int64_t account : asked) {
      if (scope.cancelled()) co_return;
      auto pass = [state, account] {
        RequestContext ctx;
        ctx.account_id = account;
        const memory::LibrarianServices librarian = memory::app_librarian_services(*state, &ctx);
        return memory::run_memory_librarian(librarian);
      };
      (void)co_await server::run_blocking_work(*state, std::move(pass));
    }
    const bool go_on = co_await scope.sleep(kMemoryFilingIdleSleep);
    if (!go_on) co_return;
  }
}

}  // namespace sivo::background
