// The token store's tables, shared by the SQL back ends.
//
//   schema_version(version)          one row: kSchemaVersion
//   settings(id = 1, next_after, disable_after, win, far_window)
//   users(id, name UNIQUE, kind, seed, step, digits, pin_hash, min_pin,
//         max_pin, pin_mode, alnum, shell, new_pin, next_code, disabled,
//         fails, last_counter, drift, grace, disabled_at)
//   regulation(user_name, address, count, first, banned_until)
//         PRIMARY KEY (user_name, address); user_name "" counts the address
//
// Users are read in id order (the order they were added).
#pragma once

namespace kel {

inline constexpr int kSchemaVersion = 1;

// The user columns in the order ReadRow and BindRow use them.
#define KEL_USER_COLUMNS                                                                                   \
  "name, kind, seed, step, digits, pin_hash, min_pin, max_pin, pin_mode, alnum, shell, new_pin, next_code, " \
  "disabled, fails, last_counter, drift, grace, disabled_at"
inline constexpr int kUserColumnCount = 19;

}  // namespace kel
