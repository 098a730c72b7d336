// A streaming reader of multipart/form-data bodies (RFC 7578): bytes go in as they arrive, in
// pieces of any size, and each part comes out as its head (name, file name, content type) followed
// by its data in pieces, so a large upload never has to be held whole. A part's head is capped; a
// malformed body stops the reader with an error, and what was handed out before it stays valid.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::http {

struct MultipartPartHead {
  std::string name;                     // the Content-Disposition `name`
  std::optional<std::string> filename;  // the Content-Disposition `filename`, when given
  std::string content_type;             // the part's Content-Type, empty when none
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type; nothing when the type is not
// multipart/form-data or the boundary is missing, empty, longer than 70 characters or unquoted with
// characters RFC 2046 does not allow.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  struct Handler {
    std::function<void(const MultipartPartHead&)> on_part;
    std::function<void(std::string_view)> on_data;
    std::function<void()> on_part_end;
  };

  static constexpr size_t kMaxHeadBytes = 16 * 1024;

  MultipartReader(std::string boundary, Handler handler);

  // Takes the next bytes of the body. After an error every later call returns it again.
  Status feed(std::string_view bytes);
  // The body is over: an error unless the closing delimiter was read.
  Status finish();
  bool done() const { return state_ == State::done; }

 private:
  enum class State { preamble, after_delimiter, head, data, done, failed };

  Status fail(std::string message);
  Status step();
  Status parse_head(std::string_view head);

  std::string delimiter_;  // "\r\n--" + boundary
  Handler handler_;
  State state_ = State::preamble;
  std::string buffer_;
  std::string error_;
};

struct MultipartField {
  MultipartPartHead head;
  std::string data;
};

struct MultipartForm {
  std::vector<MultipartField> fields;  // every part read completely, in body order
  std::optional<std::string> error;    // why the reading stopped early, when it did
  bool part_begun = false;             // a part's head was read (even if its data then failed)
  std::optional<MultipartPartHead> broken;  // the head of the part whose data the error cut short
};

// Reads a whole body held in memory with the streaming reader.
MultipartForm read_multipart_form(std::string_view body, const std::string& boundary);

}  // namespace sivo::http
