#include "api/providers/provider_test_call.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "providers/app_provider_runtime.h"
#include "providers/reply_readers.h"
#include "server/app_state.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using TestResult = Result<ProviderTestReply>;

// The call blocks (retries sleep, the answer head is awaited), so it runs on a thread of its own
// and the handler resumes on its executor with the result; no io thread waits.
asio::awaitable<TestResult> run_off_io_threads(std::function<TestResult()> fn) {
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    std::thread([handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
      TestResult result = fn();
      auto executor = work.get_executor();
      asio::post(executor,
                 [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
      work.reset();
    }).detach();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(TestResult)>(
      std::move(initiate), asio::use_awaitable);
}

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

ProviderTestCall provider_test_call(const Env& env, Clock& clock) {
  return [&env, &clock](server::AppState& state, const sivo::providers::ModelProvider& provider,
                        const std::string& model) -> asio::awaitable<TestResult> {
    // The state outlives every request it serves; the provider and model are copied for the thread.
    // The job is a named local, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice when the coroutine resumes.
    std::function<TestResult()> job = [&state, &env, &clock, provider, model] {
      return call_once(state, env, clock, provider, model);
    };
    TestResult result = co_await run_off_io_threads(std::move(job));
    co_return result;
  };
}

}  // namespace sivo::api::providers
