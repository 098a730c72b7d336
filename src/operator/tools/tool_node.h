// What the operator's tools reach of the node beyond its plain handles: the tool gate, the undo
// store, the key vault, the node's own API, the repository map, the browser probes, the web search,
// the video watcher and the vision lane. Each answer's default is what a node without that part
// answers, so the node's implementation overrides every one and a test's fake only the ones it
// exercises. Every call blocks: the executor runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "operator/run/image_review_record.h"
#include "providers/model_provider.h"

namespace sivo::operator_ {
struct RunContext;
namespace verify {
class BrowserProbes;
}

class ToolNode {
 public:
  virtual ~ToolNode() = default;

  // The tool gate: the repair prompt in, the gate's answer out; none when it cannot answer.
  virtual std::optional<std::string> ask_gate(const std::string& prompt);

  // Records the current contents of the paths about to change as one undo step: nothing when the
  // step was taken, else a warning text. Without an undo store: "undo snapshot unavailable: no
  // undo store", which refuses every change of an existing file.
  virtual std::optional<std::string> undo_snapshot(const RunContext& run,
                                                   const std::vector<std::filesystem::path>& paths);
  // Tells the undo store the call has written the paths its snapshot took, so the account's undo
  // knows the files now there as its own; without one, nothing is told.
  virtual void undo_written(const RunContext& run, const std::vector<std::filesystem::path>& paths);

  // The Authorization value of the account's operator bearer on the node's own API; empty: none.
  virtual std::string operator_authorization(int64_t account_id);
  // The account's configured model providers; none without a database.
  virtual std::vector<providers::ModelProvider> model_providers(int64_t account_id);

  // The repository map of a project for a query (at most `limit` entries); empty when none.
  virtual std::string repo_map(const std::filesystem::path& root, std::string_view query, size_t limit);

  // The key vault for integration credentials. Without one, sealing fails with "credentials cannot
  // be stored safely on this node (no key vault)" and nothing sealed opens.
  virtual Result<std::string> seal_secret(std::string_view clear);
  virtual std::optional<std::string> open_secret(std::string_view sealed);
  // The lock every change of an account's integration settings holds from its read to its write
  // (the settings route takes the same one); none on a node with nothing else writing them.
  virtual std::mutex* integration_settings_writes();

  // The node's browser probes (browser_inspect's Chromium); none: a local page is read for its
  // structure only.
  virtual verify::BrowserProbes* browser_probes();

  // The node's web search: the results as text; none: the node has no search.
  virtual std::optional<std::string> search_web(const std::string& query);
  // The node's video watching, the run's folder's files watchable too: the report text; none: the
  // node cannot watch videos.
  virtual std::optional<std::string> watch_video(const nlohmann::json& args, const std::filesystem::path& workspace);
  // learn_skill_from_video: the answer, or none when this node cannot watch videos.
  virtual std::optional<std::string> learn_skill_from_video(const nlohmann::json& args);

  // The local vision lane's port once it answers; none when it cannot run.
  virtual std::optional<uint16_t> vision_lane();
  // The request for the vision lane on `port` carrying `body` (its key, its address); none: the
  // node cannot speak to a vision lane.
  virtual std::optional<HttpRequest> vision_request(uint16_t port, std::string body);
  // A native media render holds the vision slot in this process.
  virtual bool render_active();
  // The one-line review of a generated picture against what it was made for; none: no review.
  virtual std::optional<std::string> review_generated_image(const std::filesystem::path& file,
                                                            const std::string& request);
  // The vision lane's verdict on the generated picture at `file`, made for `request` and meant to
  // carry `expected` as its lettering (none: no words asked for); none when the lane is not up,
  // the file cannot be read or the answer cannot be read.
  virtual std::optional<ImageReviewRecord> request_vision_image_review(const std::filesystem::path& file,
                                                                       const std::optional<std::string>& expected,
                                                                       const std::string& request);
};

}  // namespace sivo::operator_
