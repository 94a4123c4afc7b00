// The session request line: decoding, validation, and for a valid request the encoder command built from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/protocol.h"
#include "agent/request.h"
#include "fuzz_support.h"
#include "support/fake_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::fuzz::BytesReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  tw::base::LineReader lines(in);
  tw::agent::Request r;
  tw::base::RecordDecoder dec;
  tw::agent::bindRequest(dec, &r);
  if (tw::agent::readJSON(lines, dec)) return 0;
  if (tw::agent::validate(r)) return 0;
  // A valid request always has a positive rate and a command that names the encoder port.
  if (tw::agent::rate(r) < 128) std::abort();
  tw::test::FakeDesktop d(1920, 1080);
  auto args = tw::agent::encoderArgs(d, 40000, r);
  bool port = false;
  for (const auto& a : args) port = port || a.find("40000") != std::string::npos;
  if (!port) std::abort();
  return 0;
}
