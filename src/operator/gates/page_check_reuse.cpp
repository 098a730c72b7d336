#include "operator/gates/page_check_reuse.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_::gates {

namespace {

struct VerdictTable {
  std::mutex mutex;
  std::map<std::string, PageCheckVerdict> verdicts;
};

VerdictTable& table() {
  static VerdictTable t;
  return t;
}

}  // namespace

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

PageCheck check_page_with_reuse(PageCheck check) {
  if (!check) return {};
  return [check = std::move(check)](std::filesystem::path page,
                                    std::string request) -> boost::asio::awaitable<PageCheckVerdict> {
    const std::string key = page_verdict_key(page);
    if (!key.empty()) {
      std::lock_guard lock(table().mutex);
      if (auto it = table().verdicts.find(key); it != table().verdicts.end()) {
        log::out("[PageCheck] verdict reused - " + page.string() + " unchanged since it was last looked at");
        co_return it->second;
      }
    }
    PageCheckVerdict verdict = co_await check(page, std::move(request));
    if (verdict.outcome != PageCheckVerdict::Outcome::not_run && !key.empty()) {
      std::lock_guard lock(table().mutex);
      if (table().verdicts.size() > kPageVerdictsKept) table().verdicts.clear();
      table().verdicts[key] = verdict;
    }
    co_return verdict;
  };
}

void forget_page_verdicts() {
  std::lock_guard lock(table().mutex);
  table().verdicts.clear();
}

}  // namespace sivo::operator_::gates
