#include "api/providers/provider_test_call.h"

#include <nlohmann/json.hpp>

#include "providers/app_provider_runtime.h"
#include "providers/reply_readers.h"
#include "server/blocking_work.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using TestResult = Result<ProviderTestReply>;

TestResult call_once(server::AppState& state, const Env& env, Clock& clock,
                     const sivo::providers::ModelProvider& provider, const std::string& model) {
  // The kind is checked here so that the answer carries the plain text, not a call error's display.
  if (!sivo::providers::is_supported_provider_type(provider.provider_type)) {
    return fail("Unknown provider type: " + provider.provider_type);
  }
  auto runtime = sivo::providers::provider_runtime(state, env);
  auto ctx = sivo::providers::provider_call_context(state, *runtime, env, clock);
  const json messages = json::array({{{"role", "user"}, {"content", "Say OK"}}});
  auto response =
      sivo::providers::await_provider_call(ctx, provider, model, messages, nullptr, /*stream=*/false);
  if (!response) return fail(response.error().display());
  ProviderTestReply reply;
  reply.status = response->status;
  reply.body = sivo::providers::read_json_body(*response);
  if (reply.body) reply.reply_text = sivo::providers::extract_reply_text(provider.provider_type, *reply.body);
  return reply;
}

}  // namespace

ProviderTestCall provider_test_call(server::AppState& state, const Env& env, Clock& clock) {
  return [&state, &env, &clock](const sivo::providers::ModelProvider& provider,
                                const std::string& model) -> asio::awaitable<TestResult> {
    // The call blocks (retries sleep, the answer head is awaited), so it runs on the blocking pool
    // and the handler resumes with the result; no io thread waits. The state outlives every request
    // it serves; the provider and model are copied for the job. The job is a named local, not a
    // temporary of the co_await expression: g++ 12 destroys such temporaries twice when the
    // coroutine resumes.
    auto job = [&state, &env, &clock, provider, model] {
      return call_once(state, env, clock, provider, model);
    };
    TestResult result = co_await server::run_blocking_work(state, std::move(job));
    co_return result;
  };
}

}  // namespace sivo::api::providers
