// Ports for the nodes, engines and servers that tests and benchmarks start. A port found by binding
// port 0 and closing the socket comes from the kernel's ephemeral range, where every other test's
// port-0 socket and outgoing connection also lands: one of them can take it before the engine
// binds it. These ports come from below the ephemeral range instead (read from
// /proc/sys/net/ipv4/ip_local_port_range), in blocks: a process takes a block by holding a lock
// on the block's file under /tmp, so no other process of any test run of any clone on the machine
// draws from it while this one lives, and the lock goes with the process however it ends. A port
// is checked free at the moment it is handed out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sivo::testing {

// The kernel's ephemeral port range; Linux's default when the file cannot be read.
inline std::pair<uint32_t, uint32_t> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  uint32_t low = 0, high = 0;
  if (in >> low >> high && low > 0 && low <= high && high <= 65535) return {low, high};
  return {32768, 60999};
}

// The range the ports are drawn from: 20000 up to just below the ephemeral range (clear of the
// well-known ports of this system, 18000 and 18080..18081), or above it when that leaves too
// little room.
inline std::pair<uint32_t, uint32_t> quiet_port_range() {
  const auto [low, high] = ephemeral_port_range();
  constexpr uint32_t kFloor = 20000;
  if (low > kFloor + 1000) return {kFloor, low - 1};
  if (high + 1000 < 65535) return {high + 1, 65535};
  throw std::runtime_error("no port range outside the ephemeral range");
}

// True when nothing is bound to 127.0.0.1:port (nor to the wildcard address on it).
inline bool port_is_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ports in a block, and the blocks a process takes before it hands out its own ports again: a
// test process uses a few ports, a binary run as one process its few per test, and a block
// given back to the machine only when the process ends.
inline constexpr uint32_t kPortBlockSize = 64;
inline constexpr size_t kPortBlocksBeforeReuse = 8;

// The folder of the blocks' lock files, shared by every user of the machine.
inline std::string port_block_lock_folder() { return "/tmp/sivo-test-port-blocks"; }

// The blocks of a port range this process holds, and the ports it hands out from them: each port
// of its blocks once, in order, then (past kPortBlocksBeforeReuse blocks) its own ports again,
// those that are free; a further block only when none of its own is free. A block's lock file is
// named by its first port, so ranges that share the folder must not overlap.
class PortBlocks {
 public:
  PortBlocks(std::pair<uint32_t, uint32_t> range, uint32_t block_size)
      : range_(range), block_size_(block_size) {}
  PortBlocks(const PortBlocks&) = delete;
  PortBlocks& operator=(const PortBlocks&) = delete;
  ~PortBlocks() {
    for (const Block& b : blocks_) ::close(b.lock_fd);
  }

  uint16_t next() {
    std::lock_guard lock(mutex_);
    if (const pid_t self = ::getpid(); self != owner_) {
      // A forked child holds its parent's blocks only through the parent's locks: it lets go of
      // its copies (the parent keeps the blocks) and takes blocks of its own.
      for (const Block& b : blocks_) ::close(b.lock_fd);
      blocks_.clear();
      handed_ = 0;
      owner_ = self;
    }
    size_t looked = 0;  // ports looked at since the last block was taken
    for (;;) {
      const size_t held = blocks_.size() * block_size_;
      const bool fresh_wanted = handed_ >= held && blocks_.size() < kPortBlocksBeforeReuse;
      if (held == 0 || fresh_wanted || looked >= held) {
        take_block();
        looked = 0;
        continue;
      }
      const size_t index = handed_++ % held;
      ++looked;
      const auto port = static_cast<uint16_t>(blocks_[index / block_size_].first + index % block_size_);
      if (port_is_free(port)) return port;
    }
  }

 private:
  struct Block {
    uint16_t first;
    int lock_fd;
  };

  // Locks a block no process holds, starting at a random one so that processes starting side
  // by side rarely try the same file; throws when every block is held.
  void take_block() {
    const auto [low, high] = range_;
    const uint32_t count = (high - low + 1) / block_size_;
    const std::string folder = port_block_lock_folder();
    if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
    std::random_device seed;
    const uint32_t start = seed() % count;
    for (uint32_t k = 0; k < count; ++k) {
      const auto first = static_cast<uint16_t>(low + ((start + k) % count) * block_size_);
      const std::string file = folder + "/" + std::to_string(first) + ".lock";
      const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        blocks_.push_back({first, fd});
        return;
      }
      ::close(fd);
    }
    throw std::runtime_error("every block of test ports " + std::to_string(low) + "-" + std::to_string(high) +
                             " is held (" + folder + ")");
  }

  const std::pair<uint32_t, uint32_t> range_;
  const uint32_t block_size_;
  std::mutex mutex_;
  pid_t owner_ = ::getpid();
  std::vector<Block> blocks_;
  size_t handed_ = 0;
};

// The blocks of the quiet range this process holds.
inline PortBlocks& process_port_blocks() {
  static PortBlocks blocks(quiet_port_range(), kPortBlockSize);
  return blocks;
}

// A free port below the ephemeral range from this process's blocks: never one another process
// may hand out meanwhile, and within the process never the same one twice before its blocks are
// all handed out, so two lanes of one test never get one port even before the first one binds.
inline uint16_t quiet_free_port() { return process_port_blocks().next(); }

}  // namespace sivo::testing
