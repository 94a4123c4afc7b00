// The browser peer on webrtcbin.
//
// How the peer's network settings map onto webrtcbin, which has no setting engine:
//  - IPv4 UDP only: ICE TCP is off and the ICE agent gathers only on the IPv4 addresses we give it; candidates
//    of any other kind are removed from the browser's offer and from our answer.
//  - Fixed ICE port: libnice binds every socket itself, so the peer reserves the port with a socket of its
//    own (bound to all interfaces; a second peer on the port fails there with the bind error) and hands the
//    port to the ICE agent as its only port just before gathering. All ICE traffic then runs over that port,
//    one socket per local address. A port taken by someone else in between leaves no candidate on it, and
//    Answer fails with that bind error (webrtcbin gathers once per answer, so there is no second try).
//  - One-to-one NAT: host candidates of the answer advertise PublicIP; the browser's checks reach the local
//    socket through the mapping and libnice answers them from there.
//  - SCTP: the answer advertises a maximum message size of 65535 bytes, so the browser refuses larger sends
//    itself; larger messages that arrive anyway are invalid and close the peer.
// webrtcbin's rtpbin keeps RTCP (sender and receiver reports, NACK, PLI) running on its own, so no RTCP
// reader of ours is needed.
#include "browser/peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/tsan.h"
#include "browser/sdp.h"

namespace tw::browser {

using namespace std::chrono_literals;
using base::Error;

namespace {

constexpr std::string_view kLabel = "control";
constexpr std::string_view kTrackId = "screen";
constexpr std::string_view kStreamId = "solvane";
constexpr int kAgentPayloadType = 96;
// The agent's Opus packets, and the stream of the sound track: a stream of its own, so that the browser
// never holds the screen back to keep it in step with the sound.
constexpr int kAgentAudioPayloadType = 111;
constexpr std::string_view kAudioStreamId = "sound";
// About two seconds of 64 kbit/s Opus; beyond this the oldest packets go, as with the video.
constexpr guint64 kAudioQueueBytes = 16 << 10;
constexpr size_t kMinRTP = 12, kMaxRTP = 1500;
// RTP waiting in appsrc for the streaming thread: room for two key pictures (about 110 KiB each at
// 4 Mbit/s), so a picture is never cut while the thread is briefly late; beyond this the oldest bursts are
// dropped, as a full socket buffer would drop them, rather than sending stale video late.
constexpr guint64 kTrackQueueBytes = 256 << 10;
// How long Close waits for the channel's stream reset to complete before stopping everything.
constexpr auto kChannelCloseGrace = 1s;
constexpr auto kChannelResetFlush = 200ms;
// More ICE streams than one bundled peer connection ever creates.
constexpr guint kMaxICEStreams = 8;
// The browser's mDNS names looked up per offer, and how long an answer waits for them in all. A browser
// names one address per interface; what the resolver cannot answer by then is learned from the checks.
constexpr size_t kMaxOfferNames = 4;
constexpr auto kNameBudget = 1500ms;

bool isPublicIPv4Text(const std::string& ip) {
  // The same rule as a STUN server's address, without the loopback exception.
  return rendezvous::STUNEndpoint{ip, 1}.Validate(false).ok();
}

std::vector<std::string> upIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

// The IPv4 addresses of names through the system resolver (which answers .local names where an mDNS
// module is installed), each looked up on a thread of its own, waiting at most `budget` in all. A lookup
// still running then is left to end on its own; its answer is dropped.
std::map<std::string, std::string> resolveNames(const std::vector<std::string>& names,
                                                std::chrono::milliseconds budget) {
  struct Lookups {
    base::Mutex mu;
    base::CondVar cv;
    std::map<std::string, std::string> found GUARDED_BY(mu);
    size_t pending GUARDED_BY(mu) = 0;
  };
  auto l = std::make_shared<Lookups>();
  {
    base::MutexLock lk(l->mu);
    l->pending = names.size();
  }
  for (const std::string& name : names) {
    std::thread([l, name] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      std::string address;
      if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo* a = res; a && address.empty(); a = a->ai_next) {
          char text[INET_ADDRSTRLEN];
          const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
          if (a->ai_family == AF_INET && inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) address = text;
        }
        freeaddrinfo(res);
      }
      base::MutexLock lk(l->mu);
      if (!address.empty()) l->found[name] = address;
      --l->pending;
      l->cv.NotifyAll();
    }).detach();
  }
  base::MutexLock lk(l->mu);
  auto deadline = base::Clock::now() + budget;
  while (l->pending > 0 && l->cv.WaitUntil(l->mu, deadline)) {
  }
  return l->found;
}

