// The program's state around a data folder for a benchmark: the database opened as the program
// opens it, and the context the command table reads (no shell, a runtime of its own).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/app_state.h"
#include "core/context.h"
#include "core/runtime.h"
#include "core/state_store.h"
#include "db/db.h"

namespace sorvik::bench {

// Opens data/sorvik.db into `state` and fills `ctx` over it; throws when the database will not open.
inline void open_bench_app(AppContext& ctx, const std::shared_ptr<AppState>& state, const std::filesystem::path& data,
                           unsigned workers) {
  auto opened = db::Db::open(data / "sorvik.db");
  if (!opened) throw std::runtime_error(opened.error().text());
  state->db = *opened;
  ctx.shell = std::make_shared<NullShell>();
  ctx.runtime = std::make_shared<Runtime>(workers);
  ctx.store = std::make_shared<StateStore>();
  ctx.store->manage(state);
  ctx.data_dir = data;
}

}  // namespace sorvik::bench
