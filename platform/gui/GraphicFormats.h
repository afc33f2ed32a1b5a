// GraphicFormats: the image classes besides the bitmap, each a graphic class with a virtual
// constructor: JPEG through libjpeg (errors raise EInvalidGraphic, never end the process), PNG,
// GIF and icons through Qt's readers, and the metafile class (placeable WMF and EMF, played by
// Metafile.h). Reading malformed data raises EInvalidGraphic and leaves the image as it was. GIF,
// icon and metafile images save the bytes they were read from.
#pragma once

#include "platform/gui/Graphics.h"

namespace vt {

// A graphic held as a 32-bit QImage (ARGB32, not premultiplied) plus the bytes it was read from.
class TImageGraphic : public TGraphic {
  VT_CLASS(TImageGraphic, TGraphic)
 public:
  int32_t Width() const override { return FImage.width(); }
  int32_t Height() const override { return FImage.height(); }
  void SetSize(int32_t w, int32_t h) override;
  void Assign(TPersistent* source) override;
  void Draw(TCanvas* canvas, const TRect& r) override;
  QImage ToImage() const override { return FImage; }
  const QImage& Image() const { return FImage; }
  void SetImage(const QImage& image);
  void SaveToStream(TStream* stream) override;

 protected:
  // Decodes with Qt's reader of `format`; raises `error` when it fails.
  void LoadWithQt(const RawByteString& data, const char* format, const String& error);
  QImage FImage;
  RawByteString FSourceData;  // the bytes last read, written back by SaveToStream
};

class TJPEGImage : public TImageGraphic {
  VT_CLASS(TJPEGImage, TImageGraphic)
 public:
  // Quality 1..100 used when saving (default 90).
  int32_t CompressionQuality() const { return FQuality; }
  void SetCompressionQuality(int32_t q) { FQuality = std::clamp(q, 1, 100); }
  bool Grayscale() const { return FGrayscale; }
  void LoadFromStream(TStream* stream) override;
  // Encodes the image as a baseline JPEG.
  void SaveToStream(TStream* stream) override;

 private:
  int32_t FQuality = 90;
  bool FGrayscale = false;
};

// PNG colour types of the IHDR chunk.
enum : uint8_t { COLOR_GRAYSCALE = 0, COLOR_RGB = 2, COLOR_PALETTE = 3, COLOR_GRAYSCALEALPHA = 4, COLOR_RGBALPHA = 6 };

class TPngImage : public TImageGraphic {
  VT_CLASS(TPngImage, TImageGraphic)
 public:
  // The colour type of the file read (COLOR_RGB for an image made in memory without alpha).
  uint8_t ColorType() const { return FColorType; }
  void LoadFromStream(TStream* stream) override;
  void SaveToStream(TStream* stream) override;
  // Makes the alpha channel present: the colour type becomes COLOR_RGBALPHA.
  void CreateAlpha();
  // Alpha of row y, one byte per pixel (COLOR_RGBALPHA images only).
  void AlphaRow(int32_t y, uint8_t* out) const;
  void SetTransparent(bool v) override;

 private:
  uint8_t FColorType = COLOR_RGB;
};

class TGIFImage : public TImageGraphic {
  VT_CLASS(TGIFImage, TImageGraphic)
 public:
  void LoadFromStream(TStream* stream) override;
};

class TIcon : public TImageGraphic {
  VT_CLASS(TIcon, TImageGraphic)
 public:
  void LoadFromStream(TStream* stream) override;
};

// A placeable Windows metafile or an enhanced metafile, kept as its bytes and played whenever it
// is drawn. Its size is that of its header (a WMF's box at its units per inch, an EMF's frame in
// hundredths of millimetres, both shown at 96 ppi), scaled down to fit kMaxShownArea and
// kMaxShownSide (Metafile.h) when larger. Anything else, or a file whose records do not hold
// together, raises "Metafile is not valid".
class TMetafile : public TImageGraphic {
  VT_CLASS(TMetafile, TImageGraphic)
 public:
  int32_t Width() const override { return FWidth; }
  int32_t Height() const override { return FHeight; }
  void SetSize(int32_t w, int32_t h) override { FWidth = w; FHeight = h; }
  // Whether the file read is an enhanced metafile.
  bool Enhanced() const { return FEnhanced; }
  void LoadFromStream(TStream* stream) override;
  // Plays the records into r, stretched from the picture's frame.
  void Draw(TCanvas* canvas, const TRect& r) override;
  // The picture played at its own size on transparent pixels (a size set beyond the largest shown
  // is fitted to it).
  QImage ToImage() const override;

 private:
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  bool FEnhanced = false;
};

// Registers TBitmap and the classes above with the graphic class registry (start-up step).
void RegisterStandardGraphicClasses();

}  // namespace vt
