// UFontUtils: font copies, optionally rescaled to another pixel density. The custom control, the
// tree view's header and the hex view use them when they paint at the screen's density.
#pragma once

#include "platform/gui/Graphics.h"

namespace vt {

// dest's PixelsPerInch := ppi; name, style and colour := the source's; height := ppi × source
// height div source PixelsPerInch (truncating), in this order. A source without a density keeps
// its height.
void AssignFontScaled(TFont* dest, const TFont* source, int32_t ppi);
// dest's PixelsPerInch, name, style, colour and height := the source's, in this order.
void AssignFontExact(TFont* dest, const TFont* source);

}  // namespace vt
