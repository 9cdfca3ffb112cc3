// ICE-TCP's RFC 4571 framing as the socket delivers it. The first input byte seeds how the rest is
// cut into reads; the framer must hand back exactly the non-empty frames of the stream, in order,
// whatever the cuts, and keep the unfinished rest buffered.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "rtc/ice/rfc4571_framer.h"

using rtc::ice::Rfc4571Framer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t state = data[0] | 1u;
  const uint8_t* stream = data + 1;
  const size_t streamSize = size - 1;

  // The frames a plain walk of the stream finds.
  std::vector<std::vector<uint8_t>> expected;
  size_t offset = 0;
  while (streamSize - offset >= 2) {
    const size_t length = static_cast<size_t>(stream[offset]) << 8 | stream[offset + 1];
    if (streamSize - offset - 2 < length) break;
    if (length > 0) expected.emplace_back(stream + offset + 2, stream + offset + 2 + length);
    offset += 2 + length;
  }

  Rfc4571Framer framer;
  std::vector<std::vector<uint8_t>> got;
  size_t done = 0;
  while (done < streamSize) {
    state = state * 1103515245u + 12345u;  // cuts from 1 byte to a little over one frame
    const size_t cut = std::min<size_t>(streamSize - done, 1 + (state >> 16) % 1500);
    for (auto& packet : framer.push({stream + done, cut})) got.push_back(std::move(packet));
    done += cut;
  }
  FUZZ_CHECK(got == expected);
  FUZZ_CHECK(framer.buffered() == streamSize - offset);

  for (const auto& packet : got) {
    auto framed = Rfc4571Framer::frame(packet);
    FUZZ_CHECK(framed.ok());
    Rfc4571Framer again;
    auto back = again.push(*framed);
    FUZZ_CHECK(back.size() == 1 && back[0] == packet);
  }
  return 0;
}
