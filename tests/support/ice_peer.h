// The viewer's side of the ICE media route for tests: a real libnice agent in the controlling role, bound
// to 127.0.0.1 only, that pairs only with the agent's loopback candidates, so tests never leave loopback.
//
//   auto peer = tw::test::IcePeer::Create();                  // gathered
//   controls.TrySend({.type = agent::ControlType::kIce, .sdp = (*peer)->Description()});
//   ASSERT_FALSE((*peer)->Connect(response["sdp"], 10s));     // checks run, a pair is nominated
//   (*peer)->Send(agent::helloDatagram(hello, session));
//   auto video = (*peer)->Receive(2s);
//
// Its libnice main context runs on a thread of its own, stopped by the destructor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace tw::test {

class IcePeer {
 public:
  static base::Result<std::unique_ptr<IcePeer>> Create();
  ~IcePeer();
  IcePeer(const IcePeer&) = delete;
  IcePeer& operator=(const IcePeer&) = delete;

  const std::string& ufrag() const { return ufrag_; }
  const std::string& pwd() const { return pwd_; }
  // The peer's candidates without the "a=candidate:" prefix.
  const std::vector<std::string>& candidates() const { return candidates_; }
  // The description for the "ice" control message: ufrag, pwd and candidate lines, each ending in CR LF.
  std::string Description() const;

  // Takes the agent's description (its loopback candidates only) and starts the checks; does not wait.
  base::Error Start(std::string_view agentSdp);
  // Waits until the peer has a selected pair; the error when the checks failed or the time ran out.
  base::Error WaitConnected(base::Clock::duration timeout);
  base::Error Connect(std::string_view agentSdp, base::Clock::duration timeout) {
    if (base::Error err = Start(agentSdp)) return err;
    return WaitConnected(timeout);
  }

  // One datagram over the selected pair.
  base::Error Send(std::string_view datagram);
  // The next datagram received, or nothing when none arrives in time.
  std::optional<std::string> Receive(base::Clock::duration timeout);

 private:
  struct Impl;
  explicit IcePeer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::string ufrag_, pwd_;
  std::vector<std::string> candidates_;
};

}  // namespace tw::test
