/*
 * Runs one libnice agent on a private GLib loop thread and turns its callbacks into signals and a
 * datagram queue. New builds the agent through onLoop; callers then gather, exchange descriptions,
 * and call AddRemoteCandidate before SetRemote, which starts the checks that Connect waits on.
 * Incoming datagrams pass from the receive callback through received_ to read, while write sends
 * straight from the calling thread. loopMu_ and closed_ keep loop work and Close apart, and
 * remoteMu_ guards the selected peer's address.
 */
#include "control/ice_agent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <nice/agent.h>

#include <thread>

#include "agent/glib_loop.h"
#include "agent/ice_description.h"
#include "base/io.h"
#include "base/net.h"
#include "base/sync.h"

namespace tw::control {

namespace {

// A getifaddrs failure gives an empty list, the same as having no interface up; New then adds no
// address and libnice falls back on its own discovery when gathering.
std::vector<std::string> upIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    NiceAddress a;
    nice_address_init(&a);
    nice_address_set_from_sockaddr(&a, i->ifa_addr);
    char text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&a, text);
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Field 5 (the address) of a host candidate line replaced by ip; other candidates unchanged.
std::string mapHostCandidate(const std::string& line, const std::string& ip) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  // Counting from zero, field 4 is the address and field 7 the type. With ip B, "1 1 UDP 99 A 5000
  // typ host" becomes "1 1 UDP 99 B 5000 typ host".
  if (f.size() < 8 || f[7] != "host") return line;
  f[4] = ip;
  std::string out;
  for (size_t n = 0; n < f.size(); ++n) out += (n ? " " : "") + f[n];
  return out;
}

}  // namespace

// Owns the GLib context, its thread and the NiceAgent. The destructor does not join, so Close must
// have ended the thread first: destroying a joinable std::thread terminates the process. ~IceAgent
// calls Close before loop_ is destroyed, which keeps that order.
struct IceAgent::Loop {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::vector<NiceCandidate*> remote;               // parsed, not yet handed to the agent (loop thread)
  guint state = NICE_COMPONENT_STATE_DISCONNECTED;  // loop thread only
  bool selected = false;                            // loop thread only

  Loop() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  }
  ~Loop() {
    // Candidates that SetRemote never took over are still owned here.
    for (NiceCandidate* c : remote) nice_candidate_free(c);
    if (agent) g_object_unref(agent);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
};

IceAgent::IceAgent() : loop_(std::make_unique<Loop>()) {}

IceAgent::~IceAgent() { Close(); }

// Runs fn on the loop and waits for it, so fn may capture the caller's locals by reference. The
// lock is held throughout, which stops Close from ending the loop while fn is pending; fn must
// therefore not call onLoop or Close itself. False means the agent was closed and fn did not run,
// leaving the caller's outputs at their initial values.
bool IceAgent::onLoop(const std::function<void()>& fn) {
  base::MutexLock lk(loopMu_);
  if (closed_.load()) return false;
  agent::invokeAndWait(loop_->ctx, fn);
  return true;
}

