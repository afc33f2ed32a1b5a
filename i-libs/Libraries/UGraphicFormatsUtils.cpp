/*
 * Picks a graphic class from a file extension or from leading bytes, creates and fills the
 * graphic, and copies PNG pixels into bitmaps. LoadGraphicFromString asks for the extension first
 * and looks at the bytes only when that yields no class. PngToBitmap32 stands apart and works on a
 * PNG that is already loaded.
 */
#include "Libraries/UGraphicFormatsUtils.h"

#include <memory>

#include "platform/rtl/SysUtils.h"

namespace vt {

TGraphicClass GraphicClassFromData(const RawByteString& data) {
  const size_t n = data.size();
  const auto at = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (n >= 2 && at(0) == 'B' && at(1) == 'M') return TBitmap::StaticClass();
  // The tag sits at offset 6, after the two-byte start marker, the two-byte segment marker and the
  // two-byte length, hence the minimum of 10 bytes.
  if (n >= 10 && at(0) == 0xFF && at(1) == 0xD8 && (data.compare(6, 4, "JFIF") == 0 || data.compare(6, 4, "Exif") == 0))
    return TJPEGImage::StaticClass();
  if (n >= 4 && at(0) == 0x89 && data.compare(1, 3, "PNG") == 0) return TPngImage::StaticClass();
  if (n >= 3 && data.compare(0, 3, "GIF") == 0) return TGIFImage::StaticClass();
  if (n >= 2 && at(0) == 0xD7 && at(1) == 0xCD) return TMetafile::StaticClass();
  if (n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 1 && at(3) == 0) return TIcon::StaticClass();
  return nullptr;
}

TGraphicClass GraphicClassFromFileExt(const String& fileName) {
  const String ext = UpperCase(ExtractFileExt(fileName));
  if (ext == u".JPG" || ext == u".JPEG") return TJPEGImage::StaticClass();
  if (ext == u".PNG") return TPngImage::StaticClass();
  if (ext == u".BMP") return TBitmap::StaticClass();
  if (ext == u".GIF") return TGIFImage::StaticClass();
  if (ext == u".WMF" || ext == u".EMF") return TMetafile::StaticClass();
  if (ext == u".ICO") return TIcon::StaticClass();
  return nullptr;
}

TGraphic* LoadGraphicFromString(const RawByteString& data, const String& fileName) {
  TGraphicClass cls = fileName.empty() ? nullptr : GraphicClassFromFileExt(fileName);
  if (!cls) cls = GraphicClassFromData(data);
  if (!cls) return nullptr;
  // The smart pointer frees the graphic if LoadFromStream throws; release hands it over only after
  // a complete load.
  std::unique_ptr<TGraphic> graphic(CreateGraphic(cls));
  if (!graphic) return nullptr;
  if (!data.empty()) {
    TStringStream stream(data);
    graphic->LoadFromStream(&stream);
  }
  return graphic.release();
}

void PngToBitmap32(TPngImage* png, TBitmap* bitmap) {
  if (png->Width() != bitmap->Width() || png->Height() != bitmap->Height())
    AssertFailed(u"Assertion failure", "UGraphicFormatsUtils", 617);
  if (png->ColorType() == COLOR_RGBALPHA && bitmap->PixelFormat() == pf32bit) {
    png->CreateAlpha();
    const QImage& img = png->Image();
    std::vector<uint8_t> alpha(static_cast<size_t>(img.width()));
    for (int32_t y = 0; y < bitmap->Height(); ++y) {
      png->AlphaRow(y, alpha.data());
      const uchar* src = img.constScanLine(y);
      auto* dst = static_cast<uint8_t*>(bitmap->ScanLine(y));
      for (int32_t i = 0; i < bitmap->Width(); ++i) {
        dst[4 * i + 0] = src[4 * i + 0];
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = src[4 * i + 2];
        dst[4 * i + 3] = alpha[static_cast<size_t>(i)];
      }
    }
    return;
  }
  // Transparency is switched off on the PNG itself and stays off after the call, so the caller's
  // object is changed here.
  png->SetTransparent(false);
  bitmap->Canvas()->Draw(0, 0, png);
}

}  // namespace vt
