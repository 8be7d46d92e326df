/*
 * Exercises the sealed server-list store behind LocalMcpState. The plaintext is a tag line, a line
 * feed, then the records array. A change replaces the list under the records lock, saves a
 * generation-numbered snapshot and sends windows a "local-mcp:changed" event with the summaries.
 * Loading happens once per process, on first use. An unreadable file is moved aside before the
 * first save, and a load that lacked the device key or data folder blocks every later write in
 * that process. Tests drive the coroutine API synchronously with run and inspect files, events and
 * logs.
 */
#include "local_mcp/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "local_mcp/fixture.hpp"
#include "local_mcp/summary.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace corvanelle::local_mcp {
namespace {

using namespace testing;
using namespace std::chrono;

// Expected plaintext of the store for a list: the store tag, a line feed, then the records in
// stored form. dir.plaintext() is compared against this.
std::string plain_of(const std::vector<ServerRecord>& records) { return std::string(store_tag) + "\n" + write_records(records); }

// Expected event payload: the written summaries of the records, in the same order.
std::string event_of(const std::vector<ServerRecord>& records) {
  return write_server_summaries(summarize_servers(records));
}

TEST(ServerStore, SavedThenLoadedByTheNextLaunch) {
  StoreDir dir;
  Events events;
  LogCapture log;
  // Carries a static token and a header value, so the test can show that neither reaches the
  // file's bytes or the log.
  ServerRecord secret = make_record("lm_static", ServerStatus::ready);
  secret.auth = StaticToken{"pasted-secret-token"};
  secret.headers = {{"X-Api-Key", "header-secret-value"}};
  const std::vector<ServerRecord> saved = {
      make_record("lm_online", ServerStatus::online, "c1", "org-1"), make_record("lm_offline", ServerStatus::offline),
      make_record("lm_error", ServerStatus::error, "c3", "org-1"), make_record("lm_auth", ServerStatus::needs_auth, "c4", "org-1"),
      secret};
  {
    LocalMcpState state(test_client(), dir.data, events.emitter());
    // The inner scope ends the state before the file is inspected, so the check sees what the save
    // left on disk.
    run(change(state, [&](auto& records) { records = saved; }));
  }
  // The file: the tag line and the records, sealed, private to the user, no secret in the clear.
  EXPECT_EQ(dir.plaintext(), plain_of(saved));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file.c_str(), &st), 0);
  // Only the owner may read and write the file; group and other bits must be clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = read_file(dir.file);
  // Scanning the raw bytes for the tag as well as the secrets shows the whole plaintext is
  // encrypted, not only the secret members.
  for (const char* s : {"pasted-secret-token", "header-secret-value", "relay-secret", "corvanelle:local-mcp"}) {
    EXPECT_EQ(bytes.find(s), std::string::npos) << s;
  }
  // Every window was told, with the summaries in their member order.
  auto told = events.taken();
  // One change produces exactly one event.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "local-mcp:changed");
  EXPECT_EQ(told[0].second, event_of(saved));

  // The next launch: load_store gives the file as it is; the first use brings relay statuses back to rest.
  LocalMcpState next(test_client(), dir.data, events.emitter());
  // load_store returns the records as stored. records_of goes through first use, which resets
  // statuses: online comes back offline, offline comes back ready, and error, needs_auth and ready
  // stay as they were.
  auto loaded = load_store(next);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, saved);
  const auto records = records_of(next);
  ASSERT_EQ(records.size(), saved.size());
  const ServerStatus expected[] = {ServerStatus::offline, ServerStatus::ready, ServerStatus::error,
                                   ServerStatus::needs_auth, ServerStatus::ready};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].id);
    EXPECT_EQ(records[i].status, expected[i]);
  }
  // Loading saves nothing and tells nobody.
  EXPECT_TRUE(events.taken().empty());
  EXPECT_EQ(dir.plaintext(), plain_of(saved));
  EXPECT_FALSE(log.has("warn"));
  for (const char* s : {"pasted-secret-token", "header-secret-value", "relay-secret"}) EXPECT_FALSE(log.has(s)) << s;
}

