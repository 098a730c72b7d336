#include "chat/decide/bounded_read.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace sivo::chat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<SemanticReadOutcome>> race_semantic_read(const SemanticReader& reader,
                                                                       SemanticReadRequest request,
                                                                       std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto read = reader(std::move(request));
  auto wait = timer.async_wait(asio::use_awaitable);
  auto race = std::move(read) || std::move(wait);
  std::variant<SemanticReadOutcome, std::monostate> first = co_await std::move(race);
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

asio::awaitable<std::optional<SemanticReadOutcome>> bounded_semantic_read(const SemanticReader& reader,
                                                                          nlohmann::json messages, uint16_t chat_port,
                                                                          std::chrono::milliseconds limit) {
  SemanticReadRequest request{
      .messages = std::move(messages), .schema = std::nullopt, .max_tokens = 80, .chat_port = chat_port};
  auto race = race_semantic_read(reader, std::move(request), limit);
  std::optional<SemanticReadOutcome> outcome = co_await std::move(race);
  co_return outcome;
}

}  // namespace sivo::chat
