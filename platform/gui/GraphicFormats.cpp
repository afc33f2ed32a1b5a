// JPEG goes through libjpeg directly: its default error handler ends the process, so ours jumps
// back (setjmp/longjmp: no C++ exception crosses libjpeg's C frames) and raises after clean-up.
#include "platform/gui/GraphicFormats.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>

#include "platform/gui/Metafile.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TImageGraphic, TGraphic)
VT_IMPLEMENT_CLASS_CREATE(TJPEGImage, TImageGraphic)
VT_IMPLEMENT_CLASS_CREATE(TPngImage, TImageGraphic)
VT_IMPLEMENT_CLASS_CREATE(TGIFImage, TImageGraphic)
VT_IMPLEMENT_CLASS_CREATE(TIcon, TImageGraphic)
VT_IMPLEMENT_CLASS_CREATE(TMetafile, TImageGraphic)

void TImageGraphic::SetSize(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) {
    FImage = QImage();
    return;
  }
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(0);
  FImage = img;
  FSourceData.clear();
}

void TImageGraphic::SetImage(const QImage& image) {
  FImage = image.convertToFormat(QImage::Format_ARGB32);
  FSourceData.clear();
}

void TImageGraphic::Assign(TPersistent* source) {
  if (auto* g = dynamic_cast<TGraphic*>(source)) {
    SetImage(g->ToImage());
    SetTransparent(g->Transparent());
    return;
  }
  TGraphic::Assign(source);
}

void TImageGraphic::Draw(TCanvas* canvas, const TRect& r) {
  QPainter* p = canvas->Painter();
  if (!p || FImage.isNull()) return;
  p->save();
  p->setCompositionMode(Transparent() ? QPainter::CompositionMode_SourceOver : QPainter::CompositionMode_Source);
  p->drawImage(ToQRect(r), Transparent() ? FImage : FImage.convertToFormat(QImage::Format_RGB32));
  p->restore();
}

void TImageGraphic::SaveToStream(TStream* stream) {
  if (FSourceData.empty() && !FImage.isNull())
    throw EInvalidGraphicOperation(ClassName() + u": cannot save an image made in memory");
  stream->WriteRaw(FSourceData);
}

void TImageGraphic::LoadWithQt(const RawByteString& data, const char* format, const String& error) {
  QByteArray bytes(data.data(), static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(false);
  QImage img;
  if (!reader.read(&img) || img.isNull()) throw EInvalidGraphic(error);
  FImage = img.convertToFormat(QImage::Format_ARGB32);
  FSourceData = data;
}

// ---- JPEG

namespace {

struct TJpegError {
  jpeg_error_mgr Mgr;
  std::jmp_buf Jump;
  char Text[JMSG_LENGTH_MAX];
  bool DataEnded = false;  // the library warned that the data ran out before the image did
  bool HitMarker = false;  // ... or that a marker cut the entropy data
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegError*>(cinfo->err);
  // Beyond the memory cap set below, the library asks for a backing store, which it has none of.
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE)
    std::snprintf(e->Text, sizeof e->Text, "%s", "Image too large for its data");
  else
    (*cinfo->err->format_message)(cinfo, e->Text);
  std::longjmp(e->Jump, 1);
}

// Warnings are not shown; those for data that ends before the image (the input used up, or the
// entropy data cut by a marker) are remembered, since the library would go on making up rows
// for whatever size the header claims.
void JpegSilence(j_common_ptr cinfo, int level) {
  const int code = cinfo->err->msg_code;
  if (level >= 0 || (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER)) return;
  auto* e = reinterpret_cast<TJpegError*>(cinfo->err);
  if (!e->DataEnded && !e->HitMarker) (*cinfo->err->format_message)(cinfo, e->Text);
  (code == JWRN_JPEG_EOF ? e->DataEnded : e->HitMarker) = true;
}

[[noreturn]] void RaiseJpeg(const char* text) { throw EInvalidGraphic(u"JPEG error #" + U(text)); }

}  // namespace

