// The indexing tests that enter where the page does: commands sent through the dispatcher
// with the page's own names and arguments, each answer waited for.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "indexer_fixture.h"

namespace sorvik::indexer::test {

class CommandTest : public IndexerTest {
 protected:
  struct Reply {
    bool ok = false;
    nlohmann::ordered_json value;
  };
  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    CommandRequest req{name, std::move(args), [promise](bool ok, nlohmann::ordered_json v) {
                         promise->set_value(Reply{ok, std::move(v)});
                       }};
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req))) << name;
    return future.get();
  }
  // The paths of the hits the page's "search" answers for a query (its first 100).
  std::vector<std::string> found_paths(const std::string& query) {
    const Reply r = call("search", {{"args", {{"query", query}, {"limit", 100}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> out;
    for (const auto& hit : r.value) out.push_back(hit["path"]);
    return out;
  }
};

}  // namespace sorvik::indexer::test
