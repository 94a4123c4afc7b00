// The person's path on a private LAN (lan_network.h), shared by the LAN browser suite and its benchmark:
// the portal (--dev-tls, listening on kHere:8443) and, on request, solvane-host with the real agent on a
// private Xvfb in this namespace; Chromium profiles without test switches in the other one, trusting the
// development CA through the NSS database of their own home. Everything a person does goes through real
// clicks, typed text and form posts; no request header is set here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/agent_process.h"
#include "support/cdp_browser.h"
#include "support/lan_network.h"
#include "support/portal_process.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::test {

class LanRig {
 public:
  static constexpr const char* kOwner = "owner@example.org";
  // The test window on the host's desktop: its left half and its right half.
  static constexpr uint32_t kLeft = 0x2060c0, kRight = 0xe08020;

  // The Xvfb with the test window and the portal, on lan (made by the caller, which decides what a refused
  // namespace means); files go under dir.
  static base::Result<std::unique_ptr<LanRig>> Start(std::unique_ptr<LanNetwork> lan, const std::string& dir);
  ~LanRig();

  // Chromium in the other namespace with a profile and a home of its own, named name under dir.
  base::Result<std::unique_ptr<CdpBrowser>> StartBrowser(const std::string& name);
  // The owner signs in by a link (the portal's first, then fresh ones: each works once) and its button.
  base::Error SignIn(CdpBrowser& browser);
  // This computer enrolls with the agent's own command; the owner types its code on /verify and approves.
  base::Error EnrollHost(CdpBrowser& owner, const std::string& name);
  // solvane-host as installed: no development switch, so its sessions offer the LAN address.
  base::Error StartHost();
  // Stops solvane-host by its PID and waits for its end.
  base::Error StopHost();

  // The page's text, and a wait on an expression whose failure says what the page, the viewer, the host
  // and the portal showed.
  static std::string BodyText(CdpBrowser& browser);
  base::Error WaitPage(CdpBrowser& browser, const std::string& expr, std::chrono::milliseconds limit);

  PortalProcess& portal() { return *portal_; }
  AgentProcess* host() { return host_.get(); }
  const std::string& hostID() const { return hostID_; }
  const std::string& display() const { return xvfb_->display(); }

 private:
  LanRig() = default;

  std::unique_ptr<LanNetwork> lan_;
  std::string dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> window_;
  std::unique_ptr<PortalProcess> portal_;
  std::vector<std::string> env_;
  bool linkUsed_ = false;
  std::string identity_, hostID_;
  std::unique_ptr<AgentProcess> host_;
};

}  // namespace tw::test
