// The GPU entry that context sizing and lane placement read: the GPU inventory's entry type,
// under the name the model-call code uses for it.
#pragma once

#include "lanes/gpu_inventory.h"

namespace sivo::providers {

using GpuDevice = lanes::GpuInventoryEntry;

}  // namespace sivo::providers
