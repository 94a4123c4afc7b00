/*
 * Acts as the controlling end of an ICE connection, using libnice over loopback UDP. The agent
 * lives on a GLib loop with its own thread: setup calls are carried there by run, and its
 * callbacks pass results back through signals and a bounded channel. Create gathers candidates,
 * Description hands them to the other side, and Start takes that side's description. WaitConnected
 * then tells when Send has a pair to use, and Receive takes datagrams from the channel.
 */
#include "support/ice_peer.h"

#include "agent/glib_loop.h"

#include <nice/agent.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/chan.h"

namespace tw::test {

using namespace std::chrono_literals;

// The agent's callbacks hold a raw pointer to this object, so it must stay at one address; IcePeer
// keeps it behind a unique_ptr. The context and loop are initialised before the constructor body
// starts the thread that uses them.
struct IcePeer::Impl {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  base::Signal gathered, connected, failed;
  // Filled by the loop thread with TrySend, whose result is ignored, so a slow reader does not
  // hold up the agent's callbacks.
  base::Chan<std::string> received{1024};
  guint state = NICE_COMPONENT_STATE_DISCONNECTED;  // loop thread only
  bool selected = false;                            // loop thread only

  Impl() {
    thread = std::thread([this] {
      // Makes ctx the default for this thread, so GLib sources that callbacks create without
      // naming a context are served by this loop.
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  }

  // Teardown order matters: the agent is released while its loop still runs, then the loop quits,
  // the thread is joined, and only then are the loop and context that it used given up.
  ~Impl() {
    run([this] {
      if (agent) {
        // Handlers go first, because another holder of a reference could keep the agent alive and
        // its signals would then reach a destroyed Impl.
        g_signal_handlers_disconnect_by_data(agent, this);
        g_object_unref(agent);
        agent = nullptr;
      }
    });
    g_main_context_invoke(
        ctx,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // Runs fn on the loop thread and waits for it.
  void run(const std::function<void()>& fn) { agent::invokeAndWait(ctx, fn); }

  // The component state and the selected pair are reported by separate signals, in no order relied
  // on here. Each handler stores its half and calls this: CONNECTED with no pair fires nothing,
  // and the pair's arrival then does. A later READY fires connected again.
  void update() {
    if (state == NICE_COMPONENT_STATE_FAILED) failed.Fire();
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && selected) connected.Fire();
  }
};

IcePeer::IcePeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IcePeer::~IcePeer() = default;

base::Result<std::unique_ptr<IcePeer>> IcePeer::Create() {
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  bool ok = false;
  // Capturing locals by reference is sound because run returns only after the function has
  // finished.
  p->run([&] {
    p->agent = nice_agent_new(p->ctx, NICE_COMPATIBILITY_RFC5245);
    g_object_set(p->agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    NiceAddress lo;
    nice_address_init(&lo);
    nice_address_set_from_string(&lo, "127.0.0.1");
    // Naming an address stops libnice from gathering on every interface it detects, so this has to
    // come before gathering starts.
    nice_agent_add_local_address(p->agent, &lo);
    // One component, whose number is 1 in all the calls that follow.
    p->stream = nice_agent_add_stream(p->agent, 1);
    // Signals and the receive callback are attached before gathering, so that none of its events
    // can be missed.
    g_signal_connect(p->agent, "candidate-gathering-done",
                     G_CALLBACK(+[](NiceAgent*, guint, gpointer self) { static_cast<Impl*>(self)->gathered.Fire(); }),
                     p);
    g_signal_connect(p->agent, "component-state-changed",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, guint s, gpointer self) {
                       auto* i = static_cast<Impl*>(self);
                       i->state = s;
                       i->update();
                     }),
                     p);
    g_signal_connect(p->agent, "new-selected-pair-full",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
                       auto* i = static_cast<Impl*>(self);
                       i->selected = true;
                       i->update();
                     }),
                     p);
    nice_agent_attach_recv(
        p->agent, p->stream, 1, p->ctx,
        [](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
          // Built from pointer and length, since a datagram is not null-terminated and may contain
          // zero bytes.
          static_cast<Impl*>(self)->received.TrySend(std::string(buf, len));
        },
        p);
    ok = nice_agent_gather_candidates(p->agent, p->stream);
  });
  if (!ok) return base::Error("ice peer: gathering failed");
  // Waited for outside run: the signal is fired by the loop thread, which would block itself if it
  // did the waiting. An early return destroys impl and with it the thread.
  if (!p->gathered.WaitFor(10s)) return base::Error("ice peer: gathering timed out");

