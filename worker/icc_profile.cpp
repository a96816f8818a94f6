// ICC header and tag-table reading (ICC.1 v2 and v4 share this layout).
#include "icc_profile.h"

#include <cstdint>
#include <set>

namespace zavi::worker {
namespace {

// Works out which rendering intents an ICC profile can serve and picks one. readIccFacts checks
// the header and tag table against the available bytes, then judges by header fields and tag
// names, not by tag contents; chooseIntent applies a fixed preference to the result. Both return
// nullopt when there is nothing usable.
constexpr size_t kHeaderSize = 128;

// The caller must ensure that four bytes exist at `at`. The uint8_t casts keep bytes from 0x80 up
// from being sign-extended.
uint32_t bigEndian32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

}  // namespace

std::optional<IccFacts> readIccFacts(std::string_view profile) {
  if (profile.size() < kHeaderSize + 4 || profile.substr(36, 4) != "acsp") return std::nullopt;
  size_t declared = bigEndian32(profile, 0);
  if (declared < kHeaderSize + 4 || declared > profile.size()) return std::nullopt;
  profile = profile.substr(0, declared);

  uint32_t count = bigEndian32(profile, kHeaderSize);
  // Each entry takes 12 bytes: a 156-byte profile has room for (156 - 132) / 12 = 2.
  if (count > (profile.size() - kHeaderSize - 4) / 12) return std::nullopt;
  std::set<std::string_view> tags;
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = kHeaderSize + 4 + i * 12;
    size_t offset = bigEndian32(profile, entry + 4);
    size_t size = bigEndian32(profile, entry + 8);
    // Subtracting avoids a sum of offset and size that could wrap.
    if (offset > profile.size() || size > profile.size() - offset) return std::nullopt;
    tags.insert(profile.substr(entry, 4));
  }

  IccFacts facts;
  facts.colourSpace = std::string(profile.substr(16, 4));
  auto has = [&](std::string_view tag) { return tags.count(tag) > 0; };
  if (profile.substr(12, 4) == "link") {
    // A device link serves the one intent its header names.
    uint32_t intent = bigEndian32(profile, 64);
    if (intent < 3) facts.supports[intent] = true;
    return facts;
  }
  // Curves and matrix carry no intent of their own, so they serve all three.
  bool matrixShaper = facts.colourSpace == "GRAY"
                          ? has("kTRC")
                          : has("rXYZ") && has("gXYZ") && has("bXYZ") && has("rTRC") &&
                                has("gTRC") && has("bTRC");
  facts.supports[0] = matrixShaper || has("A2B0");
  facts.supports[1] = matrixShaper || has("A2B1");
  facts.supports[2] = matrixShaper || has("A2B2");
  return facts;
}

std::optional<RenderingIntent> chooseIntent(const IccFacts& facts) {
  for (RenderingIntent intent :
       {RenderingIntent::Relative, RenderingIntent::Perceptual, RenderingIntent::Saturation}) {
    if (facts.supports[static_cast<int>(intent)]) return intent;
  }
  return std::nullopt;
}

std::string_view intentName(RenderingIntent intent) {
  switch (intent) {
    case RenderingIntent::Perceptual: return "perceptual";
    case RenderingIntent::Relative: return "relative";
    case RenderingIntent::Saturation: return "saturation";
  }
  return "?";
}

}  // namespace zavi::worker
