// Awaiting a streamed answer of the shared HTTP client from a coroutine: the client's loop thread
// queues the head, the body pieces and the end, and the coroutine takes them one by one without
// holding an io thread or a blocking-pool thread while the engine is silent. Pieces that arrive
// while the coroutine is busy wait in line without waking it again, and a consumer that falls
// behind pauses the transfer instead of letting the body pile up in memory. Dropping the stream ends the
// request, as does cancelling the request's own cancel token when it carries one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "core/http_client.h"

namespace sivo::http {

class AsyncHttpStream {
 public:
  struct Chunk {
    std::string bytes;
  };
  struct End {};
  // The head first, then chunks, then exactly one End or HttpError (repeated on later calls).
  using Event = std::variant<HttpHead, Chunk, End, HttpError>;

  AsyncHttpStream(HttpClient& client, HttpRequest request, boost::asio::any_io_executor executor);
  ~AsyncHttpStream();
  AsyncHttpStream(const AsyncHttpStream&) = delete;
  AsyncHttpStream& operator=(const AsyncHttpStream&) = delete;

  boost::asio::awaitable<Event> next();

 private:
  struct Inbox;
  struct Wake;
  HttpClient& client_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<CancelToken> cancel_;
  std::unique_ptr<Wake> wake_;
};

}  // namespace sivo::http
