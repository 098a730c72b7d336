// Services of the operator call's local-lane requests.
#include "operator/model/operator_lane_services.h"

#include "providers/ollama_ports.h"

namespace sivo::operator_ {

std::string OperatorLaneServices::url(uint16_t port, std::string_view path) const {
  return (base_url ? base_url(port) : providers::loopback_base_url(port)) + std::string(path);
}

std::shared_ptr<CancelToken> OperatorLaneServices::cancel_token() const {
  if (call_cancel) return call_cancel;
  if (run) return run->cancel_token();
  return prepare.request ? prepare.request->cancel : nullptr;
}

}  // namespace sivo::operator_