Error gstInit() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = err ? err->message : "gst_init failed";
      if (err) g_error_free(err);
    }
  });
  if (!failure.empty()) return Error(kErrStack, std::string(kErrStack.text) + ": " + failure);
  return {};
}

Error fromGError(GError* err, std::string_view fallback) {
  Error e(err && err->message ? std::string(err->message) : std::string(fallback));
  if (err) g_error_free(err);
  return e;
}

// A GstPromise whose reply can be waited for together with our own signals.
class Promise {
 public:
  Promise() : state_(std::make_shared<State>()) {
    // Hand-overs a thread checker cannot see: the promise reaches the stack's thread through webrtcbin's
    // task queue, and the reply may come there while the last reference to the GstPromise (and with it
    // the state) goes on ours, through GStreamer's reference count.
    auto* handle = new std::shared_ptr<State>(state_);
    base::TsanRelease(handle);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer p) {
          base::TsanAcquire(p);
          State* st = static_cast<std::shared_ptr<State>*>(p)->get();
          st->replied.Fire();
          base::TsanRelease(st);
        },
        handle,
        [](gpointer p) {
          auto* st = static_cast<std::shared_ptr<State>*>(p);
          base::TsanAcquire(st->get());
          delete st;
        });
  }
  ~Promise() {
    if (!state_->replied.Fired()) gst_promise_interrupt(promise_);
    gst_promise_unref(promise_);
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  GstPromise* get() const { return promise_; }
  const base::Signal& replied() const { return state_->replied; }
  // The stack's error in the reply, if any; the reply structure (may be null) through *out.
  Error reply(const GstStructure** out = nullptr) const {
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return Error("webrtcbin: promise not answered");
    const GstStructure* s = gst_promise_get_reply(promise_);
    if (out) *out = s;
    if (s && gst_structure_has_field(s, "error")) {
      GError* err = nullptr;
      gst_structure_get(s, "error", G_TYPE_ERROR, &err, nullptr);
      return fromGError(err, "webrtcbin: operation failed");
    }
    return {};
  }

 private:
  struct State {
    base::Signal replied;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_ = nullptr;
};

// An RTP header check as strict as the packet's own layout: CSRCs, extension and padding must fit.
Error parseRTP(std::string_view p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p.data());
  if (p.size() < kMinRTP) return Error("RTP header size insufficient");
  size_t n = kMinRTP + 4 * static_cast<size_t>(b[0] & 0x0F);
  if (p.size() < n) return Error("RTP header size insufficient");
  if (b[0] & 0x10) {
    if (p.size() < n + 4) return Error("RTP header size insufficient for extension");
    size_t words = static_cast<size_t>(b[n + 2]) << 8 | b[n + 3];
    n += 4 + 4 * words;
    if (p.size() < n) return Error("RTP header size insufficient for extension");
  }
  if (b[0] & 0x20) {
    size_t pad = b[p.size() - 1];
    if (pad == 0 || p.size() - pad < n) return Error("RTP packet too small for its padding");
  }
  return {};
}

// The agent's packet as the track sends it: the negotiated payload type and our SSRC, and, when the browser
// takes it (extensionId > 0), the playout-delay extension with a window of 0 to 0 so that the browser renders
// each picture once decoded instead of smoothing playout. A packet that carries extensions of its own keeps
// them and goes without.
GstBuffer* trackPacket(std::string_view raw, int pt, uint32_t ssrc, int extensionId) {
  const size_t header = kMinRTP + 4 * static_cast<size_t>(raw[0] & 0x0F);
  const bool addExtension = extensionId > 0 && (raw[0] & 0x10) == 0;
  // "BEDE" one-byte form, one word: id and length - 1 (2), then min and max as two 12-bit zeros.
  const uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, static_cast<uint8_t>(extensionId << 4 | 2), 0, 0, 0};
  const size_t size = raw.size() + (addExtension ? sizeof ext : 0);
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_WRITE);
  if (addExtension) {
    memcpy(map.data, raw.data(), header);
    memcpy(map.data + header, ext, sizeof ext);
    memcpy(map.data + header + sizeof ext, raw.data() + header, raw.size() - header);
    map.data[0] |= 0x10;
  } else {
    memcpy(map.data, raw.data(), raw.size());
  }
  map.data[1] = static_cast<guint8>((map.data[1] & 0x80) | pt);
  map.data[8] = static_cast<guint8>(ssrc >> 24);
  map.data[9] = static_cast<guint8>(ssrc >> 16);
  map.data[10] = static_cast<guint8>(ssrc >> 8);
  map.data[11] = static_cast<guint8>(ssrc);
  gst_buffer_unmap(buf, &map);
  return buf;
}

}  // namespace

