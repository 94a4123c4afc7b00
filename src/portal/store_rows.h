// What the SQLite and the PostgreSQL store share: the order of a row's columns as both read them, and the
// pruning in batches.
#pragma once

#include <cstdint>
#include <span>

#include "portal/store.h"

namespace tw::portal::rows {

inline constexpr const char* kDeviceSelect =
    "SELECT device_id, email, name, is_host, is_viewer, public_key, key_id, credential_hash, last_seen, access "
    "FROM devices ";
inline constexpr const char* kSessionSelect =
    "SELECT id, host_id, viewer_id, transport, viewer_kind, state, expires, host_name, viewer_name FROM sessions ";

// R reads one row's columns: Int(col) and Text(col).
template <typename R>
Device ToDevice(const R& r) {
  return Device{r.Text(0), r.Text(1), r.Text(2), r.Int(3) != 0, r.Int(4) != 0,
                r.Text(5), r.Text(6), r.Text(7), r.Int(8),      r.Int(9) != 0};
}
template <typename R>
BrokerSession ToSession(const R& r) {
  return BrokerSession{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4),
                       r.Text(5), r.Int(6),  r.Text(7), r.Text(8)};
}
// The columns of the stores' flow selects: flow_id, user_code, public_key, name, is_host, is_viewer, expires,
// the interval, last_poll_ms, last_sequence, state, email, device_id.
template <typename R>
Flow ToFlow(const R& r) {
  return Flow{r.Text(0),     r.Text(1),  r.Text(2), r.Text(3), r.Int(4) != 0,
              r.Int(5) != 0, r.Int(6),   r.Int(7),  r.Int(8),  static_cast<uint64_t>(r.Int(9)),
              r.Text(10),    r.Text(11), r.Text(12)};
}

// One table's pruning: a statement deleting at most a batch of rows older than `before` (its parameters).
struct PruneStep {
  const char* sql;
  int64_t before;
  int64_t* count;
};
// Rows are deleted a batch at a time, so that a large backlog never holds up the requests being served.
inline constexpr int64_t kPruneBatch = 500;

// Runs every step until a batch deletes fewer rows than asked; run(sql, before, batch) answers the number
// deleted.
template <typename Run>
base::Error PruneInBatches(std::span<const PruneStep> steps, Run run) {
  for (const PruneStep& step : steps) {
    for (;;) {
      base::Result<int> changed = run(step.sql, step.before, kPruneBatch);
      if (!changed.ok()) return changed.error();
      *step.count += *changed;
      if (*changed < kPruneBatch) break;
    }
  }
  return base::Error();
}

}  // namespace tw::portal::rows