base::Result<std::shared_ptr<IceAgent>> IceAgent::New(const IceSettings& settings) {
  std::shared_ptr<IceAgent> a(new IceAgent());
  a->settings_ = settings;
  IceAgent* self = a.get();
  Loop* L = a->loop_.get();
  // Stays false on each early return of the lambda below, so a missing agent or stream ends in
  // kErrIceAgentCreate, and dropping the last reference closes the half-built agent.
  bool ok = false;
  std::vector<std::string> addresses = settings.local_addresses.empty() ? upIPv4Addresses() : settings.local_addresses;
  a->onLoop([&] {
    L->agent = nice_agent_new(L->ctx, NICE_COMPATIBILITY_RFC5245);
    if (!L->agent) return;
    g_object_set(L->agent, "controlling-mode", settings.controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE,
                 "ice-udp", TRUE, nullptr);
    // With a known public address the host candidates are rewritten to it, so no STUN query is
    // needed to learn it.
    if (settings.stun && settings.public_ip.empty()) {
      g_object_set(L->agent, "stun-server", settings.stun->host.c_str(), "stun-server-port",
                   static_cast<guint>(settings.stun->port), nullptr);
    }
    for (const std::string& ip : addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, ip.c_str()) || nice_address_ip_version(&addr) != 4) continue;
      nice_agent_add_local_address(L->agent, &addr);
    }
    // One stream with one component; libnice signals failure with stream id 0.
    L->stream = nice_agent_add_stream(L->agent, 1);
    if (L->stream == 0) return;
    // Equal lower and upper bounds pin the component to a single port. The range has to be set
    // before gathering starts.
    if (settings.port != 0) nice_agent_set_port_range(L->agent, L->stream, 1, settings.port, settings.port);
    // The callbacks get a raw pointer, since a shared_ptr held by the agent would keep it alive
    // forever. Close disconnects them and joins the thread before the IceAgent goes away.
    g_signal_connect(L->agent, "candidate-gathering-done",
                     G_CALLBACK(+[](NiceAgent*, guint, gpointer p) { static_cast<IceAgent*>(p)->gathered_.Fire(); }),
                     self);
    g_signal_connect(
        L->agent, "component-state-changed", G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer p) {
          auto* me = static_cast<IceAgent*>(p);
          me->loop_->state = state;
          if (state == NICE_COMPONENT_STATE_FAILED) me->failed_.Fire();
          // The state change and the selected pair may arrive in either order, so each handler
          // records its half and fires connected_ only if the other half is there. If the pair
          // comes first, this handler fires; if the state does, the one below fires.
          if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && me->loop_->selected) {
            me->connected_.Fire();
          }
        }),
        self);
    g_signal_connect(
        L->agent, "new-selected-pair-full",
        G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate* remote, gpointer p) {
          auto* me = static_cast<IceAgent*>(p);
          char text[NICE_ADDRESS_STRING_LEN];
          nice_address_to_string(&remote->addr, text);
          {
            // Stored before selected is set, so the address is known by the time connected_ fires.
            // A later pair change overwrites it.
            base::MutexLock lk(me->remoteMu_);
            me->remoteAddr_ = std::string(text) + ":" + std::to_string(nice_address_get_port(&remote->addr));
          }
          me->loop_->selected = true;
          if (me->loop_->state == NICE_COMPONENT_STATE_CONNECTED || me->loop_->state == NICE_COMPONENT_STATE_READY) {
            me->connected_.Fire();
          }
        }),
        self);
    nice_agent_attach_recv(
        L->agent, L->stream, 1, L->ctx,
        [](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
          // buf belongs to libnice and is valid only during the callback, hence the copy. TrySend
          // does not wait, so a slow reader cannot stall the loop thread.
          static_cast<IceAgent*>(p)->received_.TrySend(std::string(buf, len));
        },
        self);
    ok = true;
  });
  if (!ok) return kErrIceAgentCreate;
  return a;
}

base::Error IceAgent::StartGathering() {
  bool ok = false;
  if (!onLoop([&] { ok = nice_agent_gather_candidates(loop_->agent, loop_->stream); })) return kErrIceAgentClosed;
  if (!ok) return kErrIceGatherStart;
  return {};
}

base::Error IceAgent::Gather(const base::Ctx& ctx, base::Clock::duration limit, base::Error timeout) {
  if (base::Error err = StartGathering()) return err;
  // The limit starts once gathering has been started. A negative index means the deadline passed,
  // and the caller picks the error for it.
  int which = base::Select({&gathered_, ctx.get()}, base::Clock::now() + limit);
  if (which == 1) return ctx->Err();
  if (which < 0) return timeout;
  return {};
}

base::Result<std::pair<std::string, std::string>> IceAgent::LocalCredentials() {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  bool ok = false;
  // On a closed agent the lambda does not run: both pointers stay null, g_free accepts that, and
  // the result is kErrIceLocalCredentials.
  onLoop([&] { ok = nice_agent_get_local_credentials(loop_->agent, loop_->stream, &ufrag, &pwd); });
  std::pair<std::string, std::string> out{ufrag ? ufrag : "", pwd ? pwd : ""};
  g_free(ufrag);
  g_free(pwd);
  if (!ok || out.first.empty() || out.second.empty()) return kErrIceLocalCredentials;
  return out;
}

