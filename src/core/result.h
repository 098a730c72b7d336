// Result/Error: the return type of every operation that can fail in an expected way.
// Error carries the human-readable text that callers log or show as it stands.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace sivo {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> for operations that only succeed or fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace sivo
