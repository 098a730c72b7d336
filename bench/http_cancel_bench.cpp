// How soon a cancelled HTTP read returns: a loopback stand-in sends a head and then holds the
// response open, the read is cancelled (through the request's token, or the stream's own cancel),
// and the time from the cancel to the read's return is taken. The client's clock never moves, so
// only the cancel ends the read. Prints one "[http-cancel]" line with the median and the worst of
// each way, in microseconds.
//   sivo_http_cancel_bench [runs]   (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <variant>
#include <vector>

#include "core/http_client.h"
#include "core/testing/stub_http_server.h"
#include "core/time.h"

namespace {

using Steady = std::chrono::steady_clock;

// Microseconds from the cancel to the read's return, or -1 when the read did not end as cancelled.
long long one_cancel(bool use_token) {
  sivo::testing::StubHttpServer server([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_head(200, "text/plain");
    c.wait_release();
  });
  sivo::ManualClock clock;
  sivo::HttpClient client(clock);
  auto token = std::make_shared<sivo::CancelToken>();
  auto stream = client.open({.url = server.url("/"), .idle_timeout = std::chrono::seconds(1), .cancel = token});
  if (!stream->wait_head().has_value()) return -1;
  const auto started = Steady::now();
  if (use_token) {
    token->cancel();
  } else {
    stream->cancel();
  }
  const auto ev = stream->next();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - started).count();
  server.release();
  const auto* error = std::get_if<sivo::HttpError>(&ev);
  return error && error->kind == sivo::HttpErrorKind::cancelled ? took : -1;
}

struct Figures {
  long long median = -1;
  long long worst = -1;
  int failed = 0;
};

Figures measure(bool use_token, int runs) {
  std::vector<long long> times;
  Figures out;
  for (int i = 0; i < runs; ++i) {
    const long long t = one_cancel(use_token);
    if (t < 0) {
      ++out.failed;
    } else {
      times.push_back(t);
    }
  }
  if (times.empty()) return out;
  std::sort(times.begin(), times.end());
  out.median = times[times.size() / 2];
  out.worst = times.back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const Figures token = measure(true, runs);
  const Figures own = measure(false, runs);
  std::printf("[http-cancel] runs=%d token_median_us=%lld token_worst_us=%lld stream_median_us=%lld "
              "stream_worst_us=%lld not_cancelled=%d\n",
              runs, token.median, token.worst, own.median, own.worst, token.failed + own.failed);
  return 0;
}
