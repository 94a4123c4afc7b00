// The ICE media route on libnice.
//
// libnice cannot run over a socket it did not create, so the route gives the session's port back (it
// closes the session socket) and has libnice bind that same port on every local IPv4 address, loopback
// included: all traffic of the route still uses the configured UDP port. Another process may take the port
// between the two binds: the route then takes it again and retries (port_handover.h), and fails like the
// session's own bind would only when the port is really held.
//
// Threads: one GMainContext per route, iterated by a thread of its own. Every libnice call except
// nice_agent_send runs on that thread (onLoop), so every libnice callback runs there too; the callbacks only
// fire our signals, queue datagrams and write iceState lines through the session's Output.
#include "agent/ice_route.h"

#include "agent/glib_loop.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/ice_description.h"
#include "agent/port_handover.h"
#include "base/sync.h"
#include "base/tsan.h"
#include "rendezvous/connectivity.h"

namespace tw::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kGatherLimit = 10s;
constexpr auto kConnectLimit = 60s;
constexpr auto kHelloLimit = 20s;
constexpr size_t kMaxRouteDatagram = 1200;
// Datagrams waiting for Authenticate; more are dropped (only the HELLO matters and viewers repeat it).
constexpr size_t kPacketQueueCapacity = 64;

const char* stateName(guint state) {
  // libnice's component states against the connection-state names viewers know: GATHERING is the agent
  // before any check ("New"), CONNECTING runs checks ("Checking"), CONNECTED has a selected pair
  // ("Connected"), READY has finished every check ("Completed"). "Closed" is written by Close itself.
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
      return "New";
    case NICE_COMPONENT_STATE_CONNECTING:
      return "Checking";
    case NICE_COMPONENT_STATE_CONNECTED:
      return "Connected";
    case NICE_COMPONENT_STATE_READY:
      return "Completed";
    case NICE_COMPONENT_STATE_FAILED:
      return "Failed";
    case NICE_COMPONENT_STATE_DISCONNECTED:
      return "Disconnected";
    default:
      return "Invalid";
  }
}

// Every IPv4 address of an interface that is up, loopback included (libnice's own discovery leaves
// loopback out, and would add IPv6).
std::vector<sockaddr_in> localIPv4Addresses() {
  std::vector<sockaddr_in> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    out.push_back(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr));
  }
  freeifaddrs(list);
  return out;
}

class NiceRoute final : public IceRoute {
 public:
  NiceRoute() : packets_(kPacketQueueCapacity) {}
  ~NiceRoute() override {
    Close();
    if (agent_) g_object_unref(agent_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  base::Error start(const base::Ctx& session, uint16_t port, const Config& cfg);

  const std::string& sdp() const override { return sdp_; }
  base::Error Connect(const base::Ctx& session, ControlQueue& controls) override;
  base::Error Authenticate(const base::Ctx& session, Aead& hello, std::string_view sessionId) override {
    return authenticate(session, hello, sessionId, kHelloLimit);
  }
  base::Result<size_t> Write(std::string_view datagram) override;
  void observeState(Output& out) override { out_.store(&out, std::memory_order_release); }
  void Close() override;

  base::Error authenticate(const base::Ctx& session, Aead& hello, std::string_view sessionId,
                           base::Clock::duration limit);

 private:
  // Runs fn on the loop thread and waits for it. False once the route is closed (fn did not run).
  bool onLoop(const std::function<void()>& fn);

  static void onGatheringDone(NiceAgent*, guint, gpointer self) { static_cast<NiceRoute*>(self)->gathered_.Fire(); }
  static void onStateChanged(NiceAgent*, guint, guint, guint state, gpointer self) {
    static_cast<NiceRoute*>(self)->stateChanged(state);
  }
  static void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
    auto* r = static_cast<NiceRoute*>(self);
    r->selected_ = true;
    if (r->state_ == NICE_COMPONENT_STATE_CONNECTED || r->state_ == NICE_COMPONENT_STATE_READY) r->connected_.Fire();
  }
  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* r = static_cast<NiceRoute*>(self);
    if (r->authenticated_.load(std::memory_order_acquire)) return;
    r->packets_.TrySend(std::string(buf, len));
  }

