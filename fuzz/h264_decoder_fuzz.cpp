// The viewer's decoder against arbitrary bytes: the splitter's units lie end to end in the input, nothing
// crashes or reads out of bounds, and every picture that comes out has planes of its stated size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/decoder/h264_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto dec = tw::media::H264Decoder::New();
  if (!dec.ok()) std::abort();
  auto units = tw::media::SplitAccessUnits(in);
  const char* expect = units.empty() ? nullptr : units.front().data();
  auto check = [](const tw::media::Picture& p) {
    if (p.width <= 0 || p.height <= 0) std::abort();
    if (p.y.size() != static_cast<size_t>(p.width) * p.height) std::abort();
    if (p.u.size() != static_cast<size_t>(p.chromaWidth()) * p.chromaHeight() || p.v.size() != p.u.size()) std::abort();
    (void)p.Rgb(p.width - 1, p.height - 1);
  };
  for (std::string_view au : units) {
    if (au.data() != expect || au.empty()) std::abort();
    expect = au.data() + au.size();
    auto pics = (*dec)->Decode(au);
    if (!pics.ok()) continue;
    for (const auto& p : *pics) check(p);
  }
  if (expect && expect != in.data() + in.size()) std::abort();
  auto rest = (*dec)->Flush();
  if (rest.ok()) {
    for (const auto& p : *rest) check(p);
  }
  return 0;
}
