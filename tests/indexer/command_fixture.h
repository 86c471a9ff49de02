// The indexing tests that enter where the page does: commands sent through the dispatcher
// with the page's own names and arguments, each answer waited for.
#pragma once

#include <future>
#include <memory>
#include <string>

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
};

}  // namespace sorvik::indexer::test