bool validMessage(std::string_view b) {
  if (b.empty() || b.size() > kMaxControlMessage || b.front() != '{') return false;
  if (b.find('\n') != std::string_view::npos || b.find('\r') != std::string_view::npos) return false;
  // A raw NUL is never valid JSON, but the parser would stop at it and accept what came before.
  if (b.find('\0') != std::string_view::npos) return false;
  return nlohmann::json::accept(b);
}

Error checkNetworkOptions(const NetworkOptions& o) {
  if (o.STUN) {
    if (Error err = o.STUN->Validate(true)) return err;
  }
  if (o.ICEPort < 0 || o.ICEPort > 65535 || (o.ICEPort >= 1 && o.ICEPort <= 1023)) return kErrICEPort;
  if (!o.PublicIP.empty() && (!isPublicIPv4Text(o.PublicIP) || o.ICEPort == 0)) return kErrPublicIP;
  for (const std::string& a : o.LocalAddresses) {
    if (!base::ParseIPv4(a).ok()) return Error("invalid local ICE address " + a);
  }
  return {};
}

// What the stack's callbacks reach the peer through. Every handler holds a reference that GLib drops only
// once no call of that handler is running, so the peer can cut the link and wait out calls in flight
// before it goes: a handler never runs on a destroyed peer.
template <class T>
class CallbackGate {
 public:
  explicit CallbackGate(T* self) : self_(self) {}
  // For g_signal_connect_data: a reference for the handler and its release.
  gpointer ref() {
    refs_.fetch_add(1, std::memory_order_relaxed);
    // The stack hands the gate to its threads (some older than the gate) through locks of its own.
    base::TsanRelease(this);
    return this;
  }
  static void unref(gpointer gate, GClosure* = nullptr) {
    auto* g = static_cast<CallbackGate*>(gate);
    if (g->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete g;
  }
  // Ends the link: no handler enters afterwards, and those inside have returned.
  void detach() {
    base::MutexLock lk(mu_);
    self_ = nullptr;
    while (inside_ > 0) idle_.Wait(mu_);
  }

  // A handler's stay: the peer, or null once detached.
  class Entry {
   public:
    explicit Entry(gpointer gate) : g_(static_cast<CallbackGate*>(gate)) {
      base::TsanAcquire(g_);
      base::MutexLock lk(g_->mu_);
      self_ = g_->self_;
      if (self_) ++g_->inside_;
    }
    ~Entry() {
      if (!self_) return;
      base::MutexLock lk(g_->mu_);
      if (--g_->inside_ == 0) g_->idle_.NotifyAll();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    T* operator->() const { return self_; }
    explicit operator bool() const { return self_ != nullptr; }

   private:
    CallbackGate* g_;
    T* self_;
  };

 private:
  std::atomic<int> refs_{1};  // the peer's own
  base::Mutex mu_;
  base::CondVar idle_;
  T* self_ GUARDED_BY(mu_);
  int inside_ GUARDED_BY(mu_) = 0;
};

template <class T>
void connectHandler(gpointer instance, const char* signal, GCallback handler, CallbackGate<T>* gate) {
  g_signal_connect_data(instance, signal, handler, gate->ref(), CallbackGate<T>::unref, GConnectFlags(0));
}

struct Peer::Impl {
  NetworkOptions opts;
  using Gate = CallbackGate<Impl>;
  Gate* gate = new Gate(this);

  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GstElement* src = nullptr;     // owned by the pipeline
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // The sound track, made by Answer when the browser offers Opus; owned by the pipeline.
  GstElement* audioSrc = nullptr;
  GstWebRTCRTPTransceiver* audioTransceiver = nullptr;
  GstObject* ice = nullptr;  // held while we configure it

  // The fixed ICE port, held from creation until the ICE agent takes it over.
  base::Mutex reservationMu;
  std::unique_ptr<base::UdpSocket> reservation GUARDED_BY(reservationMu);

  base::Mutex mu;  // also serialises sends on dc
  GstWebRTCDataChannel* dc GUARDED_BY(mu) = nullptr;

  base::Signal done, ready, gathered, closeFinished;
  base::Signal channelClosed;  // the channel reported its close (either side)
  base::Chan<std::string> incoming{kIncomingCapacity};
  std::atomic<bool> closing{false};
  std::atomic<int> payloadType{-1};
  // The negotiated id of the playout-delay header extension that every packet carries; 0 when the browser
  // did not offer it.
  std::atomic<int> playoutDelayId{0};
  // The sound track's negotiated payload type; -1 while there is none (not offered, or before the answer).
  std::atomic<int> audioPayloadType{-1};
  uint32_t ssrc = 0, audioSsrc = 0;

  ~Impl();
  Error build();
  void close();
  // Runs close on the peer's own loop: never inside the stack's callback.
  void closeLater() {
    if (closing.load()) return;
    base::TsanRelease(this);  // GLib's hand-over to the loop thread is invisible to thread checkers
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          base::TsanAcquire(self);
          static_cast<Impl*>(self)->close();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  GstCaps* trackCaps(int pt) const;
  GstCaps* audioCaps(int pt) const;
  Error addAudioTrack(int pt);
  Error linkTrack(GstElement* track, GstCaps* caps, std::string_view stream, std::string_view what,
                  GstWebRTCRTPTransceiver** out);
  void releaseICEStreams();
  // Hands packets to a track's source with the negotiated payload type and SSRC (and the extension id, 0
  // for none).
  Error pushTrack(GstElement* track, std::span<const std::string> packets, int pt, uint32_t trackSsrc, int extension,
                  std::string_view what);

  // The stack's handlers; each gets the gate (see CallbackGate).
  static void onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer gate);
  static void onConnectionState(GObject*, GParamSpec*, gpointer gate);
  static void onGatheringState(GObject*, GParamSpec*, gpointer gate);
  static void onOpen(GstWebRTCDataChannel*, gpointer gate) {
    if (Gate::Entry self{gate}) self->ready.Fire();
  }
  static void onChannelGone(GstWebRTCDataChannel*, gpointer gate) {
    Gate::Entry self{gate};
    if (!self) return;
    self->channelClosed.Fire();
    self->closeLater();
  }
  static void onChannelError(GstWebRTCDataChannel*, GError*, gpointer gate) {
    if (Gate::Entry self{gate}) self->closeLater();
  }
  static void onMessageData(GstWebRTCDataChannel*, GBytes*, gpointer gate) {
    if (Gate::Entry self{gate}) self->closeLater();
  }
  static void onMessageString(GstWebRTCDataChannel*, const gchar* str, gpointer gate);
  static GstBusSyncReply onBus(GstBus*, GstMessage* msg, gpointer gate);
};

GstCaps* Peer::Impl::trackCaps(int pt) const {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                             "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, pt, "ssrc", G_TYPE_UINT,
                             ssrc, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING,
                             "42e01f", "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                             "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
}

GstCaps* Peer::Impl::audioCaps(int pt) const {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                             "OPUS", "clock-rate", G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2", "payload",
                             G_TYPE_INT, pt, "ssrc", G_TYPE_UINT, audioSsrc, nullptr);
}

// Links a track's source to a new sink pad of webrtcbin for caps, in stream `stream`; its transceiver, set
// to send only, through *out.
Error Peer::Impl::linkTrack(GstElement* track, GstCaps* caps, std::string_view stream, std::string_view what,
                            GstWebRTCRTPTransceiver** out) {
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
  GstPad* sink = gst_element_request_pad(webrtc, templ, nullptr, caps);
  if (!sink) {
    return Error(kErrStack, std::string(kErrStack.text) + ": webrtcbin refused the " + std::string(what) + " track");
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid")) {
    g_object_set(sink, "msid", std::string(stream).c_str(), nullptr);
  }
  g_object_get(sink, "transceiver", out, nullptr);
  GstPad* srcPad = gst_element_get_static_pad(track, "src");
  GstPadLinkReturn linked = gst_pad_link(srcPad, sink);
  gst_object_unref(srcPad);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK || !*out) {
    return Error(kErrStack, std::string(kErrStack.text) + ": cannot link the " + std::string(what) + " track");
  }
  g_object_set(*out, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  return {};
}

// Live, never blocking, leaky: what both tracks' sources are.
static void configureTrackSource(GstElement* src, guint64 maxBytes) {
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "max-bytes",
               maxBytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, "emit-signals", FALSE, nullptr);
}

