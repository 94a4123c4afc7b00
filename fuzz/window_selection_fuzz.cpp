// The window selection line: read into the request the first line left (absent keys keep their values),
// checked again, turned into what SelectWindow is asked, then the window fit. Whatever is chosen is still a
// valid window request naming a window, resizes only to the request's own size, and the fitted size is even,
// at least 2 and never larger than asked. The first byte picks the form: bit 0 reads the first request from
// the input too (else a fixed one), bit 1 is a local-media session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/protocol.h"
#include "agent/request.h"
#include "fuzz_support.h"
#include "support/fake_desktop.h"

namespace {

const std::vector<tw::desktop::WindowInfo>& offered() {
  static const std::vector<tw::desktop::WindowInfo> w = {
      {"0123456789abcdef0123456789abcdef", "Terminal", 800, 600},
      {"fedcba9876543210fedcba9876543210", "Tall", 2, 2048},
      {"00000000000000000000000000000001", "Wide", 2048, 2},
  };
  return w;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::agent;
  if (size == 0) return 0;
  const bool firstFromInput = data[0] & 1, localMedia = data[0] & 2;
  tw::fuzz::BytesReader in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  tw::base::LineReader lines(in);
  Request req;
  tw::base::RecordDecoder dec;
  bindRequest(dec, &req);
  if (firstFromInput) {
    if (readJSON(lines, dec) || checkRequest(req, localMedia) || req.source != "window") return 0;
  } else {
    req.version = 1;
    req.source = "window";
    req.width = 1280;
    req.height = 720;
    req.fps = 30;
    req.kbps = 4000;
  }
  if (readJSON(lines, dec)) return 0;
  auto choice = windowChoice(req, localMedia);
  if (!choice.ok()) return 0;
  check(!validate(req) && req.source == "window" && !req.window.empty() && choice->token == req.window);
  check(!localMedia || req.transport != "ice");
  if (req.resizeWindow) {
    check(choice->width == req.width && choice->height == req.height && choice->width > 0 && choice->height > 0);
  } else {
    check(choice->width == 0 && choice->height == 0);
  }

  tw::test::FakeDesktop d(1920, 1080);
  d.OfferWindows(offered());
  if (d.SelectWindow(choice->token, choice->width, choice->height)) return 0;  // not a listed token
  const auto [w, h] = d.Size();
  Request fitted = req;
  fitToSource(fitted, w, h);
  check(fitted.width >= 2 && fitted.height >= 2 && fitted.width % 2 == 0 && fitted.height % 2 == 0);
  check(fitted.width <= req.width && fitted.height <= req.height);
  check(fitted.width == req.width || fitted.height == req.height);
  // The encoder command is built from the fitted size.
  auto args = encoderArgs(d, 40000, fitted);
  bool port = false;
  for (const auto& a : args) port = port || a.find("40000") != std::string::npos;
  check(port);
  return 0;
}
