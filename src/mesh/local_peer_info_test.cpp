// This device's own peer record.
#include "mesh/local_peer_info.h"

#include <gtest/gtest.h>

namespace sivo::mesh {
namespace {

TEST(LocalPeerInfo, OnlyTheFirstGpuLineWithTwoValuesNamesTheGpu) {
  EXPECT_EQ(read_gpu_line("RTX 4090, 24564\nRTX 3060, 12288\n"),
            std::make_pair(std::string("RTX 4090"), uint64_t{24564}));
  EXPECT_EQ(read_gpu_line("RTX 4090, [N/A]\n"), std::make_pair(std::string("RTX 4090"), uint64_t{0}));
  EXPECT_EQ(read_gpu_line("RTX 4090\n"), std::nullopt);
  EXPECT_EQ(read_gpu_line(""), std::nullopt);
}

TEST(LocalPeerInfo, TheRecordDescribesThisMachine) {
  const PeerInfo self = build_local_peer_info("dev-1", "Desk");
  EXPECT_EQ(self.device_id, "dev-1");
  EXPECT_EQ(self.name, "Desk");
  EXPECT_TRUE(self.platform.starts_with("linux/"));
  EXPECT_GT(self.ram_mb, 0u);
  EXPECT_GT(self.cpu_cores, 0u);
  EXPECT_TRUE(self.online);
  EXPECT_FALSE(self.last_seen);
}

}  // namespace
}  // namespace sivo::mesh