// A send-only Opus track with the browser's payload type, added to the running pipeline before the offer
// is applied, so that webrtcbin pairs it with the offer's audio section. Its caps are final from the start.
Error Peer::Impl::addAudioTrack(int pt) {
  audioSrc = gst_element_factory_make("appsrc", nullptr);
  if (!audioSrc) return Error(kErrStack, std::string(kErrStack.text) + ": appsrc element missing");
  gst_bin_add(GST_BIN(pipeline), audioSrc);
  configureTrackSource(audioSrc, kAudioQueueBytes);
  GstCaps* caps = audioCaps(pt);
  g_object_set(audioSrc, "caps", caps, nullptr);
  Error linked = linkTrack(audioSrc, caps, kAudioStreamId, "sound", &audioTransceiver);
  if (!linked) g_object_set(audioTransceiver, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
  if (linked) return linked;
  if (!gst_element_sync_state_with_parent(audioSrc)) {
    return Error(kErrStack, std::string(kErrStack.text) + ": the sound track does not start");
  }
  return {};
}

Error Peer::Impl::build() {
  if (Error err = gstInit()) return err;
  std::random_device rd;
  ssrc = static_cast<uint32_t>(rd());
  if (ssrc == 0) ssrc = 1;
  do {
    audioSsrc = static_cast<uint32_t>(rd());
  } while (audioSsrc == 0 || audioSsrc == ssrc);

  ctx = g_main_context_new();
  loop = g_main_loop_new(ctx, FALSE);
  thread = std::thread([this] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });

  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  src = gst_element_factory_make("appsrc", nullptr);
  if (!pipeline || !webrtc || !src) {
    if (webrtc) gst_object_unref(webrtc);
    if (src) gst_object_unref(src);
    return Error(kErrStack, std::string(kErrStack.text) + ": webrtcbin or appsrc element missing");
  }
  gst_bin_add_many(GST_BIN(pipeline), src, webrtc, nullptr);

  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (opts.STUN && opts.PublicIP.empty()) {
    std::string url = "stun://" + opts.STUN->host + ":" + std::to_string(opts.STUN->port);
    g_object_set(webrtc, "stun-server", url.c_str(), nullptr);
  }

  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return Error(kErrStack, std::string(kErrStack.text) + ": webrtcbin has no ICE agent");
  g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // UPnP would ask the local router for mappings: never wanted, and off the loopback in tests.
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    g_object_unref(agent);
  }
  std::vector<std::string> locals = opts.LocalAddresses.empty() ? upIPv4Addresses() : opts.LocalAddresses;
  for (const std::string& a : locals) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    if (!ok) return Error("ICE agent refused local address " + a);
  }

  if (opts.ICEPort != 0) {
    auto sock = base::UdpSocket::Bind("0.0.0.0", static_cast<uint16_t>(opts.ICEPort));
    if (!sock.ok()) return sock.error();
    base::MutexLock lk(reservationMu);  // the ICE agent's thread takes it over
    reservation = std::move(*sock);
  }

  // Live and never blocking the pump; nobody listens to need-data / enough-data, so they are not emitted.
  configureTrackSource(src, kTrackQueueBytes);
  // The source gets its caps only with the answer, once the payload type is known. Caps set here would
  // reach webrtcbin's pad at once, and an answer made before the streaming thread had passed on the
  // negotiated ones would intersect the browser's codecs with stale caps: webrtcbin then rejects the video
  // section and leaves the browser's own fingerprint in it, an answer no browser accepts.
  GstCaps* caps = trackCaps(kAgentPayloadType);
  Error linked = linkTrack(src, caps, kStreamId, "video", &transceiver);
  gst_caps_unref(caps);
  if (linked) return linked;
  g_object_set(transceiver, "do-nack", TRUE, nullptr);

  connectHandler(webrtc, "on-data-channel", G_CALLBACK(onDataChannel), gate);
  connectHandler(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), gate);
  connectHandler(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), gate);

  // Messages are looked at on the thread that posts them, and dropped: none crosses to another thread.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, onBus, gate->ref(), [](gpointer g) { Gate::unref(g); });
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error(kErrStack, std::string(kErrStack.text) + ": pipeline does not start");
  }
  return {};
}

