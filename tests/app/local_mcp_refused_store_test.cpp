// The server commands when the store cannot be used: a data folder the host refuses (writable by others, or
// another user's) or no device key. Every command that reads or changes the list answers why, changes nothing
// and leaves the user's file as it is; the servers are listed again once the folder or the key is back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/call.hpp"
#include "local_mcp/fixture.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::app {
namespace {

using nlohmann::json;
using local_mcp::ServerStatus;
using local_mcp::testing::StoreDir;

constexpr uid_t another_user = 65534;

// How the store is made unusable, how it is mended, and the reason every command must answer.
struct Refusal {
  const char* name;
  std::function<void(const StoreDir&)> refuse;
  std::function<void(const StoreDir&)> mend;
  std::function<std::string(const StoreDir&)> reason;
  bool needs_root = false;
};

const Refusal refusals[] = {
    {"data folder writable by the group",
     [](const StoreDir& d) { ASSERT_EQ(::chmod(d.data.c_str(), 0770), 0); },
     [](const StoreDir& d) { ASSERT_EQ(::chmod(d.data.c_str(), 0700), 0); },
     [](const StoreDir& d) { return "the data folder " + d.data.string() + " is writable by other users"; }},
    {"data folder owned by another user",
     [](const StoreDir& d) { ASSERT_EQ(::chown(d.data.c_str(), another_user, static_cast<gid_t>(-1)), 0); },
     [](const StoreDir& d) { ASSERT_EQ(::chown(d.data.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0); },
     [](const StoreDir& d) { return "the data folder " + d.data.string() + " belongs to another user"; }, true},
    {"device key unavailable", [](const StoreDir& d) { d.lose_machine_id(); },
     [](const StoreDir& d) { d.use_machine_id(); },
     [](const StoreDir&) {
       return std::string("the device key cannot be derived from the machine id: No such file or directory (os error 2)");
     }},
};

struct Command {
  const char* name;
  json args;
};

// A launch on the data folder, which the host checks as the desktop client does.
std::unique_ptr<AppState> launch(test::RecordingHost& recorder, const StoreDir& dir) {
  fw::Host host = recorder.host();
  host.data_dir = [data = dir.data] { return fw::checked_data_dir(data); };
  return testing::make_state(std::move(host));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LocalMcpRefusedStore, EveryCommandAnswersWhyAndChangesNothing) {
  test::RefusedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port) + "/mcp";
  const Command commands[] = {
      {"local_mcp_list", json::object()},
      {"local_mcp_add", {{"name", "new server"}, {"url", url}}},
      {"local_mcp_connect", {{"id", "lm_a"}, {"orgId", "org-1"}}},
      {"local_mcp_remove", {{"id", "lm_a"}}},
      {"local_mcp_authorize", {{"id", "lm_a"}}},
  };
  for (const auto& refusal : refusals) {
    if (refusal.needs_root && ::geteuid() != 0) {
      ADD_FAILURE() << refusal.name << ": needs root to hand the folder to another user";
      continue;
    }
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(refusal.name) + " / " + command.name);
      StoreDir dir;
      auto users = local_mcp::testing::make_record("lm_a", ServerStatus::ready);
      users.auth = local_mcp::OAuthState{};
      dir.write_sealed(std::string(local_mcp::store_tag) + "\n" + local_mcp::write_records({users}));
      ASSERT_EQ(::chmod(dir.data.c_str(), 0700), 0);
      const std::string before = local_mcp::testing::read_file(dir.file);
      const auto files_before = names_in(dir.data);
      const std::string expected = "the server list is unavailable: " + refusal.reason(dir);

      refusal.refuse(dir);
      {
        test::RecordingHost recorder;
        auto state = launch(recorder, dir);
        ASSERT_NE(state, nullptr);
        // The command, then the listing: the failed load is told to every later command as well.
        for (const auto& [name, args] : {std::pair{command.name, command.args}, std::pair{"local_mcp_list", json::object()}}) {
          auto answer = testing::call_json(*state, name, args, std::chrono::seconds(30));
          EXPECT_EQ(answer ? json("answered " + answer->dump()) : answer.error(), expected) << name;
        }
        // Nothing changed in memory, no window was told, the file and the folder are as they were.
        auto records = runtime::block_on([](local_mcp::LocalMcpState& s) -> boost::asio::awaitable<std::vector<local_mcp::ServerRecord>> {
          auto guard = co_await s.records_lock.read();
          co_return s.servers.records;
        }(state->local_mcp));
        EXPECT_TRUE(records.empty());
        for (const auto& line : recorder.calls()) EXPECT_FALSE(line.starts_with("emit local-mcp:changed")) << line;
        EXPECT_EQ(local_mcp::testing::read_file(dir.file), before);
        EXPECT_EQ(names_in(dir.data), files_before);
      }

      // Mended, the next launch lists the user's server.
      refusal.mend(dir);
      test::RecordingHost recorder;
      auto state = launch(recorder, dir);
      ASSERT_NE(state, nullptr);
      auto listed = testing::call_json(*state, "local_mcp_list", json::object(), std::chrono::seconds(30));
      ASSERT_TRUE(listed) << listed.error().dump();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0]["id"], "lm_a");
    }
  }
}

}  // namespace
}  // namespace corvanelle::app
