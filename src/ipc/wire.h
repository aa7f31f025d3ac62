// What the agent and its local clients agree on for the control socket:
// where it is, how messages are framed, and the error codes of a refusal.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvxia::ipc {

// The socket's file name inside the data folder.
inline constexpr std::string_view kSocketName = "orvxia-service.sock";

// Every message, in both directions, is followed by this delimiter. A
// message cannot contain it; nothing escapes it.
inline constexpr std::string_view kDelimiter = "^^2552*1814^^";

// A frame (message and delimiter) must fit in this many bytes, so the
// largest message is kMaxTokenSize - kDelimiter.size() = 65523 bytes.
inline constexpr size_t kMaxTokenSize = 64 * 1024;
inline constexpr size_t kMaxMessageSize = kMaxTokenSize - kDelimiter.size();
// An answer that lists a directory's objects (plan_sync) may be far longer
// than a request: a client that asks for one reads answers up to this many
// bytes, and the agent cuts the list to fit.
inline constexpr size_t kMaxListingAnswerSize = 16 * 1024 * 1024;

// The `code` of a failure response's ErrorResult.
enum ErrorCode : int {
  E_NONE = 0,             // no error recorded (never sent)
  E_INTERNAL = 1,         // a failure inside the agent
  E_INVALID_REQUEST = 2,  // a bad or refused request
  // Kept for the numbering shared with clients; the agent never sends these.
  E_AUTH_FAIL = 3,
  E_AUTH_REQUIREDED = 4,
  E_NO_PERMISSION = 5,
  E_CONNECTION_ERROR = 6,
  E_USER_STATUS_UNKNOWN = 7,
  E_USER_DISABLED = 8,
  E_USER_STAGED = 9,
  E_USER_PWD_PENDING = 10,
  E_USER_PWD_EXPIRED = 11,
};

// Action names.
inline constexpr std::string_view kActionSetConnected = "set_connected";
inline constexpr std::string_view kActionSetLdapInfo = "set_ldap_info";
inline constexpr std::string_view kActionResetLdapInfo = "reset_ldap_info";
inline constexpr std::string_view kActionRegister = "register";
inline constexpr std::string_view kActionGetConnectionStatus = "get_connection_status";
inline constexpr std::string_view kActionCheckWebsocketConnected = "check_websocket_connected";
// The sync's actions, offered in every device status.
inline constexpr std::string_view kActionAllowDeletions = "allow_deletions";
inline constexpr std::string_view kActionSetDeleteGuard = "set_delete_guard";
inline constexpr std::string_view kActionGetSyncStatus = "get_sync_status";
inline constexpr std::string_view kActionSyncNow = "sync_now";
inline constexpr std::string_view kActionPlanSync = "plan_sync";
inline constexpr std::string_view kActionSetChangeFeed = "set_change_feed";
inline constexpr std::string_view kActionRunChecks = "run_checks";

}  // namespace orvxia::ipc
