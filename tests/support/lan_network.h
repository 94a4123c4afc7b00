// A small LAN of two private network namespaces joined by a veth pair: the test process's own (entered
// with EnterLoopbackNetwork before any thread) holds tw0 with kHere, and a second namespace, held by a
// child process for the life of the object, holds tw1 with kThere and its default route through kHere.
// Programs run there through There().
// Nothing is routed beyond the pair, so traffic stays between the two namespaces; and every test process
// makes namespaces of its own (no names in /run/netns), so tests run side by side. The interfaces are not
// called veth*: libnice leaves out interfaces whose names begin so.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::test {

class LanNetwork {
 public:
  static constexpr const char* kHere = "10.231.0.1";
  static constexpr const char* kThere = "10.231.0.2";

  // Fails with the reason where the kernel refuses a namespace or a veth pair.
  static base::Result<std::unique_ptr<LanNetwork>> Create();
  ~LanNetwork();
  LanNetwork(const LanNetwork&) = delete;
  LanNetwork& operator=(const LanNetwork&) = delete;

  // The command prefix that runs a program in the other namespace.
  std::vector<std::string> There() const;

 private:
  LanNetwork() = default;
  int holder_ = -1;  // the process that keeps the other namespace
  int netns_ = -1;   // its namespace
};

}  // namespace tw::test