  void stateChanged(guint state) {
    state_ = state;
    if (state == NICE_COMPONENT_STATE_FAILED) failed_.Fire();
    // The controlled agent is connected once the viewer has nominated a pair: libnice selects it and
    // reports CONNECTED; READY only adds that every other check has ended, which can take seconds.
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && selected_) {
      connected_.Fire();
    }
    // A state line is a report: when the output is gone, the session's own end says so.
    if (Output* out = out_.load(std::memory_order_acquire)) {
      (void)out->emit(nlohmann::json{{"iceState", stateName(state)}});
    }
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  NiceAgent* agent_ = nullptr;  // lives until destruction, so a late Write never touches freed memory
  guint stream_ = 0;
  std::string sdp_;

  base::Signal gathered_, connected_, failed_;
  base::Chan<std::string> packets_;
  // Loop-thread state, read by the callbacks only.
  guint state_ = NICE_COMPONENT_STATE_DISCONNECTED;
  bool selected_ = false;

  std::atomic<Output*> out_{nullptr};
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> closed_{false};
  // Serialises onLoop with Close, so no call waits on a loop that has stopped.
  base::Mutex loopMu_;
};

bool NiceRoute::onLoop(const std::function<void()>& fn) {
  base::MutexLock lk(loopMu_);
  if (closed_.load() || !thread_.joinable()) return false;
  invokeAndWait(ctx_, fn);
  return true;
}

base::Error NiceRoute::start(const base::Ctx& session, uint16_t port, const Config& cfg) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });

  const bool useStun = cfg.stun.has_value() && cfg.iceAdvertiseIP.empty();
  bool created = false, gathering = false;
  onLoop([&] {
    agent_ = nice_agent_new(ctx_, NICE_COMPATIBILITY_RFC5245);
    if (!agent_) return;
    created = true;
    g_object_set(agent_, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    if (useStun) {
      g_object_set(agent_, "stun-server", cfg.stun->host.c_str(), "stun-server-port",
                   static_cast<guint>(cfg.stun->port), nullptr);
    }
    for (const sockaddr_in& sa : localIPv4Addresses()) {
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_sockaddr(&addr, reinterpret_cast<const sockaddr*>(&sa));
      nice_agent_add_local_address(agent_, &addr);
    }
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0) return;
    nice_agent_set_port_range(agent_, stream_, 1, port, port);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onStateChanged), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(onSelectedPair), this);
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, onReceive, this);
    gathering = nice_agent_gather_candidates(agent_, stream_);
  });
  if (!created) return kErrIceAgent;
  if (!gathering) return kErrIceGather;

  int which = base::Select({&gathered_, session.get()}, base::Clock::now() + kGatherLimit);
  if (which == 1) return session->Err();
  if (which < 0) return kErrIceGatherTimeout;

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  std::vector<std::string> candidates;
  bool credentials = false;
  onLoop([&] {
    credentials = nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = list; i; i = i->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(i->data));
      std::string_view s(line ? line : "");
      if (s.starts_with("a=candidate:")) s.remove_prefix(12);
      candidates.emplace_back(s);
      g_free(line);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
  const std::string localUfrag = ufrag ? ufrag : "", localPwd = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  if (!credentials) return kErrIceCredentials;

  std::optional<AdvertisedMapping> mapping;
  if (!cfg.iceAdvertiseIP.empty()) {
    auto m = checkAdvertisedMapping(cfg.iceAdvertiseIP, cfg.publicUDPPort);
    if (!m.ok()) return m.error();
    mapping = std::move(*m);
  }
  auto sdp = buildLocalDescription(localUfrag, localPwd, candidates, mapping);
  if (!sdp.ok()) return sdp.error();
  sdp_ = std::move(*sdp);
  return {};
}

base::Error NiceRoute::Connect(const base::Ctx& session, ControlQueue& controls) {
  base::Ctx limit = base::WithTimeout(session, kConnectLimit);
  Control msg;
  for (;;) {
    switch (controls.Recv(limit.get(), &msg)) {
      case base::RecvStatus::kOk:
        break;
      case base::RecvStatus::kClosed:
        return kErrIceInputEnded;
      default:
        return kErrIceNegotiationTimeout;
    }
    if (msg.type == ControlType::kPing) continue;
    if (msg.type != ControlType::kIce) return kErrIceExpectedDescription;
    if (msg.sdp.empty()) return kErrIceMissingDescription;
    break;
  }

  base::Result<ViewerDescription> viewer = base::kErrClosed;
  int added = -1;
  onLoop([&] {
    viewer = parseViewerDescription(msg.sdp, agent_, stream_);
    if (!viewer.ok()) return;
    if (!nice_agent_set_remote_credentials(agent_, stream_, viewer->ufrag.c_str(), viewer->pwd.c_str())) return;
    GSList* list = nullptr;
    for (auto& c : viewer->candidates) list = g_slist_append(list, c.get());
    added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free(list);
  });
  if (!viewer.ok()) return viewer.error();
  // None added: libnice refused every candidate, so no direct pair can form.
  if (added <= 0) return kErrIceUnavailable;

  if (base::Select({&connected_, &failed_, limit.get()}) != 0) return kErrIceUnavailable;
  return {};
}