// parse_store_plaintext accepts only the exact tag, one line feed, then a single JSON array with
// optional surrounding white space. A carriage return after the tag, another tag, nothing after
// the line feed or a second array is refused. One refused record rejects the whole list rather
// than dropping that record.
TEST(ServerStore, Plaintexts) {
  const std::string tag(store_tag);
  const std::string record =
      R"({"id":"a","name":"n","url":"u","auth":{"kind":"none"},"status":"ready","added_at":"t"})";
  struct Case {
    const char* name;
    std::string plaintext;
    std::optional<std::size_t> records;  // nullopt: undecodable
  };
  const Case cases[] = {
      {"the tag alone", tag, std::nullopt},
      {"tag, line feed, empty list", tag + "\n[]", 0},
      {"white space around the list", tag + "\n \r\n[" + record + "]\n", 1},
      {"carriage return after the tag", tag + "\r\n[]", std::nullopt},
      {"another version", "corvanelle:local-mcp:v2\n[]", std::nullopt},
      {"nothing after the line feed", tag + "\n", std::nullopt},
      {"content after the list", tag + "\n[] []", std::nullopt},
      {"one bad record empties the whole list", tag + "\n[" + record + R"(,{"id":"b"}])", std::nullopt},
      {"a record without status", tag + R"(
[{"id":"a","name":"n","url":"u","auth":{"kind":"none"},"added_at":"t"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_store_plaintext(c.plaintext);
    // Presence is compared first, so the size check runs only when both sides expect a parsed
    // list.
    ASSERT_EQ(parsed.has_value(), c.records.has_value());
    if (parsed) EXPECT_EQ(parsed->size(), *c.records);
  }
}

// An unreadable store logs a warning and starts empty, but leaves the file alone until the first
// save. That save renames the file to local-mcp.bin.unreadable- followed by the current UTC time
// as a compact stamp, then writes the new file.
TEST(ServerStore, UnreadableFileIsSetAsideBeforeTheFirstSave) {
  const std::string tag(store_tag);
  struct Case {
    const char* name;
    std::function<void(const StoreDir&)> plant;
    const char* warning;
  };
  const Case cases[] = {
      {"not a sealed blob", [](const StoreDir& d) {
         std::filesystem::create_directories(d.data);
         write_file(d.file, "not sealed");
       }, "local-mcp store did not decrypt/decode; starting empty"},
      {"sealed under another device's key", [&](const StoreDir& d) {
         std::filesystem::create_directories(d.data);
         write_file(d.file, *token_store::seal_bytes(tag + "\n[]", token_store::derive_key_from_identifier("other")));
       }, "local-mcp store did not decrypt/decode; starting empty"},
      {"a record the reader refuses", [&](const StoreDir& d) {
         d.write_sealed(tag + R"(
[{"id":"a","name":"n","url":"u","auth":{"kind":"none"},"status":"paused","added_at":"t"}])");
       }, "local-mcp store did not decrypt/decode; starting empty"},
      {"the tag without its line feed", [&](const StoreDir& d) { d.write_sealed(tag); },
       "local-mcp store did not decrypt/decode; starting empty"},
      {"a directory in place of the file", [](const StoreDir& d) { std::filesystem::create_directories(d.file); },
       "local-mcp store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    Events events;
    LogCapture log;
    // Fixing the clock fixes the stamp in the set-aside name asserted below.
    runtime::ScopedFakeClock clock(sys_days{2026y / March / 14} + 9h + 26min + 53s);
    c.plant(dir);
    // A planted directory cannot be read back as bytes, so its content is compared only when a
    // regular file was planted.
    const bool was_file = std::filesystem::is_regular_file(dir.file);
    const std::string before = was_file ? read_file(dir.file) : "";
    LocalMcpState state(test_client(), dir.data, events.emitter());
    EXPECT_TRUE(records_of(state).empty());
    // Unreadable-file warnings come from the store's own log target, unlike the availability
    // warnings later, which use the module target.
    EXPECT_TRUE(log.has(std::string("app_lib::local_mcp::store warning ") + c.warning)) << log.text();
    // Loading alone changes nothing on disk.
    EXPECT_TRUE(dir.set_aside().empty());

    const std::vector<ServerRecord> one = {make_record("lm_new", ServerStatus::ready)};
    run(change(state, [&](auto& records) { records = one; }));
    // The user's old file is kept beside the new one, under a name with the time.
    ASSERT_EQ(dir.set_aside(), std::vector<std::string>{"local-mcp.bin.unreadable-20260314T092653Z"});
    if (was_file) EXPECT_EQ(read_file(dir.data / dir.set_aside()[0]), before);
    EXPECT_TRUE(log.has("moved the unreadable local-mcp.bin aside to local-mcp.bin.unreadable-20260314T092653Z"))
        << log.text();
    EXPECT_EQ(dir.plaintext(), plain_of(one));
    // Later saves simply replace the new file.
    run(change(state, [&](auto& records) { records.clear(); }));
    EXPECT_EQ(dir.set_aside().size(), 1u);
    EXPECT_EQ(dir.plaintext(), plain_of({}));
    // Both changes emitted, including the first one that also moved the old file aside.
    EXPECT_EQ(events.taken().size(), 2u);
  }
}

// When the stamped name is already taken, the new set-aside gets a -1 suffix, so the earlier file
// keeps its contents.
TEST(ServerStore, SetAsideNeverReplacesAnEarlierOne) {
  StoreDir dir;
  Events events;
  // Five seconds before the epoch must still format as the epoch stamp, producing the name planted
  // below.
  runtime::ScopedFakeClock clock(system_clock::time_point{} - 5s);  // a clock before 1970 reads as 1970
  std::filesystem::create_directories(dir.data);
  write_file(dir.file, "broken again");
  write_file(dir.data / "local-mcp.bin.unreadable-19700101T000000Z", "broken before");
  LocalMcpState state(test_client(), dir.data, events.emitter());
  run(change(state, [](auto& records) { records.push_back(make_record("lm_a", ServerStatus::ready)); }));
  EXPECT_EQ(dir.set_aside(), (std::vector<std::string>{"local-mcp.bin.unreadable-19700101T000000Z",
                                                       "local-mcp.bin.unreadable-19700101T000000Z-1"}));
  EXPECT_EQ(read_file(dir.data / "local-mcp.bin.unreadable-19700101T000000Z"), "broken before");
  EXPECT_EQ(read_file(dir.data / "local-mcp.bin.unreadable-19700101T000000Z-1"), "broken again");
}

// When the first load lacked the key or the folder, the in-memory list starts empty and this
// process never writes the file, even after both come back. The user's servers therefore survive
// for the next launch, while windows still get the in-memory list.
TEST(ServerStore, NothingIsWrittenWhenTheLoadLackedTheKeyOrTheFolder) {
  struct Case {
    const char* name;
    bool lose_key;
    bool lose_folder;
    const char* warning;
  };
  const Case cases[] = {
      {"device key unavailable", true, false,
       "local-mcp store unavailable: token store unavailable: No such file or directory (os error 2)"},
      {"data folder unavailable", false, true, "local-mcp store unavailable: token store unavailable: no home directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    Events events;
    LogCapture log;
    const std::vector<ServerRecord> users = {make_record("lm_users", ServerStatus::ready)};
    dir.write_sealed(plain_of(users));
    const std::string before = read_file(dir.file);

    // Captured by reference in the provider below, so setting it true later changes what the
    // provider returns.
    bool folder_ok = !c.lose_folder;
    LocalMcpState state(
        test_client(),
        [&]() -> std::expected<std::filesystem::path, std::string> {
          if (!folder_ok) return std::unexpected(std::string("no home directory"));
          return dir.data;
        },
        events.emitter());
    // The key is removed after construction and the load still fails, which shows the key is
    // needed at first use rather than when the state is built.
    if (c.lose_key) dir.lose_machine_id();
    EXPECT_TRUE(records_of(state).empty());
    EXPECT_TRUE(log.has(std::string("app_lib::local_mcp warning ") + c.warning)) << log.text();

    // Even once the key and the folder are back, this process never writes over the file.
    dir.use_machine_id();
    folder_ok = true;
    const std::vector<ServerRecord> added = {make_record("lm_added", ServerStatus::ready)};
    run(change(state, [&](auto& records) { records = added; }));
    EXPECT_EQ(read_file(dir.file), before);
    EXPECT_TRUE(dir.set_aside().empty());
    // The refused write is logged as skipped rather than failed.
    EXPECT_TRUE(log.has("local-mcp store save skipped")) << log.text();
    // The windows still see the list as it is in memory.
    auto told = events.taken();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, event_of(added));
    // The next launch finds the user's servers.
    LocalMcpState next(test_client(), dir.data, events.emitter());
    // A new state reading the untouched file gets back exactly the user's list.
    EXPECT_EQ(records_of(next), users);
  }
}

// A load that lacked the folder or the key is answered by every later load and save (a dropped older snapshot
// is no failure); the windows are still told.
TEST(ServerStore, FailuresAreAnsweredNotOnlyLogged) {
  struct Case {
    const char* name;
    bool lose_key;
    const char* refusal;  // the host's text for the folder, when it refuses it
    const char* answer;
  };
  const Case cases[] = {
      {"device key unavailable", true, nullptr,
       "the server list is unavailable: the device key cannot be derived from the machine id: No such file or "
       "directory (os error 2)"},
      {"data folder refused", false, "the data folder /x is writable by other users",
       "the server list is unavailable: the data folder /x is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    Events events;
    dir.write_sealed(plain_of({make_record("lm_users", ServerStatus::ready)}));
    LocalMcpState state(
        test_client(),
        [&]() -> std::expected<std::filesystem::path, std::string> {
          if (c.refusal) return std::unexpected(std::string(c.refusal));
          return dir.data;
        },
        events.emitter());
    if (c.lose_key) dir.lose_machine_id();
    // Loading twice gives the same failure both times, showing the failed load is remembered.
    for (int i = 0; i < 2; ++i) {
      auto loaded = run(ensure_store_loaded(state));
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.answer);
    }
    // Both snapshots are cloned under the write lock; the one cloned second carries the higher
    // generation.
    StoreSnapshot older, newer;
    run([&]() -> asio::awaitable<void> {
      auto guard = co_await state.records_lock.write();
      older = clone_records(state.servers);
      newer = clone_records(state.servers);
    }());
    // The save reports the load's failure, yet still sends one event.
    auto saved = run(save_store(state, std::move(newer)));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.answer);
    EXPECT_EQ(events.taken().size(), 1u);
    // Once the newer generation has been handled, the older snapshot returns success without
    // emitting.
    EXPECT_TRUE(run(save_store(state, std::move(older))));
    EXPECT_TRUE(events.taken().empty());
  }

  // Loaded, then the folder cannot be written: the save says why, the windows are told.
  StoreDir dir;
  Events events;
  // A regular file stands at the data folder's path. Loading still succeeds with an empty list,
  // but writing beneath it fails with ENOTDIR.
  write_file(dir.data, "in the way");
  LocalMcpState state(test_client(), dir.data, events.emitter());
  ASSERT_TRUE(run(ensure_store_loaded(state)));
  StoreSnapshot snapshot = run([&]() -> asio::awaitable<StoreSnapshot> {
    auto guard = co_await state.records_lock.write();
    state.servers.records.push_back(make_record("lm_a", ServerStatus::ready));
    co_return clone_records(state.servers);
  }());
  auto saved = run(save_store(state, std::move(snapshot)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "the server list could not be saved: Not a directory (os error 20)");
  EXPECT_EQ(events.taken().size(), 1u);
  // The blocking file is left as it was.
  EXPECT_EQ(read_file(dir.data), "in the way");
}

// A save that fails to write keeps the in-memory change, logs a warning and still sends the event
// with the new list.
TEST(ServerStore, FailedSaveKeepsTheFileAndStillAnnounces) {
  StoreDir dir;
  Events events;
  LogCapture log;
  // The data folder cannot be created: a plain file stands where it should be.
  write_file(dir.data, "in the way");
  LocalMcpState state(test_client(), dir.data, events.emitter());
  const std::vector<ServerRecord> one = {make_record("lm_a", ServerStatus::ready)};
  run(change(state, [&](auto& records) { records = one; }));
  // The warning must carry the token store's error prefix.
  EXPECT_TRUE(log.has("app_lib::local_mcp warning local-mcp store save failed: token store operation failed: "))
      << log.text();
  EXPECT_EQ(read_file(dir.data), "in the way");
  EXPECT_EQ(records_of(state), one);
  auto told = events.taken();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, event_of(one));
}

// An emitter error is only logged; the save before it still wrote the file.
TEST(ServerStore, AFailedEmitIsLogged) {
  StoreDir dir;
  LogCapture log;
  // The emitter receives the event name and payload and reports failure through std::expected.
  LocalMcpState state(test_client(), dir.data, [](std::string_view, std::string) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no window"));
  });
  run(change(state, [](auto& records) { records.push_back(make_record("lm_a", ServerStatus::ready)); }));
  EXPECT_TRUE(log.has("local-mcp emit failed: no window")) << log.text();
  EXPECT_TRUE(dir.plaintext().has_value());
}

TEST(ServerStore, TheNewestListWins) {
  StoreDir dir;
  Events events;
  LocalMcpState state(test_client(), dir.data, events.emitter());
  // Loads the empty store first, so the snapshots below work on a loaded state.
  run(ensure_store_loaded(state));
  // Two changes whose saves arrive in the wrong order: the older snapshot is dropped.
  StoreSnapshot older, newer;
  run([&]() -> asio::awaitable<void> {
    auto guard = co_await state.records_lock.write();
    state.servers.records.push_back(make_record("lm_a", ServerStatus::ready));
    older = clone_records(state.servers);
    state.servers.records.push_back(make_record("lm_b", ServerStatus::ready));
    newer = clone_records(state.servers);
  }());
  // Each clone takes a higher generation; saves compare generations to drop stale snapshots.
  EXPECT_LT(older.generation, newer.generation);
  const auto newest = newer.records;
  run(save_store(state, std::move(newer)));
  // The older snapshot, saved last, is dropped: the file keeps the newer list and only one event
  // was sent.
  run(save_store(state, std::move(older)));
  EXPECT_EQ(dir.plaintext(), plain_of(newest));
  auto told = events.taken();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, event_of(newest));

  // Many changes at once: the file and the last event always end with the list in memory.
  constexpr int writers = 24;
  std::vector<runtime::JoinHandle> tasks;
  for (int i = 0; i < writers; ++i) {
    tasks.push_back(runtime::spawn_joinable(change(state, [i](auto& records) {
      records.push_back(make_record("lm_w" + std::to_string(i), ServerStatus::ready));
    })));
  }
  for (auto& t : tasks) run(t.wait());
  const auto final_list = records_of(state);
  // lm_a and lm_b from above plus the 24 writers gives 26 records.
  EXPECT_EQ(final_list.size(), 2u + writers);
  EXPECT_EQ(dir.plaintext(), plain_of(final_list));
  told = events.taken();
  ASSERT_FALSE(told.empty());
  EXPECT_LE(told.size(), static_cast<std::size_t>(writers));
  EXPECT_EQ(told.back().second, event_of(final_list));

  // Removing the last servers saves [] and tells the windows [].
  run(change(state, [](auto& records) { records.clear(); }));
  EXPECT_EQ(dir.plaintext(), plain_of({}));
  EXPECT_EQ(events.taken().back().second, "[]");
}

// Two concurrent first users both succeed, and the file is read once. A file rewritten afterwards
// is not read again, and a missing file yields an empty list with nothing logged.
TEST(ServerStore, LoadedOncePerProcess) {
  StoreDir dir;
  Events events;
  const std::vector<ServerRecord> first = {make_record("lm_first", ServerStatus::ready)};
  dir.write_sealed(plain_of(first));
  LocalMcpState state(test_client(), dir.data, events.emitter());
  // Two first users at once load the file once.
  auto first_use = [](LocalMcpState& s) -> asio::awaitable<void> { EXPECT_TRUE(co_await ensure_store_loaded(s)); };
  auto a = runtime::spawn_joinable(first_use(state));
  auto b = runtime::spawn_joinable(first_use(state));
  run(a.wait());
  run(b.wait());
  EXPECT_EQ(records_of(state), first);
  // The file is not read again.
  dir.write_sealed(plain_of({make_record("lm_other", ServerStatus::ready)}));
  run(ensure_store_loaded(state));
  EXPECT_EQ(records_of(state), first);
  // A missing file is an empty list without a message.
  StoreDir empty;
  LogCapture log;
  LocalMcpState fresh(test_client(), empty.data, events.emitter());
  EXPECT_TRUE(records_of(fresh).empty());
  EXPECT_EQ(log.text(), "");
}

// update_server: the record with exactly the id is changed and the list saved; no record, or a change that
// declines, saves nothing; a refused save is answered, the change stays in memory and the windows are told.
TEST(ServerStore, UpdateServerChangesOneRecordAndSaves) {
  struct Case {
    const char* name;
    std::string id;
    bool accepts;         // what the change answers
    bool folder_blocked;  // a plain file stands where the data folder should be
    int calls;            // how often the change runs
    bool found;
    std::optional<std::string> refusal;  // the save's error
  };
  const Case cases[] = {
      {"found and saved", "lm_b", true, false, 1, true, std::nullopt},
      {"no record with the id", "lm_c", true, false, 0, false, std::nullopt},
      {"an id that differs in case only", "LM_B", true, false, 0, false, std::nullopt},
      {"the change declines", "lm_b", false, false, 1, false, std::nullopt},
      {"the save is refused", "lm_b", true, true, 1, true,
       "the server list could not be saved: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    Events events;
    if (c.folder_blocked) write_file(dir.data, "in the way");
    LocalMcpState state(test_client(), dir.data, events.emitter());
    const std::vector<ServerRecord> before = {make_record("lm_a", ServerStatus::ready),
                                              make_record("lm_b", ServerStatus::offline)};
    run(change(state, [&](auto& records) { records = before; }));
    // Drains the event from setting up the list, so the count below covers only update_server.
    events.taken();

    int calls = 0;
    // The callback's bool tells update_server whether it changed the record; false means nothing
    // to save and found is reported false.
    ServerUpdate update = run(update_server(state, c.id, [&](ServerRecord& r) {
      ++calls;
      if (!c.accepts) return false;
      r.last_error = "changed";
      return true;
    }));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(update.found, c.found);
    // saved holds an expected void or an error text. It is turned into an optional error so a
    // successful save compares equal to nullopt.
    EXPECT_EQ(update.saved ? std::nullopt : std::optional(update.saved.error()), c.refusal);

    std::vector<ServerRecord> after = before;
    // Index 1 is lm_b, the only record any case changes.
    if (c.found) after[1].last_error = "changed";
    EXPECT_EQ(records_of(state), after);
    // Announced exactly when saved (or when the save was tried and refused).
    EXPECT_EQ(events.taken().size(), c.found ? 1u : 0u);
    // With the folder blocked no file exists, so reading back through a fresh state is checked
    // only when the save could write.
    if (!c.folder_blocked) {
      LocalMcpState reader(test_client(), dir.data, events.emitter());
      EXPECT_EQ(load_store(reader), after);
    }
  }
}

// find_server matches the id exactly: a different case, a prefix or the empty id finds nothing.
TEST(ServerStore, FindServerByExactId) {
  StoreDir dir;
  Events events;
  LocalMcpState state(test_client(), dir.data, events.emitter());
  run(change(state, [](auto& records) {
    records = {make_record("lm_a", ServerStatus::ready), make_record("lm_b", ServerStatus::error)};
  }));
  struct Case {
    std::string id;
    std::optional<std::string> found;
  };
  const Case cases[] = {{"lm_b", "lm_b"}, {"lm_a", "lm_a"}, {"LM_A", std::nullopt}, {"lm_", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = run(find_server(state, c.id));
    EXPECT_EQ(r ? std::optional<std::string>(r->id) : std::nullopt, c.found);
  }
}

}  // namespace
}  // namespace corvanelle::local_mcp