  // Moving the unique_ptr leaves the Impl where it was, so p stays valid below.
  std::unique_ptr<IcePeer> peer(new IcePeer(std::move(impl)));
  p->run([&] {
    gchar *u = nullptr, *w = nullptr;
    nice_agent_get_local_credentials(p->agent, p->stream, &u, &w);
    peer->ufrag_ = u ? u : "";
    peer->pwd_ = w ? w : "";
    g_free(u);
    g_free(w);
    GSList* list = nice_agent_get_local_candidates(p->agent, p->stream, 1);
    for (GSList* i = list; i; i = i->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(p->agent, static_cast<NiceCandidate*>(i->data));
      std::string s = line ? line : "";
      g_free(line);
      // Stored without the 12-character prefix, which Description puts back.
      if (s.starts_with("a=candidate:")) s.erase(0, 12);
      peer->candidates_.push_back(std::move(s));
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
  if (peer->candidates_.empty()) return base::Error("ice peer: no candidate");
  return peer;
}

std::string IcePeer::Description() const {
  std::string d = "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ + "\r\n";
  for (const auto& c : candidates_) d += "a=candidate:" + c + "\r\n";
  return d;
}

// Reads the ICE lines out of the description and begins the checks. Success means only that the
// agent took the credentials and candidates; WaitConnected reports whether a pair was found.
base::Error IcePeer::Start(std::string_view agentSdp) {
  std::string ufrag, pwd;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < agentSdp.size()) {
    size_t nl = agentSdp.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and the
    // loop stops. Both LF and CRLF endings are accepted.
    if (nl == std::string_view::npos) nl = agentSdp.size();
    std::string line(agentSdp.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // If a description repeats the credentials, the last ones win, while candidates from all its
    // lines are collected. These keep their prefix, which libnice's parser expects.
    if (line.starts_with("a=ice-ufrag:")) ufrag = line.substr(12);
    if (line.starts_with("a=ice-pwd:")) pwd = line.substr(10);
    if (line.starts_with("a=candidate:")) lines.push_back(line);
  }
  Impl* p = impl_.get();
  base::Error err;
  p->run([&] {
    GSList* cands = nullptr;
    for (const auto& l : lines) {
      NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(p->agent, p->stream, l.c_str());
      // A line libnice cannot parse is skipped; it matters only if no usable candidate is left.
      if (!c) continue;
      char ip[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&c->addr, ip);
      // Loopback only: the tests never send beyond 127.0.0.0/8.
      if (std::string_view(ip).starts_with("127.")) {
        // The list now owns the candidate, and the single free after the calls below covers
        // success and refusal alike. The early return has an empty list and nothing to free.
        cands = g_slist_append(cands, c);
      } else {
        nice_candidate_free(c);
      }
    }
    if (!cands) {
      err = base::Error("ice peer: no loopback candidate in the agent's description");
      return;
    }
    if (!nice_agent_set_remote_credentials(p->agent, p->stream, ufrag.c_str(), pwd.c_str())) {
      err = base::Error("ice peer: credentials refused");
    } else if (nice_agent_set_remote_candidates(p->agent, p->stream, 1, cands) <= 0) {
      err = base::Error("ice peer: candidates refused");
    }
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
  return err;
}

base::Error IcePeer::WaitConnected(base::Clock::duration timeout) {
  // The index follows the order of the list: 0 for connected, 1 for failed, and anything else
  // means the time ran out.
  int which = base::Select({&impl_->connected, &impl_->failed}, base::Clock::now() + timeout);
  if (which == 0) return {};
  return base::Error(which == 1 ? "ice peer: checks failed" : "ice peer: no pair selected in time");
}

base::Error IcePeer::Send(std::string_view datagram) {
  // Called from the caller's thread, not through run. Anything but the full size is an error,
  // which includes the negative value libnice returns when it cannot send.
  gint n = nice_agent_send(impl_->agent, impl_->stream, 1, static_cast<guint>(datagram.size()), datagram.data());
  if (n != static_cast<gint>(datagram.size())) return base::Error("ice peer: send failed");
  return {};
}

std::optional<std::string> IcePeer::Receive(base::Clock::duration timeout) {
  std::string d;
  // Every status but kOk gives nullopt, so a caller cannot tell a timeout from another end of the
  // wait.
  if (impl_->received.Recv(nullptr, &d, base::Clock::now() + timeout) != base::RecvStatus::kOk) return std::nullopt;
  return d;
}

}  // namespace tw::test