base::Error NiceRoute::authenticate(const base::Ctx& session, Aead& hello, std::string_view sessionId,
                                    base::Clock::duration limit) {
  // Waiting here with the limit is the watchdog: when it passes, or the session ends, the route is closed.
  base::Ctx wait = base::WithTimeout(session, limit);
  std::string d;
  for (;;) {
    if (packets_.Recv(wait.get(), &d) != base::RecvStatus::kOk) {
      Close();
      return kErrIceHelloTimeout;
    }
    if (d.size() > kMaxRouteDatagram) continue;
    if (acceptHello(hello, sessionId, d)) break;
  }
  authenticated_.store(true, std::memory_order_release);
  return {};
}

base::Result<size_t> NiceRoute::Write(std::string_view datagram) {
  if (datagram.size() > kMaxRouteDatagram) return kErrIceMTU;
  if (closed_.load(std::memory_order_acquire)) return base::kErrClosed;
  // libnice reports neither a reason nor a partial count for UDP: a refused send means no usable pair.
  gint n = nice_agent_send(agent_, stream_, 1, static_cast<guint>(datagram.size()), datagram.data());
  if (n < 0 || static_cast<size_t>(n) < datagram.size()) return kErrIceNoPair;
  return static_cast<size_t>(n);
}

void NiceRoute::Close() {
  {
    base::MutexLock lk(loopMu_);
    if (closed_.exchange(true)) return;
    if (thread_.joinable()) {
      struct Task {
        NiceRoute* r;
      } task{this};
      base::TsanRelease(&task);  // GLib's hand-over to its loop thread is invisible to thread checkers
      g_main_context_invoke(
          ctx_,
          [](gpointer p) -> gboolean {
            base::TsanAcquire(p);
            NiceRoute* r = static_cast<Task*>(p)->r;
            if (r->agent_) {
              g_signal_handlers_disconnect_by_data(r->agent_, r);
              if (r->stream_) nice_agent_remove_stream(r->agent_, r->stream_);
            }
            g_main_loop_quit(r->loop_);
            return G_SOURCE_REMOVE;
          },
          &task);
      thread_.join();
    }
  }
  packets_.Close();
  failed_.Fire();  // a Connect still waiting ends now
  if (Output* out = out_.exchange(nullptr)) (void)out->emit(nlohmann::json{{"iceState", "Closed"}});  // a report
}

}  // namespace

base::Result<std::unique_ptr<IceRoute>> newICERoute(const base::Ctx& session,
                                                    std::unique_ptr<base::UdpSocket>& sessionSocket, const Config& cfg,
                                                    PortSeams seams) {
  if (!sessionSocket) return base::kErrClosed;
  if (cfg.stun && cfg.iceAdvertiseIP.empty()) {
    rendezvous::STUNEndpoint stun{cfg.stun->host, 0};
    if (cfg.stun->port >= 0 && cfg.stun->port <= 65535) stun.port = static_cast<int>(cfg.stun->port);
    if (base::Error err = stun.Validate(true)) return err;
  }
  UdpPortHandover handover{.port = sessionSocket->LocalPort(), .held = std::move(sessionSocket)};
  handover.seams = std::move(seams);
  std::unique_ptr<NiceRoute> route;
  base::Error started;
  auto port = HandOverUdpPort(
      std::move(handover),
      [&](uint16_t p) {
        route = std::make_unique<NiceRoute>();
        started = route->start(session, p, cfg);
        if (started) route.reset();
        return started;
      },
      kErrIceGather);
  if (!port.ok()) {
    // The route's own failure, or the port lost to someone who really holds it now (taking it again
    // failed, or every attempt lost it).
    if (started && !base::Is(started, kErrIceGather)) return started;
    return kErrIceGather;
  }
  return std::unique_ptr<IceRoute>(std::move(route));
}

base::Error authenticateWithin(IceRoute& route, const base::Ctx& session, Aead& hello, std::string_view sessionId,
                               base::Clock::duration limit) {
  auto* r = dynamic_cast<NiceRoute*>(&route);
  if (!r) return route.Authenticate(session, hello, sessionId);
  return r->authenticate(session, hello, sessionId, limit);
}

}  // namespace tw::agent