void Peer::Impl::onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer gate) {
  Gate::Entry self{gate};
  if (!self) return;
  gchar* label = nullptr;
  gboolean ordered = FALSE;
  gint maxRetransmits = 0, maxLifetime = 0;
  g_object_get(ch, "label", &label, "ordered", &ordered, "max-retransmits", &maxRetransmits, "max-packet-lifetime",
               &maxLifetime, nullptr);
  const bool acceptable = label && kLabel == label && ordered && maxRetransmits < 0 && maxLifetime < 0;
  g_free(label);
  if (!acceptable) return self->closeLater();
  {
    base::MutexLock lk(self->mu);
    if (self->dc) {
      // A second channel: the browser is not the viewer page we serve.
      self->closeLater();
      return;
    }
    self->dc = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  }
  connectHandler(ch, "on-open", G_CALLBACK(onOpen), self->gate);
  connectHandler(ch, "on-close", G_CALLBACK(onChannelGone), self->gate);
  connectHandler(ch, "on-error", G_CALLBACK(onChannelError), self->gate);
  connectHandler(ch, "on-message-string", G_CALLBACK(onMessageString), self->gate);
  connectHandler(ch, "on-message-data", G_CALLBACK(onMessageData), self->gate);
  // A channel the browser opened may be announced already open.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(ch, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) self->ready.Fire();
}

