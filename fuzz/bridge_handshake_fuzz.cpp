// The loopback bridge handshake from both ends, and the proxy's reading of the relayed stream. The first
// byte picks the part (bits 0-1) and how the bytes arrive: in pieces of 1 to 64 bytes (bits 2-7), so that
// short reads are reached. The server admits exactly the clients that send the 32 token bytes first; the
// proxy goes on only after the byte 1; the last-line watch gives the same answer however the stream is cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/bridge.h"
#include "base/io.h"

namespace {

const std::string kToken = "0123456789abcdef0123456789ABCDEF";

// Hands out the bytes in pieces of at most `piece`, then the end of the stream.
class PieceReader : public tw::base::Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  tw::base::Result<size_t> Read(char* buf, size_t cap) override {
    if (data_.empty()) return tw::base::Error(tw::base::kErrEOF);
    size_t n = std::min({cap, data_.size(), piece_});
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    consumed_ += n;
    return n;
  }
  size_t consumed() const { return consumed_; }

 private:
  std::string_view data_;
  size_t piece_;
  size_t consumed_ = 0;
};

// What the watch must answer for the whole stream: it ends with a line end, and the line before it is at
// most the watch's limit and one JSON object whose only member "error" is a string.
bool endsWithErrorLine(std::string_view s) {
  if (s.empty() || s.back() != '\n') return false;
  s.remove_suffix(1);
  size_t start = s.rfind('\n');
  std::string_view last = start == std::string_view::npos ? s : s.substr(start + 1);
  if (last.empty() || last.size() > tw::agent::LastLineWatch::kLimit) return false;
  auto v = nlohmann::json::parse(last, nullptr, false);
  return v.is_object() && v.size() == 1 && v.contains("error") && v["error"].is_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::agent;
  if (size == 0) return 0;
  const uint8_t op = data[0];
  const size_t piece = 1 + (op >> 2);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (op & 3) {
    case 0: {  // the client's first bytes at the interactive agent
      PieceReader conn(rest, piece);
      bool admitted = readBridgeToken(conn, kToken);
      bool holds = rest.size() >= kBridgeTokenSize && rest.substr(0, kBridgeTokenSize) == kToken;
      if (admitted != holds) std::abort();
      // The session's first line is never taken as part of the token.
      if (admitted && conn.consumed() != kBridgeTokenSize) std::abort();
      break;
    }
    case 1: {  // the agent's answer at the proxy
      PieceReader conn(rest, piece);
      bool ok = !readBridgeAck(conn);
      if (ok != (!rest.empty() && rest[0] == '\x01')) std::abort();
      if (ok && conn.consumed() != 1) std::abort();
      break;
    }
    default: {  // the relayed session output at the proxy
      LastLineWatch watch;
      for (size_t i = 0; i < rest.size(); i += piece) watch.Feed(rest.substr(i, piece));
      if (watch.EndedWithErrorLine() != endsWithErrorLine(rest)) std::abort();
      // The same stream in one piece.
      LastLineWatch whole;
      whole.Feed(rest);
      if (whole.EndedWithErrorLine() != endsWithErrorLine(rest)) std::abort();
    }
  }
  return 0;
}
