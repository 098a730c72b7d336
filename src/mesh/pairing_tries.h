// Wrong pairing codes per client: how many each connecting address sent, and how long its next
// answers wait. A six-digit code has a million values and lives five minutes; the stored code
// itself ends after a few wrong tries, and this pacing keeps one client from spending those tries,
// or the tries of the codes that follow, at machine speed. Clients are keyed by the connection's
// own address, which a caller cannot choose: everything that comes through a proxy on this
// machine (a tunnel connector) shares the loopback client, which errs on the slow side.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sivo::mesh {

class PairingTries {
 public:
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  struct Pace {
    // The wait after a client's first wrong code; it doubles with each further one, up to
    // `longest_delay`.
    Millis first_delay{1000};
    Millis longest_delay{30'000};
    // A client whose last wrong code is this old starts afresh.
    std::chrono::seconds forget_after{900};
    // Clients kept at most; the one whose last wrong code is oldest goes first.
    size_t max_clients = 4096;
  };

  // The pace comes with each call, since its settings are read at each request.

  // The wait owed before the client's request is looked at, with the request's slot reserved, so
  // that requests sent side by side are taken one wait apart; nothing when the client already
  // has more waiting than `longest_delay` (the request is refused unseen).
  std::optional<Millis> admit(const std::string& client, Clock::time_point now, const Pace& pace);
  // Counts a wrong code of the client; the wait its answer owes (the delay of its new count).
  Millis note_wrong(const std::string& client, Clock::time_point now, const Pace& pace);
  // The right code: the client starts afresh.
  void forget(const std::string& client);
  // Wrong codes counted for the client (0 for one not kept or forgotten by now).
  int wrong_count(const std::string& client, Clock::time_point now, const Pace& pace) const;

 private:
  struct Client {
    int wrong = 0;
    Clock::time_point last_wrong{};
    Clock::time_point not_before{};
  };

  mutable std::mutex mutex_;
  std::map<std::string, Client> clients_;
};

}  // namespace sivo::mesh
