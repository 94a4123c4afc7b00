/*
 * Each value is serialised before the lock is taken, so tasks contend only for the write and each
 * line reaches the writer whole.
 */
#include "agent/output.h"

#include "base/json.h"
#include "base/sync.h"

namespace tw::agent {

base::Error Output::emit(const nlohmann::json& v) {
  std::string line = base::EncodeCompact(v);
  line.push_back('\n');
  base::MutexLock lk(mu_);
  return w_.Write(line);
}

base::Error Output::emit(const nlohmann::ordered_json& v) {
  std::string line = base::EncodeCompact(v);
  line.push_back('\n');
  base::MutexLock lk(mu_);
  return w_.Write(line);
}

}  // namespace tw::agent
