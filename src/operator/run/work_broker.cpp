#include "operator/run/work_broker.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_ {

namespace asio = boost::asio;

namespace {

std::string qos_name(Qos qos) { return qos == Qos::interactive ? "Interactive" : "Background"; }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + text::quoted_escaped(items[i]);
  return out + "]";
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string describe_decision(const BrokerDecision& d) {
  switch (d.kind) {
    case BrokerDecision::Kind::start:
      return "Start";
    case BrokerDecision::Kind::after_pausing: {
      std::string out = "StartAfterPausing([";
      for (size_t i = 0; i < d.paused.size(); ++i) out += (i ? ", " : "") + std::to_string(d.paused[i]);
      return out + "])";
    }
    case BrokerDecision::Kind::wait:
      return fmt::format("Wait {{ position: {}, running: {} }}", d.position, quoted_list(d.running));
  }
  return "Start";
}

WorkBroker::WorkBroker(const Env& env, const Clock& clock)
    : env_(env), clock_(clock), hold_(env::seconds(env, "SIVO_BROKER_REPLY_HOLD_SECS")) {
  if (auto pinned = env.get("SIVO_COMPUTE_DEVICES")) {
    for (auto& item : split_commas(*pinned)) {
      std::string device(text::trim(item));
      if (!device.empty()) devices_.push_back(std::move(device));
    }
    if (!devices_.empty()) log::out("[Broker] placing work across pinned devices: " + quoted_list(devices_));
  }
  if (devices_.empty()) devices_.push_back("local");
}

std::pair<uint64_t, BrokerDecision> WorkBroker::request(const std::string& label, Qos qos) {
  const uint64_t ticket = next_ticket_.fetch_add(1);
  BrokerDecision decision;
  std::optional<std::string> pin;
  if (auto map = env_.get("SIVO_LANE_DEVICE_MAP")) {
    for (const auto& item : split_commas(*map)) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      const std::string prefix(text::trim(std::string_view(item).substr(0, eq)));
      const std::string device(text::trim(std::string_view(item).substr(eq + 1)));
      if (!label.starts_with(prefix) || std::ranges::find(devices_, device) == devices_.end()) continue;
      pin = device;
      break;
    }
  }
  std::vector<std::string> running_labels;
  {
    std::lock_guard lock(mutex_);
    auto add = [&](const std::string& device) { running_.push_back({label, device, ticket, qos, false}); };
    auto decide_on = [&](const std::string& device, bool any_device) {
      auto here = [&](const Job& j) { return any_device || j.device == device; };
      if (qos == Qos::background) {
        std::vector<std::string> in_the_way;
        for (const auto& j : running_)
          if (here(j) && j.qos == Qos::background) in_the_way.push_back(j.label);
        if (!in_the_way.empty()) {
          waiting_.push_back({ticket, label});
          decision = {.kind = BrokerDecision::Kind::wait, .running = in_the_way, .position = waiting_.size()};
        }
      } else {
        std::vector<uint64_t> paused;
        for (auto& j : running_)
          if (here(j) && j.qos == Qos::background && !j.pause_requested) {
            j.pause_requested = true;
            paused.push_back(j.ticket);
          }
        if (!paused.empty()) decision = {.kind = BrokerDecision::Kind::after_pausing, .paused = paused};
      }
      add(device);
    };
    if (pin) {
      const bool busy = std::ranges::any_of(running_, [&](const Job& j) { return j.device == *pin; });
      if (!busy)
        add(*pin);
      else
        decide_on(*pin, false);
    } else {
      std::optional<std::string> free;
      for (const auto& d : devices_)
        if (std::ranges::none_of(running_, [&](const Job& j) { return j.device == d; })) {
          free = d;
          break;
        }
      if (free)
        add(*free);
      else
        decide_on(devices_.front(), true);
    }
    for (const auto& j : running_) running_labels.push_back(j.label);
  }
  log::out(fmt::format("[Broker] request kind={} qos={} -> {} (running: {})", label, qos_name(qos),
                       describe_decision(decision), quoted_list(running_labels)));
  return {ticket, decision};
}

