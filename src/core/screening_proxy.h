// A loopback HTTP proxy of one job, for an outside program that fetches on its own (a video site
// downloader): every request it makes, each redirect it follows and each call its extractors make,
// comes here and is judged by the outbound screen (validate_public_http_url) before anything
// leaves. A CONNECT tunnel and a plain request alike go to the address the screen resolved and
// checked, so a name that answers differently on a second lookup reaches nothing new. The screen's
// refusals are kept, so the job can say why its program failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/connection_threads.h"
#include "core/public_fetch.h"
#include "core/result.h"

namespace sivo {

class ScreeningProxy {
 public:
  // At most `max_bytes` come back through the proxy in all (0: no bound); past that every tunnel
  // is closed and the refusal says so.
  explicit ScreeningProxy(OutboundPolicy policy, uint64_t max_bytes = 0);
  ~ScreeningProxy();
  ScreeningProxy(const ScreeningProxy&) = delete;
  ScreeningProxy& operator=(const ScreeningProxy&) = delete;

  // Listens on 127.0.0.1 at a free port.
  Status start();
  // Stops listening, ends every open tunnel and waits for their threads.
  void stop();

  // "http://127.0.0.1:<port>", the value a program's proxy option takes.
  std::string url() const;
  // The screen's reasons for the requests it refused, in order.
  std::vector<std::string> refusals() const;
  // How many requests passed the screen.
  size_t admitted() const { return admitted_.load(); }

 private:
  void serve(int client);
  void refuse(int client, int status, const std::string& reason, bool screened);
  void relay(int client, int upstream);

  OutboundPolicy policy_;
  uint64_t max_bytes_ = 0;
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> over_limit_{false};
  uint16_t port_ = 0;
  std::atomic<size_t> admitted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> refusals_;
  ConnectionThreads connections_;
};

}  // namespace sivo