void TJPEGImage::LoadFromStream(TStream* stream) {
  const RawByteString data = stream->ReadRaw(-1);
  if (data.empty()) {
    FImage = QImage();
    FSourceData.clear();
    return;
  }
  jpeg_decompress_struct cinfo{};
  TJpegError err{};
  cinfo.err = jpeg_std_error(&err.Mgr);
  err.Mgr.error_exit = JpegErrorExit;
  err.Mgr.emit_message = JpegSilence;
  // Every object with a destructor lives from before the jump point, so a longjmp skips none.
  QImage img;
  std::vector<unsigned char> row;
  bool gray = false;
  if (setjmp(err.Jump)) {
    jpeg_destroy_decompress(&cinfo);
    RaiseJpeg(err.Text);
  }
  jpeg_create_decompress(&cinfo);
  // Whole-image buffers (progressive files) only as large as the data can justify: a header's
  // size claim on a few hundred bytes must not zero gigabytes.
  cinfo.mem->max_memory_to_use =
      static_cast<long>(std::clamp<uint64_t>(static_cast<uint64_t>(data.size()) * 4096, 64u << 20, 2048u << 20));
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width > 65535 || cinfo.output_height > 65535) {
    std::snprintf(err.Text, sizeof err.Text, "%s", "Image too large");
    std::longjmp(err.Jump, 1);
  }
  img = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), QImage::Format_ARGB32);
  if (img.isNull()) {
    std::snprintf(err.Text, sizeof err.Text, "%s", "Out of memory");
    std::longjmp(err.Jump, 1);
  }
  row.resize(static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    // A cut file is refused: its header alone must not make memory and time for a whole image.
    if (err.DataEnded || (err.HitMarker && cinfo.unread_marker == JPEG_EOI)) std::longjmp(err.Jump, 1);
    uchar* dst = img.scanLine(y);
    for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
      const unsigned char* s = row.data() + x * static_cast<JDIMENSION>(cinfo.output_components);
      if (cmyk) {
        // Adobe CMYK is stored inverted: each channel times black.
        const unsigned k = s[3];
        dst[4 * x + 0] = static_cast<uchar>(s[2] * k / 255);
        dst[4 * x + 1] = static_cast<uchar>(s[1] * k / 255);
        dst[4 * x + 2] = static_cast<uchar>(s[0] * k / 255);
      } else {
        dst[4 * x + 0] = s[0];
        dst[4 * x + 1] = s[1];
        dst[4 * x + 2] = s[2];
      }
      dst[4 * x + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  FImage = img;
  FGrayscale = gray;
  FSourceData = data;
}

void TJPEGImage::SaveToStream(TStream* stream) {
  if (FImage.isNull()) return;
  const QImage src = FImage.convertToFormat(QImage::Format_BGR888);
  jpeg_compress_struct cinfo{};
  TJpegError err{};
  cinfo.err = jpeg_std_error(&err.Mgr);
  err.Mgr.error_exit = JpegErrorExit;
  err.Mgr.emit_message = JpegSilence;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(err.Jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    RaiseJpeg(err.Text);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(src.width());
  cinfo.image_height = static_cast<JDIMENSION>(src.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, FQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(src.constScanLine(static_cast<int>(cinfo.next_scanline)))};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  const RawByteString bytes(reinterpret_cast<const char*>(out), outSize);
  std::free(out);
  stream->WriteRaw(bytes);
}

// ---- PNG

void TPngImage::LoadFromStream(TStream* stream) {
  const RawByteString data = stream->ReadRaw(-1);
  if (data.empty()) {
    FImage = QImage();
    FSourceData.clear();
    return;
  }
  static const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};
  if (data.size() < 33 || data.compare(0, 8, kSignature, 8) != 0 || data.compare(12, 4, "IHDR") != 0)
    throw EInvalidGraphic(u"The file is not a valid \"Portable Network Graphics\" image: invalid header");
  const auto colorType = static_cast<uint8_t>(data[25]);
  LoadWithQt(data, "PNG", u"The \"Portable Network Graphics\" image is not valid: corrupt or truncated data");
  FColorType = colorType;
}

void TPngImage::SaveToStream(TStream* stream) {
  if (FImage.isNull()) return;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  const QImage img = FColorType == COLOR_RGBALPHA || FColorType == COLOR_GRAYSCALEALPHA
                         ? FImage
                         : FImage.convertToFormat(QImage::Format_RGB32);
  if (!img.save(&buffer, "PNG")) throw EInvalidGraphicOperation(u"Cannot encode the PNG image");
  stream->WriteRaw(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

void TPngImage::CreateAlpha() {
  if (FColorType == COLOR_RGBALPHA) return;
  if (FColorType != COLOR_GRAYSCALEALPHA && !FImage.isNull()) {
    // Without an alpha channel every pixel is opaque (a palette's transparency is given up).
    for (int y = 0; y < FImage.height(); ++y) {
      uchar* row = FImage.scanLine(y);
      for (int x = 0; x < FImage.width(); ++x) row[4 * x + 3] = 255;
    }
  }
  FColorType = COLOR_RGBALPHA;
}

void TPngImage::AlphaRow(int32_t y, uint8_t* out) const {
  const uchar* row = FImage.constScanLine(y);
  for (int x = 0; x < FImage.width(); ++x) out[x] = row[4 * x + 3];
}

void TPngImage::SetTransparent(bool v) { TGraphic::SetTransparent(v); }

// ---- GIF, icon, metafile

void TGIFImage::LoadFromStream(TStream* stream) {
  const RawByteString data = stream->ReadRaw(-1);
  if (data.empty()) {
    FImage = QImage();
    FSourceData.clear();
    return;
  }
  LoadWithQt(data, "GIF", u"The GIF image is not valid");
  SetTransparent(FImage.hasAlphaChannel());
}

void TIcon::LoadFromStream(TStream* stream) {
  const RawByteString data = stream->ReadRaw(-1);
  if (data.empty()) {
    FImage = QImage();
    FSourceData.clear();
    return;
  }
  LoadWithQt(data, "ICO", u"Icon image is not valid");
  SetTransparent(true);
}

void TMetafile::LoadFromStream(TStream* stream) {
  const RawByteString data = stream->ReadRaw(-1);
  if (data.empty()) {
    FWidth = FHeight = 0;
    FEnhanced = false;
    FSourceData.clear();
    return;
  }
  const TMetafileInfo info = ReadMetafileInfo(data);
  FWidth = info.Width;
  FHeight = info.Height;
  FEnhanced = info.Kind == mkEMF;
  FSourceData = data;
}

void TMetafile::Draw(TCanvas* canvas, const TRect& r) {
  QPainter* p = canvas->Painter();
  if (!p || FSourceData.empty()) return;
  PlayMetafile(*p, FSourceData, ToQRect(r));
}

QImage TMetafile::ToImage() const {
  if (FSourceData.empty() || FWidth <= 0 || FHeight <= 0) return QImage();
  // A size set larger than a picture is shown at is played scaled down to fit.
  int32_t w = FWidth, h = FHeight;
  FitShownSize(w, h);
  QImage img(w, h, QImage::Format_ARGB32);
  if (img.isNull()) throw EOutOfMemory(u"Out of memory");
  img.fill(0);
  QPainter p(&img);
  PlayMetafile(p, FSourceData, img.rect());
  return img;
}

void RegisterStandardGraphicClasses() {
  RegisterGraphicClass(TBitmap::StaticClass());
  RegisterGraphicClass(TJPEGImage::StaticClass());
  RegisterGraphicClass(TPngImage::StaticClass());
  RegisterGraphicClass(TGIFImage::StaticClass());
  RegisterGraphicClass(TMetafile::StaticClass());
  RegisterGraphicClass(TIcon::StaticClass());
}

}  // namespace vt
