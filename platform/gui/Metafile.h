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
// hundredths of millimetres).
struct TMetafileInfo {
  TMetafileKind Kind = mkNone;
  int32_t Width = 0;
  int32_t Height = 0;
};

// Checks the whole file: the header, and a chain of records each lying within the data, of a
// sane size, up to the end-of-file record, every record of a type the player reads passing
// libUEMF's check of that type. Raises
// EInvalidGraphic ("Metafile is not valid") otherwise; never reads outside the data.
TMetafileInfo ReadMetafileInfo(const RawByteString& data);

// Plays a file that ReadMetafileInfo accepted into dest (the picture's frame stretched to it),
// within the painter's current clip. The painter's state is restored afterwards.
void PlayMetafile(QPainter& painter, const RawByteString& data, const QRect& dest);

}  // namespace vt
