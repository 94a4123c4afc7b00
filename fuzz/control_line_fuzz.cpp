// Control lines from the viewer: decoding, then the checks that run before input reaches the desktop. Any
// pointer message that reaches the desktop stays inside the picture's bounds after scaling with legal
// buttons, and text arrives as UTF-8 without NUL within the message limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/control.h"
#include "agent/protocol.h"
#include "base/context.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "support/fake_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tw::base::Ctx ctx = tw::base::Context::Background();
  tw::fuzz::BytesReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  tw::base::LineReader lines(in);
  tw::test::FakeDesktop d(1920, 1080);
  tw::agent::Request req;
  req.width = 1280;
  req.height = 720;
  for (int i = 0; i < 8; ++i) {
    auto c = tw::agent::readControl(lines);
    if (!c.ok()) break;
    if (c->type == tw::agent::ControlType::kIce) continue;  // handled by the ICE route, not the desktop
    if (tw::agent::applyControl(*ctx, d, req, *c, [] {})) continue;
  }
  for (const auto& call : d.Calls()) {
    if (call.op == "pointer" && (call.x < 0 || call.y < 0 || call.x >= 1920 || call.y >= 1080)) std::abort();
    if (call.op == "pointer" && (call.buttons < 0 || call.buttons > 31)) std::abort();
    // Text reaches the desktop as valid UTF-8 of at most the message limit.
    if (call.op == "text" && (!tw::base::ValidUTF8(call.text) || call.text.find('\0') != std::string::npos ||
                              tw::base::CountCodePoints(call.text) > tw::agent::kMaxTextCodePoints)) {
      std::abort();
    }
  }
  return 0;
}