std::vector<std::string> IceAgent::LocalCandidates() {
  std::vector<std::string> out;
  onLoop([&] {
    // libnice returns copies of the candidates, so both the list and its elements are freed below.
    GSList* list = nice_agent_get_local_candidates(loop_->agent, loop_->stream, 1);
    for (GSList* i = list; i; i = i->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(loop_->agent, static_cast<NiceCandidate*>(i->data));
      std::string s(line ? line : "");
      g_free(line);
      // 12 is the length of "a=candidate:", which LocalDescription puts back.
      if (s.starts_with("a=candidate:")) s.erase(0, 12);
      if (!s.empty()) out.push_back(std::move(s));
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
  if (!settings_.public_ip.empty()) {
    for (auto& c : out) c = mapHostCandidate(c, settings_.public_ip);
  }
  return out;
}

// Lists the candidates known at the time of the call, so it should follow Gathered. Without
// candidates it still succeeds, with the credentials alone.
base::Result<std::string> IceAgent::LocalDescription() {
  auto creds = LocalCredentials();
  if (!creds.ok()) return creds.error();
  std::string d = "a=ice-ufrag:" + creds->first + "\r\na=ice-pwd:" + creds->second + "\r\n";
  for (const auto& c : LocalCandidates()) d += "a=candidate:" + c + "\r\n";
  return d;
}

base::Error IceAgent::AddRemoteCandidate(std::string_view candidate) {
  if (!agent::numericFieldsValid(candidate)) return kErrIceRemoteCandidate;
  const std::string line = "a=candidate:" + std::string(candidate);
  base::Error result;
  if (!onLoop([&] {
        // The parsed candidate is ours: each branch below either frees it or keeps it in remote.
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(loop_->agent, loop_->stream, line.c_str());
        if (!c) {
          result = kErrIceRemoteCandidate;
        } else if (c->type == NICE_CANDIDATE_TYPE_RELAYED) {
          nice_candidate_free(c);
          result = kErrIceRelayCandidate;
        } else if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&c->addr) != 4) {
          // Only IPv4 UDP pairs can form here; such a candidate is of no use, not an error.
          nice_candidate_free(c);
        } else {
          loop_->remote.push_back(c);
        }
      })) {
    return kErrIceAgentClosed;
  }
  return result;
}

base::Error IceAgent::SetRemote(const std::string& ufrag, const std::string& pwd) {
  bool ok = false;
  if (!onLoop([&] {
        // On refused credentials the candidates stay in remote, to be used by another call or
        // freed with the Loop.
        if (!nice_agent_set_remote_credentials(loop_->agent, loop_->stream, ufrag.c_str(), pwd.c_str())) return;
        GSList* list = nullptr;
        for (NiceCandidate* c : loop_->remote) list = g_slist_append(list, c);
        // libnice copies the candidates, so ours are freed afterwards. If AddRemoteCandidate
        // dropped every one as unusable, the list is empty, added is 0 and the call fails.
        int added = list ? nice_agent_set_remote_candidates(loop_->agent, loop_->stream, 1, list) : 0;
        g_slist_free(list);
        for (NiceCandidate* c : loop_->remote) nice_candidate_free(c);
        loop_->remote.clear();
        ok = added > 0;
      })) {
    return kErrIceAgentClosed;
  }
  if (!ok) return kErrIceConnectFailed;
  return {};
}

base::Result<std::unique_ptr<IceConn>> IceAgent::Connect(const base::Ctx& ctx) {
  int which = base::Select({&connected_, &failed_, &closedSignal_, ctx.get()});
  if (which == 3) return ctx->Err();
  // closed_ is checked again because connected_ may have fired before the agent was closed. The
  // returned connection shares ownership of the agent.
  if (which != 0 || closed_.load()) return which == 2 ? base::Error(kErrIceAgentClosed) : kErrIceConnectFailed;
  return std::make_unique<IceConn>(shared_from_this());
}

// The first caller does the teardown; a concurrent one waits on loopMu_ until the thread has been
// joined. It must not run on the loop thread, which would then join itself.
void IceAgent::Close() {
  {
    base::MutexLock lk(loopMu_);
    if (closed_.exchange(true)) return;
    Loop* L = loop_.get();
    g_main_context_invoke(
        L->ctx,
        [](gpointer p) -> gboolean {
          auto* me = static_cast<IceAgent*>(p);
          Loop* L = me->loop_.get();
          if (L->agent) {
            // Handlers go first, so removing the stream cannot call back into this object.
            g_signal_handlers_disconnect_by_data(L->agent, me);
            if (L->stream) {
              nice_agent_attach_recv(L->agent, L->stream, 1, L->ctx, nullptr, nullptr);
              nice_agent_remove_stream(L->agent, L->stream);
            }
          }
          g_main_loop_quit(L->loop);
          return G_SOURCE_REMOVE;
        },
        this);
    L->thread.join();
  }
  // With the thread joined, no callback can queue another datagram. Closing the queue ends blocked
  // reads, and the signal wakes Connect.
  received_.Close();
  closedSignal_.Fire();
}

base::Result<std::string> IceAgent::read(const base::Context* ctx, std::optional<base::TimePoint> deadline) {
  std::string d;
  switch (received_.Recv(ctx, &d, deadline)) {
    case base::RecvStatus::kOk:
      return d;
    case base::RecvStatus::kClosed:
      return base::kErrClosed;
    case base::RecvStatus::kCancelled:
      return ctx->Err();
    default:
      return base::kErrTimeout;
  }
}

base::Error IceAgent::write(std::string_view datagram) {
  // Sending bypasses onLoop, so it does not wait for loopMu_. Close leaves the NiceAgent allocated
  // until the Loop is destroyed.
  if (closed_.load(std::memory_order_acquire)) return base::kErrClosed;
  // libnice reports no reason for UDP: a refused send is a lost datagram; the layers above retransmit.
  (void)nice_agent_send(loop_->agent, loop_->stream, 1, static_cast<guint>(datagram.size()), datagram.data());
  return {};
}

IceConn::~IceConn() = default;

base::Result<std::string> IceConn::ReadDatagram(const base::Context* ctx, std::optional<base::TimePoint> deadline) {
  return agent_->read(ctx, deadline);
}

base::Error IceConn::WriteDatagram(std::string_view datagram) { return agent_->write(datagram); }

void IceConn::Close() { agent_->Close(); }

std::string IceConn::RemoteAddr() const {
  base::MutexLock lk(agent_->remoteMu_);
  return agent_->remoteAddr_;
}

}  // namespace tw::control
