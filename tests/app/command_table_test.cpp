// The one command table: exact names, modes, handlers, and the permission table derived from it.
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace corvanelle::app {
namespace {

// The expected grants, written out independently of the table under test.
const std::vector<std::string> both_windows_app = {
    "auth_refresh_token_get", "auth_status", "auth_token_clear", "auth_token_persist", "auth_token_restore",
    "device_id_elect", "gateway_init", "gateway_request", "gateway_set_auth", "hide_menubar_window",
    "inbox_subscribe", "inbox_unsubscribe", "present_main_window",
};
// Commands granted to the main window only. Together with both_windows_app they must number 57,
// the count of entries in commands.
const std::vector<std::string> main_only_app = {
    "agent_upload_avatar", "chat_download_artifact", "chat_download_attachment", "chat_download_file",
    "chat_run_replay", "chat_save_artifact", "chat_save_attachment", "chat_save_file", "chat_stream",
    "chat_stream_unsubscribe", "chat_thread_subscribe", "chat_upload_attachment", "claude_auth_begin",
    "claude_auth_complete", "deep_link_scheme", "fetch_image", "gate_decision", "gateway_get_base_urls",
    "host_os", "local_mcp_add", "local_mcp_authorize", "local_mcp_connect", "local_mcp_list",
    "local_mcp_relay_status", "local_mcp_remove", "mask_document", "mask_lease_release", "mask_text",
    "mask_vault_close", "mask_vault_status", "mcp_app_register", "mcp_app_release", "members_upload_avatar",
    "open_external", "org_upload_logo", "save_bytes_file", "save_text_file", "space_stream_subscribe",
    "space_stream_unsubscribe", "thread_stream_subscribe", "thread_stream_unsubscribe", "unmask_text",
    "updater_is_enabled", "window_maximize_button_rect",
};
// Framework plugin commands. They count in permission_table beside the application commands.
const std::vector<std::string> both_windows_framework = {
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:app|version",
    "plugin:app|name", "plugin:window|is_visible", "plugin:window|is_maximized", "plugin:window|is_focused",
    "plugin:window|inner_size", "plugin:window|scale_factor", "plugin:window|internal_toggle_maximize",
    "plugin:log|log", "plugin:notification|notify", "plugin:notification|is_permission_granted",
    "plugin:notification|request_permission", "plugin:store|get", "plugin:store|set", "plugin:store|delete",
    "plugin:store|keys", "plugin:store|save",
};
const std::vector<std::string> main_only_framework = {
    "plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
    "plugin:window|toggle_maximize", "plugin:deep-link|get_current", "plugin:dialog|save", "plugin:dialog|open",
    "plugin:dialog|message", "plugin:opener|open_url", "plugin:process|exit", "plugin:process|restart",
    "plugin:updater|check",
};

// Each listed command must be known, allowed for "main", and allowed for "menubar" exactly when
// its group says so. Any other window label is refused.
TEST(Permissions, EveryCommandForEveryWindow) {
  struct Group {
    const char* name;
    const std::vector<std::string>* commands;
    // The expected answer of command_allowed for the "menubar" window.
    bool menubar;
  };
  const Group groups[] = {
      {"application, both windows", &both_windows_app, true},
      {"application, main only", &main_only_app, false},
      {"framework, both windows", &both_windows_framework, true},
      {"framework, main only", &main_only_framework, false},
  };
  // The counts check the lists themselves, so deleting a name from both a list and the table still
  // fails.
  EXPECT_EQ(both_windows_app.size(), 13u);
  EXPECT_EQ(both_windows_app.size() + main_only_app.size(), 57u);
  std::set<std::string> expected_names;
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    for (const auto& command : *g.commands) {
      SCOPED_TRACE(command);
      expected_names.insert(command);
      EXPECT_TRUE(command_known(command));
      EXPECT_TRUE(command_allowed(command, "main"));
      EXPECT_EQ(command_allowed(command, "menubar"), g.menubar);
      // Window labels match exactly: the empty label, case variants and labels with a leading or
      // trailing space are all refused.
      for (const char* window : {"", "Main", "MAIN", "menubar ", "other", " main"}) {
        EXPECT_FALSE(command_allowed(command, window)) << "window \"" << window << "\"";
      }
    }
  }
  // The table holds exactly these commands, no more.
  std::set<std::string> table_names;
  // Collecting the table's own names catches grants that no list mentions.
  for (const auto& p : permission_table()) table_names.insert(std::string(p.command));
  EXPECT_EQ(table_names, expected_names);
  // Comparing sizes as well as sets catches a duplicate entry, which the set would collapse into
  // one.
  EXPECT_EQ(permission_table().size(), expected_names.size());
  // Order is checked with operator< on the names, so it is plain byte order.
  EXPECT_TRUE(std::is_sorted(permission_table().begin(), permission_table().end(),
                             [](const auto& a, const auto& b) { return a.command < b.command; }));
}

// These are near misses: a trailing space or newline, a case change, a hyphen, an unlisted plugin
// command, and names sorting before or after every entry.
TEST(Permissions, UnknownOrAlmostMatchingCommandsAreRefused) {
  const char* commands[] = {
      "", "chat_stream ", "Chat_stream", "chat-stream", "chat_stream\n", "plugin:window|close2",
      "plugin:fs|read_file", "plugin:shell|execute", "plugin:window|set_title", "aaa", "zzz",
  };
  for (const char* c : commands) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(command_known(c));
    EXPECT_FALSE(command_allowed(c, "main"));
    EXPECT_FALSE(command_allowed(c, "menubar"));
  }
}

// match_command gives the index of the entry in commands, or nothing when there is no match.
TEST(CommandTable, MatchesExactNamesOnly) {
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"host_os", true},
      {"window_maximize_button_rect", true},
      {"local_mcp_relay_status", true},
      {"Host_os", false},
      {"host_os ", false},
      {" host_os", false},
      {"host_o", false},
      {"", false},
      {"abcdef", false},
      {std::string(28, 'a'), false},
      {"window_maximize_button_rectt", false},
      {"chat_stream_unsubscrib", false},
      {std::string("mask_text\0", 10), false},
  };
  // The list covers an exact match, a name one character short, one with an added character or
  // space, a wrong case, and an empty name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_command(c.name).has_value(), c.found);
  }
  std::set<std::string_view> names;
  std::size_t inline_count = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Each entry's name finds its own position, which also proves that no earlier entry shares the
    // name.
    EXPECT_EQ(match_command(commands[i].name), i);
    names.insert(commands[i].name);
    // The bool adds 0 or 1, so this counts entries whose mode is inline_call.
    inline_count += commands[i].mode == Mode::inline_call;
  }
  EXPECT_EQ(names.size(), 57u);
  // 18 of the 57 commands must be inline calls.
  EXPECT_EQ(inline_count, 18u);
}

}  // namespace
}  // namespace corvanelle::app
