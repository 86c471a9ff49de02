// The database commands as the page reaches them: through the command dispatcher, with the
// application state from the state store, answering null.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/context.h"
#include "core/runtime.h"
#include "app/dispatcher.h"
#include "db/db.h"
#include "support/testing.h"

namespace sorvik::db::test {
namespace {

using sorvik::testing::TempDir;

struct Reply {
  // Kept apart from ok, so that a command that never answers can be told from one that answers
  // with a failure.
  bool called = false;
  bool ok = false;
  // A default-constructed json is already null, so a null here proves an answer only together with
  // called.
  nlohmann::json value;
};

// The reply callback writes into the local r by reference, so the command has to finish before
// this function returns; the drain below ensures that.
Reply call(const AppContext& ctx, const std::string& name, nlohmann::json args) {
  Reply r;
  CommandRequest req{name, std::move(args), [&](bool ok, nlohmann::json v) {
                       r.called = true;
                       r.ok = ok;
                       r.value = std::move(v);
                     }};
  EXPECT_TRUE(command_dispatcher(ctx, std::move(req))) << name;
  ctx.runtime->drain();  // the database commands run on the blocking pool
  return r;
}

TEST(DatabaseCommands, AnswerNullThroughTheDispatcher) {
  TempDir dir;
  auto state = std::make_shared<AppState>();
  auto db = Db::open(dir / "sorvik.db");
  ASSERT_TRUE(db) << db.error().text();
  state->db = *db;
  {
    // The inner scope gives the writer back before the commands, which change the same tables from
    // the pool, need it.
    auto w = state->db->writer();
    ASSERT_TRUE(w->exec("INSERT INTO folders(path, added_at) VALUES ('/a', 1);"
                        "INSERT INTO run_history VALUES ('/a/x', 2, 1), ('/a/y', 3, 1);"));
  }
  AppContext ctx;
  ctx.shell = std::make_shared<NullShell>();
  ctx.runtime = std::make_shared<Runtime>(1);
  ctx.store = std::make_shared<StateStore>();
  ctx.store->manage(state);

  const std::pair<const char*, nlohmann::json> calls[] = {
      {"reset_run_counts", {{"path", "/a/x"}}},
      {"reset_run_counts", {{"path", nullptr}}},
      {"checkpoint_db", nlohmann::json::object()},
      {"reset_index", nlohmann::json::object()},
  };
  for (const auto& [name, args] : calls) {
    Reply r = call(ctx, name, args);
    ASSERT_TRUE(r.called) << name;
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    EXPECT_TRUE(r.value.is_null()) << name << ": " << r.value.dump();
  }
  auto w = state->db->writer();
  // The tables started with one folder and two run_history rows, so a sum of 0 means all three are
  // gone; a failed query gives -1 and cannot pass as empty.
  EXPECT_EQ(w->query_int("SELECT (SELECT COUNT(*) FROM folders) + (SELECT COUNT(*) FROM run_history)").value_or(-1), 0);
}

}  // namespace
}  // namespace sorvik::db::test