std::vector<uint64_t> WorkBroker::release(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const Job& j) { return j.ticket == ticket; });
  std::erase_if(waiting_, [&](const Waiter& w) { return w.ticket == ticket; });
  std::vector<uint64_t> resumed;
  if (std::ranges::any_of(running_, [](const Job& j) { return j.qos == Qos::interactive; })) return resumed;
  for (auto& j : running_)
    if (j.pause_requested) {
      j.pause_requested = false;
      resumed.push_back(j.ticket);
    }
  hold_until_.reset();
  return resumed;
}

bool WorkBroker::should_yield(uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  for (const auto& j : running_)
    if (j.ticket == ticket && j.pause_requested) return true;
  return hold_until_ && *hold_until_ > clock_.steady_now();
}

bool WorkBroker::any_should_yield() const {
  std::lock_guard lock(mutex_);
  if (std::ranges::any_of(running_, [](const Job& j) { return j.pause_requested; })) return true;
  return hold_until_ && *hold_until_ > clock_.steady_now();
}

size_t WorkBroker::pause_builds_for_reply() {
  std::lock_guard lock(mutex_);
  size_t asked = 0;
  bool any_background = false;
  for (auto& j : running_) {
    if (j.qos != Qos::background) continue;
    any_background = true;
    if (!j.pause_requested) {
      j.pause_requested = true;
      ++asked;
    }
  }
  if (any_background) hold_until_ = clock_.steady_now() + hold_;
  return asked;
}

bool WorkBroker::is_waiting_locked(uint64_t ticket) const {
  return std::ranges::any_of(waiting_, [&](const Waiter& w) { return w.ticket == ticket; });
}

bool WorkBroker::may_start(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (!is_waiting_locked(ticket)) return true;
  auto job = std::ranges::find_if(running_, [&](const Job& j) { return j.ticket == ticket; });
  if (job == running_.end()) return false;
  auto busy_with_background = [&](const std::string& device) {
    return std::ranges::any_of(running_, [&](const Job& j) {
      return j.device == device && j.qos == Qos::background && !is_waiting_locked(j.ticket);
    });
  };
  // First in, first out: an earlier waiter of the same device goes before this one.
  for (const auto& w : waiting_) {
    if (w.ticket == ticket) break;
    auto other = std::ranges::find_if(running_, [&](const Job& j) { return j.ticket == w.ticket; });
    if (other != running_.end() && other->device == job->device) return false;
  }
  if (busy_with_background(job->device)) {
    // A device that has emptied meanwhile takes the job instead.
    std::optional<std::string> empty;
    for (const auto& d : devices_)
      if (std::ranges::none_of(running_, [&](const Job& j) { return j.device == d; })) {
        empty = d;
        break;
      }
    if (!empty) return false;
    job->device = *empty;
  }
  std::erase_if(waiting_, [&](const Waiter& w) { return w.ticket == ticket; });
  return true;
}

asio::awaitable<bool> wait_for_turn(WorkBroker& broker, uint64_t ticket, std::function<bool()> cancelled,
                                    std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (cancelled && cancelled()) co_return false;
    if (broker.may_start(ticket)) co_return true;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::chrono::milliseconds broker_poll_interval(const Env& env) {
  return env::milliseconds(env, "SIVO_BROKER_POLL_MS");
}

size_t WorkBroker::begin_chat_reply() {
  const size_t asked = pause_builds_for_reply();
  const uint64_t ticket = request("a chat reply", Qos::interactive).first;
  std::lock_guard lock(replies_mutex_);
  reply_tickets_.push_back(ticket);
  return asked;
}

size_t WorkBroker::end_chat_reply() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(replies_mutex_);
    if (reply_tickets_.empty()) return 0;
    ticket = reply_tickets_.front();
    reply_tickets_.erase(reply_tickets_.begin());
  }
  return release(ticket).size();
}

ChatReplyHold::ChatReplyHold(WorkBroker* broker) : broker_(broker) {
  if (!broker_) return;
  // The count is logged also when it is 0: the line shows each reply's ask of the builds.
  const size_t asked = broker_->begin_chat_reply();
  log::out(fmt::format("[Broker] chat reply asked {} build(s) to pause", asked));
}

ChatReplyHold::~ChatReplyHold() {
  if (!broker_) return;
  const size_t resumed = broker_->end_chat_reply();
  if (resumed > 0) log::out(fmt::format("[Broker] reply finished - resuming {} build(s)", resumed));
}

}  // namespace sivo::operator_
