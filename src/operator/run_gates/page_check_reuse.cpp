#include "operator/run_gates/page_check_reuse.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "operator/text/path_forms.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_::run_gates {

std::string page_verdict_key(const std::filesystem::path& page) {
  std::ifstream in(page, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return {};
  const std::string digest = server::auth::sha256({bytes.str()});
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return page.string() + "|" + hex;
}

PageCheck check_page_with_reuse(PageCheck check, std::shared_ptr<PageVerdicts> kept) {
  if (!check) return {};
  if (!kept) kept = std::make_shared<PageVerdicts>();
  return [check = std::move(check), kept = std::move(kept)](
             std::filesystem::path page, std::string request) -> boost::asio::awaitable<PageCheckVerdict> {
    const std::string key = page_verdict_key(page);
    if (!key.empty()) {
      if (std::optional<PageCheckVerdict> known = kept->find(key)) {
        log::out("[PageCheck] verdict reused - " + std::string(last_path_component(page.string())) +
                 " unchanged since it was last looked at");
        co_return *known;
      }
    }
    PageCheckVerdict verdict = co_await check(page, std::move(request));
    if (verdict.outcome != PageCheckVerdict::Outcome::not_run && !key.empty()) kept->keep(key, verdict);
    co_return verdict;
  };
}

}  // namespace sivo::operator_::run_gates
