// Metafile: reading and playing the two vector picture formats of the original platform, the
// placeable Windows metafile (WMF with its 22-byte "D7 CD C6 9A" header) and the enhanced
// metafile (EMF), on a QPainter. libUEMF supplies the record layouts, its record checks and the
// WMF field readers; every field used is also read through a bounds-checked view of its record.
//
// Played: pens (solid, dashed, null, width), brushes (solid, hatched, null, DIB patterns), fonts,
// lines and poly-lines, polygons and poly-polygons (alternate and winding fill), Bézier curves,
// rectangles, round rectangles, ellipses, arcs, chords and pies, text (ANSI and UTF-16, alignment,
// background, per-character advances, escapement), device-independent bitmaps, the mapping modes
// with the window / viewport transform, clip rectangles, saved and restored states. A record the
// player does not know, or one whose fields do not fit in it, is skipped. Nothing is antialiased.
//
// Bounds, so that no file costs without limit however many records it holds or whatever it
// declares: the lowest free object slot is found in a bounded number of steps; a clip region is
// kept to 1,024 rectangles (an exclusion past that is left out); a play strokes wide pens for a
// budget of stroke area and segments, then one pixel wide; fills are drawn for a budget of area,
// where a fill under a clip of several rectangles also pays for each row of it each rectangle
// crosses (and the first drawing after such a clip changed, for laying it out), and a text for each
// character and, many times over, for the cells of glyphs too large for the platform's cache; it
// places 16,384 characters one by one at their own advances, then draws a record's text at the
// font's advances; a picture is shown at no more than kMaxShownArea pixels (a larger one is scaled
// down).
// Main thread or any one thread at a time (text needs the application's font database).
#pragma once

#include <QPainter>
#include <QRect>

#include "platform/rtl/Types.h"

namespace vt {

enum TMetafileKind { mkNone, mkPlaceableWMF, mkEMF };

// The kind of a file from its first bytes (no further check).
TMetafileKind MetafileKindOf(const RawByteString& data);

// What the header and the record chain say: the kind, and the size the picture is shown at on a
// 96 pixels per inch screen (placeable WMF: its box at its units per inch; EMF: its frame in
// hundredths of millimetres), fitted by FitShownSize.
struct TMetafileInfo {
  TMetafileKind Kind = mkNone;
  int32_t Width = 0;
  int32_t Height = 0;
};

// The largest picture shown: kMaxShownArea pixels, kMaxShownSide on a side (a picture at its
// own size is a 32-bit image of that many pixels, and drawing it at another size makes copies).
constexpr double kMaxShownArea = 1 << 23;
constexpr double kMaxShownSide = 1 << 15;
// A larger size scaled down, its proportions kept, to the largest that fits (at least 1 x 1).
void FitShownSize(int32_t& width, int32_t& height);

// Checks the whole file: the header, and a chain of records each lying within the data, of a
// sane size, up to the end-of-file record, every record of a type the player reads passing
// libUEMF's check of that type. Raises
// EInvalidGraphic ("Metafile is not valid") otherwise; never reads outside the data.
TMetafileInfo ReadMetafileInfo(const RawByteString& data);

// Plays a file that ReadMetafileInfo accepted into dest (the picture's frame stretched to it),
// within the painter's current clip. The painter's state is restored afterwards.
void PlayMetafile(QPainter& painter, const RawByteString& data, const QRect& dest);

}  // namespace vt