void Peer::Impl::onMessageString(GstWebRTCDataChannel*, const gchar* str, gpointer gate) {
  Gate::Entry self{gate};
  if (!self) return;
  if (!str || !validMessage(str)) return self->closeLater();
  if (self->done.Fired()) return;
  // A browser that floods the channel loses the session rather than growing our memory.
  if (!self->incoming.TrySend(std::string(str)) && !self->done.Fired()) self->closeLater();
}

void Peer::Impl::onConnectionState(GObject* obj, GParamSpec*, gpointer gate) {
  Gate::Entry self{gate};
  if (!self) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(obj, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    self->closeLater();
  }
}

void Peer::Impl::onGatheringState(GObject* obj, GParamSpec*, gpointer gate) {
  Gate::Entry self{gate};
  if (!self) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(obj, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered.Fire();
}

GstBusSyncReply Peer::Impl::onBus(GstBus*, GstMessage* msg, gpointer gate) {
  // An element error ends the connection: the browser notices through ICE consent or the close signal.
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    if (Gate::Entry self{gate}) self->closeLater();
  }
  gst_message_unref(msg);  // a sync handler that drops a message owns it
  return GST_BUS_DROP;
}

void Peer::Impl::releaseICEStreams() {
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  // libnice numbers streams from 1 and has no way to list them; a peer has one (bundled) stream, and an
  // unknown id is ignored.
  for (guint id = 1; id <= kMaxICEStreams; ++id) nice_agent_remove_stream(agent, id);
  g_object_unref(agent);
}

void Peer::Impl::close() {
  if (closing.exchange(true)) return;
  done.Fire();
  // webrtcbin sends neither an SCTP ABORT nor a DTLS alert when it stops, so the browser would learn of the
  // end only when ICE consent fails. Resetting the channel's stream first tells it at once.
  GstWebRTCDataChannel* ch = nullptr;
  {
    base::MutexLock lk(mu);
    if (dc) ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(dc));
  }
  if (ch) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      gst_webrtc_data_channel_close(ch);
      // The channel reports its close once the reset is queued; the packet still has to leave the
      // transport before the pipeline stops.
      if (channelClosed.WaitFor(kChannelCloseGrace)) std::this_thread::sleep_for(kChannelResetFlush);
    }
    g_object_unref(ch);
  }
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  // cleanup: the ports go with the ICE streams, which webrtcbin would keep until it is destroyed.
  releaseICEStreams();
  {
    base::MutexLock lk(reservationMu);
    reservation.reset();
  }
  closeFinished.Fire();
}

