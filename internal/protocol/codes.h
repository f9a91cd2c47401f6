// The error codes that cross a socket in Error.Code, one list for every service, so a code
// is spelled once and callers can compare against it. kAll lists them all for those that
// enumerate codes (the metrics' label values): a new code goes into it too.
#pragma once

#include <string_view>

namespace trevik::protocol::codes {

// Transport level, answered by the server itself.
inline constexpr char kDecodeError[] = "DECODE_ERROR";
inline constexpr char kResponseTooLarge[] = "RESPONSE_TOO_LARGE";

// Shared by the services' dispatchers.
inline constexpr char kUnknownAction[] = "UNKNOWN_ACTION";
inline constexpr char kMissingParams[] = "MISSING_PARAMS";
inline constexpr char kInvalidParams[] = "INVALID_PARAMS";
inline constexpr char kUnhealthy[] = "UNHEALTHY";

// trevik-db.
inline constexpr char kMissingAppID[] = "MISSING_APP_ID";
inline constexpr char kDBError[] = "DB_ERROR";
inline constexpr char kQueryError[] = "QUERY_ERROR";
inline constexpr char kScanError[] = "SCAN_ERROR";
inline constexpr char kNotFound[] = "NOT_FOUND";
inline constexpr char kInsertError[] = "INSERT_ERROR";
inline constexpr char kUpdateError[] = "UPDATE_ERROR";
inline constexpr char kDeleteError[] = "DELETE_ERROR";

// trevik-cron.
inline constexpr char kTriggerError[] = "TRIGGER_ERROR";

// Every code above, in the order above.
inline constexpr std::string_view kAll[] = {
    kDecodeError, kResponseTooLarge, kUnknownAction, kMissingParams, kInvalidParams,
    kUnhealthy,   kMissingAppID,     kDBError,       kQueryError,    kScanError,
    kNotFound,    kInsertError,      kUpdateError,   kDeleteError,   kTriggerError,
};

}  // namespace trevik::protocol::codes
