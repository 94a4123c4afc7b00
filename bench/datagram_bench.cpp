// Per-datagram cost of sealing and opening media next to OpenSSL's raw AES-256-GCM on the same buffers.
//
// Both sides use one EVP context keyed once and set only the IV per call, so the ratio shows what the
// datagram layer itself adds (header, checks, the result's allocation on open). Target: seal ratio <= 1.3.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "agent/datagram.h"

namespace {

constexpr size_t kRtpSize = 1100;  // a typical full-size H.264 RTP packet of the encoder
const std::string kKey(32, '\x5a');
const std::string kSession("\x10\x32\x54\x76\x98\xba\xdc\xfe", 8);

std::string rtpPayload() {
  std::string p(kRtpSize, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 131 + 7);
  return p;
}

// The raw cipher as a send loop would drive it without the datagram layer.
struct RawGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  RawGcm() {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const uint8_t*>(kKey.data()), nullptr);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  bool seal(const uint8_t* iv, const uint8_t* aad, const uint8_t* in, int n, uint8_t* out) {
    int len = 0;
    uint8_t fin[16];
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &len, aad, 17) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, n) == 1 &&
           EVP_EncryptFinal_ex(ctx, fin, &len) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + n) == 1;
  }
  bool open(const uint8_t* iv, const uint8_t* aad, const uint8_t* in, int n, uint8_t* out) {
    int len = 0;
    uint8_t fin[16];
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &len, aad, 17) == 1 && EVP_DecryptUpdate(ctx, out, &len, in, n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in + n)) == 1 &&
           EVP_DecryptFinal_ex(ctx, fin, &len) == 1;
  }
};

void BM_SealInto(benchmark::State& state) {
  auto a = tw::agent::aead(kKey);
  const std::string payload = rtpPayload();
  std::vector<uint8_t> out(kRtpSize + tw::agent::kDatagramOverhead);
  uint32_t seq = 1;
  for (auto _ : state) {
    size_t n = tw::agent::sealInto(*a, kSession, seq++, tw::agent::kKindVideo, payload, out.data());
    if (n == 0) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRtpSize);
}

void BM_RawSeal(benchmark::State& state) {
  RawGcm g;
  const std::string payload = rtpPayload();
  std::vector<uint8_t> out(kRtpSize + tw::agent::kDatagramOverhead);
  // The same header bytes as a datagram, so nonce and additional data are the same sizes and origin.
  std::memcpy(out.data(), "TWU1", 4);
  std::memcpy(out.data() + 4, kSession.data(), 8);
  out[16] = tw::agent::kKindVideo;
  uint32_t seq = 1;
  for (auto _ : state) {
    uint32_t be = __builtin_bswap32(seq++);
    std::memcpy(out.data() + 12, &be, 4);
    if (!g.seal(out.data() + 4, out.data(), reinterpret_cast<const uint8_t*>(payload.data()), kRtpSize,
                out.data() + 17)) {
      state.SkipWithError("seal failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRtpSize);
}

void BM_OpenPacket(benchmark::State& state) {
  auto a = tw::agent::aead(kKey);
  const std::string datagram = tw::agent::seal(*a, kSession, 1, tw::agent::kKindVideo, rtpPayload());
  for (auto _ : state) {
    auto o = tw::agent::openPacket(*a, kSession, datagram);
    if (!o.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRtpSize);
}

void BM_RawOpen(benchmark::State& state) {
  RawGcm g;
  auto a = tw::agent::aead(kKey);
  const std::string datagram = tw::agent::seal(*a, kSession, 1, tw::agent::kKindVideo, rtpPayload());
  const auto* d = reinterpret_cast<const uint8_t*>(datagram.data());
  std::vector<uint8_t> plain(kRtpSize);
  for (auto _ : state) {
    if (!g.open(d + 4, d, d + 17, kRtpSize, plain.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRtpSize);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_SealInto)->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_RawSeal)->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_OpenPacket)->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions);

// Keeps the fastest repetition of each benchmark (the least disturbed one) for the side-by-side ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so that a redirected run gives a plain table.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      double ns = r.GetAdjustedCPUTime();
      auto it = best_.find(name);
      if (it == best_.end() || ns < it->second) best_[name] = ns;
    }
  }
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double seal = reporter.best("BM_SealInto"), raw_seal = reporter.best("BM_RawSeal");
  double open = reporter.best("BM_OpenPacket"), raw_open = reporter.best("BM_RawOpen");
  // Through std::cout like the reporter, so the summary follows the table.
  std::cout << std::fixed;
  if (seal > 0 && raw_seal > 0) {
    std::cout << "\nseal: " << std::setprecision(1) << seal << " ns per " << kRtpSize
              << "-byte datagram, raw AES-256-GCM " << raw_seal << " ns, ratio " << std::setprecision(3)
              << seal / raw_seal << " (target <= 1.3)\n"
              << "seal: " << std::setprecision(0) << 1e9 / seal << " datagrams per second on one core\n";
  }
  if (open > 0 && raw_open > 0) {
    std::cout << "open: " << std::setprecision(1) << open << " ns per datagram, raw AES-256-GCM " << raw_open
              << " ns, ratio " << std::setprecision(3) << open / raw_open << "\n"
              << "open: " << std::setprecision(0) << 1e9 / open << " datagrams per second on one core\n";
  }
  return 0;
}