Peer::Impl::~Impl() {
  close();
  closeFinished.Wait();
  if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, gate);
  {
    base::MutexLock lk(mu);
    if (dc) g_signal_handlers_disconnect_by_data(dc, gate);
  }
  if (pipeline) {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  // A handler may still be running on a thread of the stack (a channel reporting its close, say).
  gate->detach();
  Gate::unref(gate);
  {
    base::MutexLock lk(mu);
    if (dc) {
      g_object_unref(dc);
      dc = nullptr;
    }
  }
  if (transceiver) gst_object_unref(transceiver);
  if (audioTransceiver) gst_object_unref(audioTransceiver);
  if (ice) gst_object_unref(ice);
  if (pipeline) gst_object_unref(pipeline);
  if (loop) {
    // Quit from inside the loop: a g_main_loop_quit made before the thread reached g_main_loop_run would be
    // lost, and the join would wait for ever (a peer that fails to build goes this way at once).
    g_main_context_invoke(
        ctx,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    if (thread.joinable()) thread.join();
    g_main_loop_unref(loop);
  }
  if (ctx) g_main_context_unref(ctx);
}

Peer::Peer() : impl_(std::make_unique<Impl>()) {}
Peer::~Peer() = default;

base::Result<std::shared_ptr<Peer>> Peer::NewWithNetwork(const NetworkOptions& o) {
  if (Error err = checkNetworkOptions(o)) return err;
  std::shared_ptr<Peer> p(new Peer());
  p->impl_->opts = o;
  if (Error err = p->impl_->build()) return err;  // the destructor stops what was started
  return p;
}

const base::Signal& Peer::Ready() const { return impl_->ready; }
const base::Signal& Peer::Done() const { return impl_->done; }
Error Peer::Err() const { return impl_->done.Fired() ? Error(kErrClosed) : Error(); }
void Peer::Close() { impl_->close(); }

std::string Peer::stunServer() const {
  gchar* s = nullptr;
  g_object_get(impl_->webrtc, "stun-server", &s, nullptr);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

base::Result<std::string> Peer::Answer(const base::Ctx& ctx, std::string_view offer) {
  Impl& m = *impl_;
  if (offer.empty() || offer.size() >= kMaxOfferSize) return kErrOfferSize;
  auto pt = h264PayloadType(offer);
  if (!pt.ok()) return pt.error();
  if (m.done.Fired()) return kErrClosed;

  // The ICE agent takes numeric addresses only: names the resolver answers go in as their addresses, the
  // others are left out and become peer-reflexive candidates when the browser's checks arrive.
  std::string filtered = filterOfferCandidates(offer);
  filtered = resolveOfferNames(filtered, resolveNames(offerNames(filtered, kMaxOfferNames), kNameBudget));
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(filtered.c_str(), &sdp);
  if (!sdp) return Error("invalid browser offer SDP");
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);

  // The track goes out with the browser's payload type for H.264; the SSRC is ours.
  GstCaps* caps = m.trackCaps(*pt);
  g_object_set(m.src, "caps", caps, nullptr);
  g_object_set(m.transceiver, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
  // A browser that offers to receive sound gets a sound track; whether the computer has any sound is only
  // known later, from the agent, and a silent track costs nothing.
  const int opus = opusPayloadType(offer);
  if (opus >= 0) {
    if (Error err = m.addAudioTrack(opus)) return err;
  }

  // Waits for a promise, the peer closing or ctx; a cancelled ctx closes the peer.
  auto await = [&](const Promise& pr) -> Error {
    switch (base::Select({&pr.replied(), &m.done, ctx.get()})) {
      case 0:
        return pr.reply();
      case 1:
        return kErrClosed;
      default:
        m.close();
        return ctx->Err();
    }
  };

  {
    Promise pr;
    g_signal_emit_by_name(m.webrtc, "set-remote-description", remote, pr.get());
    gst_webrtc_session_description_free(remote);
    if (Error err = await(pr)) return err;
  }
  GstWebRTCSessionDescription* answer = nullptr;
  {
    Promise pr;
    g_signal_emit_by_name(m.webrtc, "create-answer", nullptr, pr.get());
    if (Error err = await(pr)) return err;
    const GstStructure* reply = nullptr;
    if (Error err = pr.reply(&reply)) return err;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer) return Error("webrtcbin created no answer");
  }
  m.playoutDelayId.store(extensionId(offer, kPlayoutDelayURI));
  m.payloadType.store(*pt);
  m.audioPayloadType.store(opus);
  {
    // Gathering starts with the local description: the ICE agent binds the fixed port from here on.
    base::MutexLock lk(m.reservationMu);
    if (m.reservation) {
      m.reservation.reset();
      g_object_set(m.ice, "min-rtp-port", static_cast<guint>(m.opts.ICEPort), "max-rtp-port",
                   static_cast<guint>(m.opts.ICEPort), nullptr);
    }
  }
  {
    Promise pr;
    g_signal_emit_by_name(m.webrtc, "set-local-description", answer, pr.get());
    gst_webrtc_session_description_free(answer);
    if (Error err = await(pr)) return err;
  }

  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(m.webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) m.gathered.Fire();
  switch (base::Select({&m.gathered, &m.done, ctx.get()})) {
    case 0:
      break;
    case 1:
      return kErrClosed;
    default:
      m.close();
      return ctx->Err();
  }

  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(m.webrtc, "local-description", &local, nullptr);
  if (!local) return Error("webrtcbin has no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  gst_webrtc_session_description_free(local);
  std::string out = editAnswer(text ? text : "", {.publicIP = m.opts.PublicIP,
                                                  .maxMessageSize = kSCTPMaxMessageSize,
                                                  .streamId = std::string(kStreamId),
                                                  .trackId = std::string(kTrackId),
                                                  .playoutDelayId = m.playoutDelayId.load()});
  g_free(text);
  if (Error err = checkAnswer(out)) return Error(kErrStack, std::string(kErrStack.text) + ": " + err.message());
  if (m.opts.ICEPort != 0) {
    std::vector<int> ports = candidatePorts(out);
    if (std::find(ports.begin(), ports.end(), m.opts.ICEPort) == ports.end()) {
      // Someone took the port after the reservation let go: when they still hold it, theirs is the bind
      // error a taken fixed port gives.
      auto probe = base::UdpSocket::Bind("0.0.0.0", static_cast<uint16_t>(m.opts.ICEPort));
      if (!probe.ok()) return probe.error();
      return Error("ICE port " + std::to_string(m.opts.ICEPort) + " could not be bound");
    }
  }
  return out;
}

base::Result<std::string> Peer::Receive(const base::Ctx& ctx) {
  Impl& m = *impl_;
  for (;;) {
    if (m.done.Fired()) return kErrClosed;
    if (auto v = m.incoming.TryRecv()) return std::move(*v);
    if (ctx->Cancelled()) return ctx->Err();
    base::Select({&m.incoming, &m.done, ctx.get()});
  }
}

Error Peer::Send(std::string message) {
  Impl& m = *impl_;
  if (!validMessage(message)) return kErrControlResponse;
  if (m.done.Fired()) return kErrClosed;
  if (!m.ready.Fired()) return kErrNotReady;
  base::MutexLock lk(m.mu);
  guint64 buffered = 0;
  g_object_get(m.dc, "buffered-amount", &buffered, nullptr);
  if (buffered > kMaxBufferedAmount) return kErrBackpressure;
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(m.dc, message.c_str(), &err)) {
    return fromGError(err, "data channel send failed");
  }
  return {};
}

Error Peer::Drain(const base::Ctx& ctx) {
  Impl& m = *impl_;
  for (;;) {
    {
      base::MutexLock lk(m.mu);
      guint64 buffered = 0;
      if (m.dc) g_object_get(m.dc, "buffered-amount", &buffered, nullptr);
      if (buffered == 0) return {};
    }
    switch (base::Select({&m.done, ctx.get()}, base::Clock::now() + 10ms)) {
      case 0:
        return kErrClosed;
      case 1:
        return ctx->Err();
      default:
        break;
    }
  }
}

Error Peer::WriteRTP(std::string_view raw) {
  const std::string one(raw);
  return WriteRTPBurst(std::span<const std::string>(&one, 1));
}

namespace {

// The packets of a burst up to the first one that is not the agent's RTP of payload type agentPt, and that
// one's error.
size_t validPrefix(std::span<const std::string> packets, int agentPt, Error* refused) {
  size_t valid = 0;
  for (; valid < packets.size(); ++valid) {
    std::string_view raw = packets[valid];
    if (raw.size() < kMinRTP || raw.size() > kMaxRTP || (static_cast<uint8_t>(raw[1]) & 0x7F) != agentPt) {
      *refused = kErrWorkerRTP;
      break;
    }
    if ((*refused = parseRTP(raw))) break;
  }
  return valid;
}

}  // namespace

Error Peer::Impl::pushTrack(GstElement* track, std::span<const std::string> packets, int pt, uint32_t trackSsrc,
                            int extension, std::string_view what) {
  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
  for (const std::string& raw : packets) gst_buffer_list_add(list, trackPacket(raw, pt, trackSsrc, extension));
  GstFlowReturn flow = gst_app_src_push_buffer_list(GST_APP_SRC(track), list);
  if (flow != GST_FLOW_OK) {
    if (done.Fired()) return kErrClosed;
    return Error(std::string(what) + " track write: " + gst_flow_get_name(flow));
  }
  return {};
}

Error Peer::WriteRTPBurst(std::span<const std::string> packets) {
  Impl& m = *impl_;
  Error refused;
  const size_t valid = validPrefix(packets, kAgentPayloadType, &refused);
  if (valid > 0) {
    if (m.done.Fired()) return kErrClosed;
    const int pt = m.payloadType.load();
    if (pt >= 0) {  // before the answer no track is negotiated and the packets are dropped
      if (Error err = m.pushTrack(m.src, packets.first(valid), pt, m.ssrc, m.playoutDelayId.load(), "video")) {
        return err;
      }
    }
  }
  return refused;
}

Error Peer::WriteAudioRTP(std::string_view raw) {
  Impl& m = *impl_;
  const std::string one(raw);
  Error refused;
  if (validPrefix(std::span<const std::string>(&one, 1), kAgentAudioPayloadType, &refused) == 0) return refused;
  if (m.done.Fired()) return kErrClosed;
  const int pt = m.audioPayloadType.load();
  if (pt < 0) return {};  // no sound track (not offered, or not answered yet): the packet is dropped
  return m.pushTrack(m.audioSrc, std::span<const std::string>(&one, 1), pt, m.audioSsrc, 0, "sound");
}

}  // namespace tw::browser
