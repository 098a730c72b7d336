// The one log facade. Every line the system writes to standard output or standard error goes
// through here, so tests can capture exact lines (they are part of the contract).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::log {

enum class Stream { out, err };

// Writes one line (a line feed is added) to the stream, atomically with respect to other lines.
void line(Stream stream, std::string_view text);
inline void out(std::string_view text) { line(Stream::out, text); }
inline void err(std::string_view text) { line(Stream::err, text); }

struct CapturedLine {
  Stream stream;
  std::string text;
};

// While alive, lines are recorded (and still written unless `quiet`). Captures nest; the innermost
// one records. Meant for tests.
class Capture {
 public:
  explicit Capture(bool quiet = true);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedLine> lines() const;
  // True when some captured line of the stream contains `needle`.
  bool contains(std::string_view needle) const;
  bool contains(Stream stream, std::string_view needle) const;

 private:
  friend void line(Stream, std::string_view);
  Capture* previous_;
  bool quiet_;
  std::vector<CapturedLine> lines_;
};

}  // namespace sivo::log
