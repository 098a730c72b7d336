// What the skills route family uses of its node: the database holding the skill store and the
// enabled overrides, the environment that places the learned skills, the settings locks that keep the
// overrides' read-change-write whole, the outbound fetcher for import addresses, and the blocking pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "core/env.h"
#include "core/public_fetch.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "http/blocking_pool.h"

namespace sivo::api::skills {

using FetchOutsideUrl = std::function<boost::asio::awaitable<PublicFetchOutcome>(PublicFetchRequest)>;

struct SkillsDeps {
  db::Database* database;
  const Env* env;  // where the learned skills and their candidates lie
  db::SettingsKeyLocks* locks;
  FetchOutsideUrl fetch_url;
  const std::atomic<http::BlockingPool*>* blocking_pool;
};

}  // namespace sivo::api::skills
