// What an embedded ICC profile can do, read from its header and tag table.
//
// A colour transform through a profile uses one rendering intent, and a
// profile only carries the tables of some of them: a matrix/TRC profile
// serves every intent, a table-based one (A2B0 perceptual, A2B1 relative
// colorimetric, A2B2 saturation) only those it has. An XYB JPEG or many v4
// test profiles have A2B0 alone; asking for the relative intent then makes
// the colour library skip the profile, and the picture comes out in the
// wrong colours. Reading the tag table tells which intent to ask for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavi::worker {

enum class RenderingIntent { Perceptual = 0, Relative = 1, Saturation = 2 };

struct IccFacts {
  std::string colourSpace;  // the header's data colour space: "RGB ", "GRAY", "CMYK"...
  bool supports[3] = {false, false, false};  // as an input profile, by RenderingIntent
};

// The facts of `profile`, or std::nullopt when its header or tag table is
// not that of an ICC profile (wrong signature, sizes past the end).
std::optional<IccFacts> readIccFacts(std::string_view profile);

// The intent to convert with: relative colorimetric when the profile has
// it, else perceptual, else saturation; std::nullopt when it has none.
std::optional<RenderingIntent> chooseIntent(const IccFacts& facts);

// "perceptual", "relative", "saturation".
std::string_view intentName(RenderingIntent intent);

}  // namespace zavi::worker
