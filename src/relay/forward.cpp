/*
 * Moves sealed datagrams between a loopback UDP socket and a relay lane on three threads that
 * share one Forwarding. ForwardLocalStream checks its arguments, connects the socket, starts the
 * threads and waits for the first report. It then cancels the shared context and closes the socket
 * so that the others stop, and joins them before their shared state goes away.
 */
#include "relay/forward.h"

#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "agent/datagram.h"
#include "base/chan.h"
#include "base/crypto.h"
#include "relay/errors.h"
#include "relay/framing.h"

namespace tw::relay {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHelloSize = agent::kHeaderSize + agent::kHelloPayload.size() + agent::kTagSize;  // 38
constexpr size_t kPrefix = 4 + agent::kSessionIdSize;  // magic and session identifier

// Reads bytes 12 to 15, high byte first: 0, 0, 1, 2 give 258. There is no bounds check here, so
// callers test the size first.
uint32_t sequenceOf(std::string_view d) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  return b(12) << 24 | b(13) << 16 | b(14) << 8 | b(15);
}

bool validHello(std::string_view h) {
  return h.size() == kHelloSize && h.substr(0, 4) == agent::kDatagramMagic && sequenceOf(h) == 0 &&
         static_cast<uint8_t>(h[16]) == agent::kKindHello;
}

// Only the header is looked at; the datagram stays sealed.
bool validMedia(std::string_view d, std::string_view hello, bool audio) {
  if (d.size() < agent::kMinDatagram || d.size() > kMaxPacket) return false;
  const auto kind = static_cast<uint8_t>(d[16]);
  return d.substr(0, kPrefix) == hello.substr(0, kPrefix) &&
         (kind == agent::kKindVideo || (audio && kind == agent::kKindAudio)) && sequenceOf(d) != 0 &&
         sequenceOf(d) != 0xFFFFFFFFu;
}

// Lives on ForwardLocalStream's stack and borrows the socket, so the threads must be joined before
// either is destroyed.
struct Forwarding {
  base::Ctx ctx;
  std::shared_ptr<Endpoint> endpoint;
  base::UdpSocket* sock = nullptr;
  std::string hello;
  bool audio = false;
  base::Signal started;
  base::Chan<std::string> packets{kForwardQueue};
  // One place per task. Each task reports once, as it returns, so a report finds room even though
  // just the first is read.
  base::Chan<Error> results{3};

  // An empty error becomes kErrCanceled, so the end of a task is not taken for success.
  void report(Error e) { results.TrySend(e ? std::move(e) : Error(base::kErrCanceled)); }
  Error ended() const { return ctx->Err() ? ctx->Err() : Error(base::kErrCanceled); }

  // A: the viewer's HELLOs, and nothing else, to the agent.
  void relayToAgent() {
    for (;;) {
      auto batch = endpoint->ReceiveBatch(ctx);
      if (!batch.ok()) return report(batch.error());
      for (const auto& d : *batch) {
        if (d.size() != hello.size() || !base::ConstantTimeEqual(d, hello)) return report(kErrUnauthenticatedRequest);
        if (Error e = sock->Send(d)) return report(e);
        // Fired after the write succeeded; this is what lets agentToQueue start reading.
        started.Fire();
      }
    }
  }

  // B: the agent's video, tested, into the queue; only after the first HELLO went to the agent.
  void agentToQueue() {
    if (base::Select({&started, ctx.get()}) != 0) return report(ended());
    // One byte more than allowed: an oversized datagram then arrives as kMaxPacket + 1 bytes and
    // fails validMedia, instead of being cut to a length that passes.
    char buf[kMaxPacket + 1];
    for (;;) {
      if (ctx->Cancelled()) return report(ended());
      // A quiet agent is no error. The short deadline brings the loop back to its cancellation
      // check.
      sock->SetReadDeadline(base::Clock::now() + 200ms);
      auto n = sock->Recv(buf, sizeof buf, ctx.get());
      if (!n.ok()) {
        if (base::Is(n.error(), base::kErrTimeout)) continue;
        if (ctx->Cancelled()) return report(ended());
        return report(n.error());
      }
      std::string_view d(buf, *n);
      if (!validMedia(d, hello, audio)) return report(kErrLocalVideo);
      if (!packets.Send(*ctx, std::string(d))) return report(ended());
    }
  }

  // C: batches to the relay.
  void queueToRelay() {
    for (;;) {
      std::string first;
      if (packets.Recv(ctx.get(), &first) != base::RecvStatus::kOk) return report(ended());
      std::vector<std::string> batch{std::move(first)};
      // Fixed once, when the first packet arrives, so a steady stream of later ones cannot keep
      // postponing the batch.
      auto gather = base::Clock::now() + kForwardGather;
      while (batch.size() < kMaxBatch) {
        std::string d;
        auto st = packets.Recv(ctx.get(), &d, gather);
        if (st == base::RecvStatus::kTimeout) break;
        if (st != base::RecvStatus::kOk) return report(ended());
        batch.push_back(std::move(d));
      }
      const auto deadline = base::Clock::now() + kForwardRetryWindow;
      for (;;) {
        // The batch is left unchanged between tries, so a retry keeps its datagrams and their
        // numbers.
        Error err = endpoint->SendBatch(ctx, batch);
        if (!err) break;
        if (!Busy(err) || base::Clock::now() >= deadline) return report(err);
        if (base::SleepFor(*ctx, kForwardRetry)) return report(ended());
      }
    }
  }
};

}  // namespace

Error ForwardLocalStream(const base::Ctx& parent, std::shared_ptr<Endpoint> endpoint, const base::UdpAddr* worker,
                         std::string_view expectedHello, bool audio) {
  if (!endpoint || endpoint->Base().empty() || !worker || (worker->ip >> 24) != 127 || worker->port == 0) {
    return kErrForwardArguments;
  }
  if (!validHello(expectedHello)) return kErrHelloRequired;

  auto sock = base::UdpSocket::Bind("127.0.0.1", 0);
  if (!sock.ok()) return sock.error();
  // Once connected, the kernel delivers datagrams from this peer address alone.
  if (Error e = (*sock)->Connect(*worker)) return e;
  int size = static_cast<int>(kLocalReceiveBuffer);
  if (::setsockopt((*sock)->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    return base::ErrnoError("setsockopt SO_RCVBUF", errno);
  }

  Forwarding f;
  f.ctx = base::WithCancel(parent);
  f.endpoint = std::move(endpoint);
  f.sock = sock->get();
  f.hello = std::string(expectedHello);
  f.audio = audio;
  Error first;
  {
    std::jthread a([&f] { f.relayToAgent(); });
    std::jthread b([&f] { f.agentToQueue(); });
    std::jthread c([&f] { f.queueToRelay(); });
    // Waits without a context because the tasks watch f.ctx, derived from parent, and report when
    // it ends.
    f.results.Recv(nullptr, &first);
    f.ctx->Cancel();
    (*sock)->Close();
  }  // joins all three
  // Checked first, since a task stopped by the parent's end may have reported a less telling
  // error, such as a failed request.
  if (parent && parent->Err()) return parent->Err();
  return first;
}

}  // namespace tw::relay
