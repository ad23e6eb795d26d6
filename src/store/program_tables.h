// The tables of the library's two databases. The server opens the same files.
#pragma once

#include <array>

#include "store/types.h"

namespace zolt::store {

// The auth database: user id to user record.
inline constexpr TableDefinition SESSION_USERS_TABLE{"session_users"};

// The only table of the project database that the library itself reads and writes.
inline constexpr TableDefinition PAGES_TABLE{"pages"};

inline constexpr Codec STEP_KEY_CODEC{"(&str,i32)"};

// Every table of the project database, in the order of creation.
inline constexpr std::array<TableDefinition, 15> PROJECT_TABLES{{
    PAGES_TABLE,
    {"models"},
    {"metadata", STR_CODEC, STR_CODEC},
    {"set_rule_events"},
    {"get_rule_events"},
    {"occurred_alarm_events"},
    {"flows"},
    {"devices"},
    {"tdb_chunks"},
    {"tdb_backups"},
    {"gantt_events", I64_CODEC},
    {"step_transactions", STEP_KEY_CODEC, {"(u8,u32,i64)", 13}},
    {"flow_status", STR_CODEC, {"(u8,i32,i32)", 9}},
    {"step_completion_flags", STEP_KEY_CODEC, BOOL_CODEC},
    {"session_audit", I64_CODEC},
}};

}  // namespace zolt::store
