// Conversion of Response to Beast messages and the chunked file sender.
#include "http/response_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <cerrno>
#include <vector>

#include "core/log.h"
#include "http/event_stream.h"
#include "http/response_head.h"
#include "http/wire_write.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_bodiless_status(int status) { return status < 200 || status == 204 || status == 304; }

bool asks_to_close(const Headers& headers) {
  const auto value = headers.get("connection");
  if (!value) return false;
  std::string lower(*value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("close") != std::string::npos;
}

template <class Message>
void fill_header(Message& out, const Response& response, const WriteContext& context, bool keep_alive) {
  out.version(context.version);
  out.result(static_cast<unsigned>(response.status));
  response.headers.visit([&](const std::string& name, const std::string& value) {
    if (is_transport_header(name)) return;
    if (!is_header_token(name)) {
      log::err("[Sivo Server] dropped a response header with an invalid name");
      return;
    }
    out.insert(name, safe_header_value(value));
  });
  out.keep_alive(keep_alive);
}

// The bytes of a buffer sequence (a chunk and its framing), in one piece.
template <class Buffers>
std::string flatten(const Buffers& buffers) {
  std::string out(asio::buffer_size(buffers), '\0');
  asio::buffer_copy(asio::buffer(out), buffers);
  return out;
}

asio::awaitable<bool> write_header_only(beast::tcp_stream& stream, const Response& response,
                                        const WriteContext& context, bool keep_alive,
                                        std::optional<uint64_t> content_length) {
  const std::string bytes = response_head(response, context.version, keep_alive, content_length);
  const bool sent = co_await write_all(stream, bytes);
  co_return sent&& keep_alive;
}

asio::awaitable<bool> write_bytes(beast::tcp_stream& stream, Response& response, const WriteContext& context,
                                  bool keep_alive) {
  const bool bodiless = is_bodiless_status(response.status);
  const std::string_view body = response.body_bytes();
  if (context.head_request || bodiless) {
    std::optional<uint64_t> length;
    if (!bodiless) length = body.size();
    co_return co_await write_header_only(stream, response, context, keep_alive, length);
  }
  const std::string head = response_head(response, context.version, keep_alive, body.size());
  const bool from_sealed_file = response.sealed_body && response.shared_body &&
                                response.sealed_body->bytes() == response.shared_body &&
                                body.size() >= kSealedBodyMinBytes;
  const bool sent = from_sealed_file ? co_await write_all(stream, head, *response.sealed_body)
                                     : co_await write_all(stream, head, body);
  co_return sent&& keep_alive;
}

// Reads up to `want` bytes at `position`; fewer only at the end of the file. Nothing on an error.
std::optional<size_t> read_at(int fd, char* into, size_t want, uint64_t position) {
  size_t done = 0;
  while (done < want) {
    const ssize_t got = ::pread(fd, into + done, want - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

asio::awaitable<bool> write_file(beast::tcp_stream& stream, Response& response, const WriteContext& context,
                                 bool keep_alive) {
  const FileBody file = *response.file;
  FileDescriptor fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    Response missing = Response::error(404, "Not Found");
    co_return co_await write_bytes(stream, missing, context, keep_alive);
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  if (file.offset > size || file.length > size - file.offset) {
    log::err(fmt::format("[Sivo Server] file range {}+{} lies outside {} ({} bytes)", file.offset,
                         file.length, file.path.string(), size));
    Response failed = Response::error(500, "Internal Server Error");
    co_return co_await write_bytes(stream, failed, context, keep_alive);
  }
  if (context.head_request)
    co_return co_await write_header_only(stream, response, context, keep_alive, file.length);

  const std::string head = response_head(response, context.version, keep_alive, file.length);

  // The header goes out together with the first piece of the body: a small file is one write.
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(kFileChunkBytes, file.length)));
  uint64_t position = file.offset;
  uint64_t left = file.length;
  bool head_pending = true;
  do {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), left));
    const auto got = read_at(fd.get(), chunk.data(), want, position);
    // The length is already promised; a file that shrank leaves no way but to drop the connection.
    if (!got || (*got == 0 && want > 0)) {
      if (head_pending) {
        Response failed = Response::error(500, "Internal Server Error");
        co_return co_await write_bytes(stream, failed, context, keep_alive);
      }
      co_return false;
    }
    const std::string_view piece(chunk.data(), *got);
    bool sent = false;
    if (head_pending)
      sent = co_await write_all(stream, head, piece);
    else
      sent = co_await write_all(stream, piece);
    if (!sent) co_return false;
    head_pending = false;
    position += *got;
    left -= *got;
  } while (left > 0);
  co_return keep_alive;
}

// Writes the events as the producer sends them: chunked on HTTP/1.1 (the connection can carry
// another request afterwards), delimited by closing the connection on HTTP/1.0.
asio::awaitable<bool> write_event_stream(beast::tcp_stream& stream, Response& response,
                                         const WriteContext& context, bool keep_alive) {
  const auto events = std::move(response.event_stream);
  const bool chunked = context.version >= 11;
  if (!chunked) keep_alive = false;
  bhttp::response<bhttp::empty_body> out;
  fill_header(out, response, context, keep_alive);
  if (chunked) out.chunked(true);
  if (context.head_request) {
    events->close_receiver();
    if (chunked) out.chunked(false);
    const std::string bytes = wire_bytes(out);
    const bool sent = co_await write_all(stream, bytes);
    co_return sent&& keep_alive;
  }
  const std::string head = wire_bytes(out, true);
  const bool head_sent = co_await write_all(stream, head);
  if (!head_sent) {
    events->close_receiver();
    co_return false;
  }
  std::string text;
  for (;;) {
    const EventPull next = co_await events->pull();
    if (std::holds_alternative<StreamEnded>(next)) break;
    text.clear();
    if (const auto* batch = std::get_if<EventBatch>(&next)) {
      for (const auto& event : batch->events)
        text += events->options().raw_lines ? event : frame_server_sent_event(event);
    } else if (events->options().raw_lines) {
      continue;  // a line stream stays silent while its producer is
    } else {
      text = ":\n\n";
    }
    if (chunked) text = flatten(bhttp::make_chunk(asio::buffer(text)));
    const bool sent = co_await write_all(stream, text);
    if (!sent) {
      // The client went away: producers see their sends fail and finish on their own.
      events->close_receiver();
      co_return false;
    }
  }
  if (!chunked) co_return false;
  const std::string last = flatten(bhttp::make_chunk_last());
  const bool sent = co_await write_all(stream, last);
  co_return sent&& keep_alive;
}

}  // namespace

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& response,
                                     const WriteContext& context) {
  if (response.status < 100 || response.status > 999) {
    log::err(fmt::format("[Sivo Server] handler answered with invalid status {}", response.status));
    response = Response::error(500, "Internal Server Error");
  }
  const bool keep_alive = context.keep_alive && !asks_to_close(response.headers);
  if (response.event_stream) co_return co_await write_event_stream(stream, response, context, keep_alive);
  if (response.file) co_return co_await write_file(stream, response, context, keep_alive);
  co_return co_await write_bytes(stream, response, context, keep_alive);
}

}  // namespace sivo::http
