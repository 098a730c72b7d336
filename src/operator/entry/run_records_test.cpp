// What a finished build leaves for later: the page it built reaches the memory inbox, which is the
// owner's, only from the owner's own run.
#include "operator/entry/run_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(RunRecords, ABuiltPageReachesTheOwnersInboxOnlyFromTheOwnersRun) {
  struct Case {
    bool owner;
    std::string inbox;
  };
  for (const Case& c : {Case{true, "Built for the user: a todo page (preview attached)"}, Case{false, ""}}) {
    sivo::testing::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    std::ofstream(out / "app.js") << "x";
    std::ofstream(out / "app.html") << "x";
    server::AppStateInit init;
    init.database = server::testing::open_db(dir.file("sivora.db"));
    auto state = std::make_shared<server::AppState>(std::move(init));
    ASSERT_EQ(db::get_or_create_user_id(*state->database, "owner").value(), kOwnerAccountId);
    const int64_t account =
        c.owner ? kOwnerAccountId : db::get_or_create_user_id(*state->database, "kim").value();
    install_operator_services(*state, operator_entry_services());
    operator_::Run run{.ctx = make_run_context(account, "a todo page"),
                       .frame = RunFrame{.task = "a todo page"}};
    run.frame.core_request = "a todo page";
    const OperatorResult result{.summary = "Built and verified: tests passed",
                                .files_changed = {(out / "app.js").string()},
                                .iterations = 1,
                                .status = "done"};
    remember_build_outcome(*operator_services(*state), run, result, {});
    EXPECT_EQ(
        db::testing::query_text(*state->database, "SELECT COALESCE(MAX(content), '') FROM memory_inbox"),
        c.inbox)
        << account;
  }
}

}  // namespace
}  // namespace sivo::operator_
