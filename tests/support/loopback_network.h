// Moves the test process into a network namespace of its own whose only interface is loopback, so that
// whatever the test starts (a browser, an ICE agent, an encoder) can reach nothing but 127.0.0.1: a browser
// that pairs its other interfaces' candidates has no other interfaces there.
//
// Call before the process starts any thread (a static initialiser of the suite): the namespace is
// per thread, and a user namespace (used when the process is not root) needs a single-threaded caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::test {

base::Error EnterLoopbackNetwork();

// Inside that namespace only: drops every UDP datagram to or from the port (the sender gets EPERM), as a
// firewall that blocks one UDP port would; TCP and every other port stay as they were. An nftables rule of
// the namespace does it (nft from Debian's nftables), so it lasts as long as the namespace.
base::Error BlockUdpPort(uint16_t port);

// Runs a network tool (ip, nft) with these arguments to its end, handing it CAP_NET_ADMIN of the
// namespace's owner as an ambient capability (an exec by a user other than root would drop it); with
// netnsFd, inside that network namespace.
base::Error RunNetworkTool(const std::string& binary, const std::vector<std::string>& args, int netnsFd = -1);

}  // namespace tw::test
