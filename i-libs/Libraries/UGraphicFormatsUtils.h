// UGraphicFormatsUtils: which image class reads a piece of image data (from its leading bytes or
// from a file name's extension), loading an image from an in-memory byte string, and copying a PNG
// with an alpha channel into a 32-bit bitmap so it can be alpha-blended. The standard icons load
// every icon through it and the canvas turns PNGs into 32-bit bitmaps with it.
#pragma once

#include "platform/gui/GraphicFormats.h"

namespace vt {

// TBitmap, TJPEGImage, TPngImage, TGIFImage, TMetafile or TIcon from the magic bytes; null when
// none matches.
TGraphicClass GraphicClassFromData(const RawByteString& data);
// The class for the extension (any letter case); null for an unknown one.
TGraphicClass GraphicClassFromFileExt(const String& fileName);
// A new graphic read from the data (the caller owns it), or null when no class fits. The file
// name's class wins over the data's. Empty data gives an empty graphic of the class. Reading
// errors are raised (EInvalidGraphic) and leak nothing.
TGraphic* LoadGraphicFromString(const RawByteString& data, const String& fileName);
// The two must be the same size (assertion). A truecolour-with-alpha PNG into a 32-bit bitmap
// copies colours and alpha; anything else is drawn opaque.
void PngToBitmap32(TPngImage* png, TBitmap* bitmap);

}  // namespace vt
