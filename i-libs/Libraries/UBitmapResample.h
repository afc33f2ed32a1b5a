// UBitmapResample: resizes a bitmap into another by area averaging, in single precision. The
// canvas's ResampleDraw and the bitmap resize use it.
#pragma once

#include "platform/gui/Graphics.h"

namespace vt {

// Fills the whole destination from the whole source; both must be 24-bit or 32-bit (assertion).
// Nothing happens when either is empty.
void ResampleBitmap(TBitmap* source, TBitmap* destination);

}  // namespace vt
