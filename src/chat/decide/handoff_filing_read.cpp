#include "chat/decide/handoff_filing_read.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>

#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

// The filing's read, blocking its pool thread while the read itself runs on the io executor.
context::SemanticRead blocking_read(asio::any_io_executor executor, SemanticReader reader, uint16_t chat_port) {
  return [executor, reader = std::move(reader), chat_port](const context::MessageList& messages,
                                                           const nlohmann::json& schema, uint32_t max_tokens,
                                                           std::chrono::milliseconds limit) -> context::SemanticReadReply {
    SemanticReadRequest request;
    request.messages = nlohmann::json(messages);
    request.schema = schema;
    request.max_tokens = max_tokens;
    request.chat_port = chat_port;
    std::optional<SemanticReadOutcome> outcome;
    try {
      std::future<std::optional<SemanticReadOutcome>> answer =
          asio::co_spawn(executor, race_semantic_read(reader, std::move(request), limit), asio::use_future);
      outcome = answer.get();
    } catch (const std::exception& e) {
      // The runtime went away under the read (the node is stopping).
      return context::SemanticReadFailed{e.what()};
    }
    if (!outcome) return context::SemanticReadTimedOut{};
    if (!outcome->answered) return context::SemanticReadFailed{outcome->text};
    return outcome->text;
  };
}

}  // namespace

void install_handoff_filing(context::HandoffFiling& filing, asio::any_io_executor executor,
                            const std::atomic<http::BlockingPool*>& pool, SemanticReader reader,
                            uint16_t chat_port) {
  context::HandoffFiling* target = &filing;
  const std::atomic<http::BlockingPool*>* slot = &pool;
  filing.set_starter([target, slot, executor, reader = std::move(reader),
                      chat_port](std::vector<std::string> lines) {
    // Without a pool the filing would wait for its read on the io thread that must serve it.
    if (slot->load() == nullptr) {
      target->in_flight.store(false);
      return;
    }
    asio::co_spawn(
        executor,
        [target, slot, read = blocking_read(executor, reader, chat_port),
         lines = std::move(lines)]() -> asio::awaitable<void> {
          auto filing_run = [target, &read, &lines] {
            context::file_handoff_sections(*target, lines, read);
            return true;
          };
          co_await server::run_blocking_work(*slot, std::move(filing_run));
        },
        asio::detached);
  });
}

}  // namespace sivo::chat
