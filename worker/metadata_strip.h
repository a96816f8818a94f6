// Taking every metadata block out of an encoded image, at the container level.
//
// Whatever the encoder was asked, the bytes that leave the worker go through
// one of these: they keep the blocks that make up the picture and drop
// everything else (EXIF with its GPS position and camera, XMP, IPTC, comments,
// embedded thumbnails, colour profiles that are no longer needed). The same
// functions serve an upload that needs no change in its pixels: its own
// encoded picture is kept bit for bit and only its metadata goes. Each
// function checks the structure it walks and fails on a container it cannot
// follow to its end, so nothing unparsed is ever passed through; bytes after
// the image's end marker are dropped.
#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace zavi::worker {

// JPEG: keeps SOI, the frame, table, restart-interval and scan segments with
// their entropy-coded data, EOI, and the two application segments that
// decoders read for colour (APP0 "JFIF", APP14 "Adobe"); drops every other
// APPn (EXIF, XMP, ICC, MPF, IPTC...) and COM.
Expected<std::string> stripJpegMetadata(std::string_view jpeg);

// PNG: keeps IHDR, PLTE, tRNS, IDAT, IEND and the APNG chunks (acTL, fcTL,
// fdAT); with `keepColour` also gAMA, cHRM, sRGB, iCCP and sBIT, for a
// picture whose colours are passed on to the browser rather than converted.
// Every kept chunk's CRC is checked.
Expected<std::string> stripPngMetadata(std::string_view png, bool keepColour);

// GIF: keeps the screen descriptor, colour tables, images and their graphic
// control extensions and the looping extension (NETSCAPE2.0 / ANIMEXTS1.0);
// drops comments, plain-text blocks and other application extensions (XMP,
// ICC).
Expected<std::string> stripGifMetadata(std::string_view gif);

// WebP: keeps VP8X (with its ICC, EXIF and XMP flags cleared), VP8, VP8L,
// ALPH, ANIM and ANMF (whose frames keep only ALPH, VP8 and VP8L); drops
// ICCP, EXIF, XMP and unknown chunks, and writes the RIFF size anew.
Expected<std::string> stripWebpMetadata(std::string_view webp);

}  // namespace zavi::worker
