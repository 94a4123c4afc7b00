// The session's output stream: one compact JSON object per line, lines from different tasks never interleave.
#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"

namespace tw::agent {

class Output {
 public:
  explicit Output(base::Writer& w) : w_(w) {}
  // Writes v as one compact line (keys of nlohmann::json objects in ascending byte order; <, >, & escaped).
  base::Error emit(const nlohmann::json& v);
  // For messages whose member order is fixed by the protocol (the window list entries).
  base::Error emit(const nlohmann::ordered_json& v);

 private:
  base::Mutex mu_;
  base::Writer& w_;
};

}  // namespace tw::agent
