// The node's ports of the agent kernel for one artifact build, one function per port family: the
// model and tools (with the lanes and the device), the page checks, the code checks (with the
// files' history), the backend checks, the run's memory and records, and the run's surroundings.
// Each family constructs the node's implementations of its kernel interfaces over the operator's
// services table, the node's stores and the browser checks.
#pragma once

#include <memory>
#include <string>

#include "operator/builder/artifact_build.h"
#include "operator/kernel/kernel_ports.h"

namespace sivo::operator_::builder {

// What the ports of one build are made from.
struct KernelPortsInputs {
  server::AppState& state;
  std::shared_ptr<OperatorServices> services;
  std::shared_ptr<RunContext> run;
  const BuildArtifactRequest& request;
  std::string model;
  SharedBrowserChecks checks;  // with the gameplay records of the run
};

void add_model_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in);
void add_page_check_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in);
void add_code_check_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in);
void add_backend_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in);
void add_memory_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in);
void add_run_ports(kernel::KernelPorts& ports, const KernelPortsInputs& in);

// Every family's ports of a build.
kernel::KernelPorts node_kernel_ports(const KernelPortsInputs& in);

}  // namespace sivo::operator_::builder
