// A page written whole without the agent kernel: its folder made, its undo snapshot taken, its
// prompt pieces composed from the run's reading of the request, and fresh attempts of the
// model-directed build loop (model_loop.h), the first that passes ending the build. An attempt that
// did not converge starts another while attempts are left; an attempt whose model call was refused
// (an authorisation failure, say) ends the build at once, as does the same model error twice in a
// row, since another attempt would only meet it again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "operator/builder/model_loop.h"
#include "operator/builder/page_build_loop.h"

namespace sivo::operator_::builder {

struct ModelBuildRequest {
  std::shared_ptr<RunContext> run;
  std::string model;
  std::string request;
  std::filesystem::path target;
  const PageBuildRequest* page = nullptr;  // the page build's reading of the request
  std::string asset_block;                 // the files made for the page before it is written; may be empty
  const Env* env = nullptr;
};

// The build's result; none when no attempt could run cleanly and the attempts are spent (the
// caller then builds the page its other way).
boost::asio::awaitable<std::optional<OperatorResult>> run_model_directed_build(ModelLoopPorts& ports,
                                                                               ModelBuildRequest request);

// The prompt pieces of the page: from the page build's reading of the request.
BuildPromptPieces model_build_pieces(const PageBuildRequest& page, const RequestRead& read,
                                     std::string_view request);

}  // namespace sivo::operator_::builder
