// The graphic class of a piece of data or a file name, loading from byte strings, the PNG to
// 32-bit copy, and malformed JPEG / PNG / BMP data raising instead of ending the process.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>
#include <memory>

#include "Libraries/UBitmapScanline.h"
#include "Libraries/UGraphicFormatsUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

RawByteString Bytes(std::initializer_list<int> b) {
  RawByteString s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A PNG written by Qt: ARGB32 gives colour type 6, Indexed8 a palette (type 3), RGB32 type 2.
RawByteString PngOf(const QImage& img) {
  QByteArray data;
  QBuffer buf(&data);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return RawByteString(data.constData(), static_cast<size_t>(data.size()));
}

QImage Sample(QImage::Format f) {
  QImage img(3, 2, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgba(255, 0, 0, 255));
  img.setPixel(1, 0, qRgba(0, 255, 0, 128));
  img.setPixel(2, 0, qRgba(0, 0, 255, 0));
  img.setPixel(0, 1, qRgba(10, 20, 30, 255));
  img.setPixel(1, 1, qRgba(40, 50, 60, 64));
  img.setPixel(2, 1, qRgba(70, 80, 90, 255));
  return img.convertToFormat(f);
}

template <class T>
std::unique_ptr<T> Load(const RawByteString& data, const String& name) {
  std::unique_ptr<TGraphic> g(LoadGraphicFromString(data, name));
  auto* t = dynamic_cast<T*>(g.get());
  if (t) g.release();
  return std::unique_ptr<T>(t);
}

}  // namespace

TEST(UGraphicFormatsUtils, ClassFromMagicBytes) {
  struct Case { const char* what; RawByteString data; TGraphicClass want; };
  const Case cases[] = {
      {"BM alone", "BM", TBitmap::StaticClass()},
      {"B alone", "B", nullptr},
      {"JFIF", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16}) + "JFIF", TJPEGImage::StaticClass()},
      {"Exif", Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0, 16}) + "Exif", TJPEGImage::StaticClass()},
      {"JPEG start without marker", Bytes({0xFF, 0xD8, 0xFF, 0xDB, 0, 16}) + "ABCD", nullptr},
      {"JPEG start too short", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16}) + "JFI", nullptr},
      {"PNG", Bytes({0x89}) + "PNG", TPngImage::StaticClass()},
      {"GIF", "GIF89a", TGIFImage::StaticClass()},
      {"placeable metafile", Bytes({0xD7, 0xCD, 0xC6, 0x9A}), TMetafile::StaticClass()},
      {"icon", Bytes({0, 0, 1, 0}), TIcon::StaticClass()},
      {"cursor is not an icon", Bytes({0, 0, 2, 0}), nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(GraphicClassFromData(c.data), c.want) << c.what;
}

TEST(UGraphicFormatsUtils, ClassFromExtension) {
  struct Case { const char16_t* name; TGraphicClass want; };
  const Case cases[] = {
      {u"a.jpg", TJPEGImage::StaticClass()}, {u"a.JPEG", TJPEGImage::StaticClass()}, {u"x/y.Png", TPngImage::StaticClass()},
      {u"b.bmp", TBitmap::StaticClass()},    {u"c.gif", TGIFImage::StaticClass()},    {u"d.WMF", TMetafile::StaticClass()},
      {u"d.emf", TMetafile::StaticClass()},  {u"e.ico", TIcon::StaticClass()},       {u"f.tiff", nullptr},
      {u"noext", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(GraphicClassFromFileExt(c.name), c.want) << UTF8Encode(c.name);
}

TEST(UGraphicFormatsUtils, LoadGraphicFromString) {
  // The name wins: GIF data under a ".png" name goes to the PNG reader, which refuses it.
  EXPECT_THROW(LoadGraphicFromString("GIF89a\x01\x00\x01\x00", u"picture.PNG"), EInvalidGraphic);
  // Empty data makes an empty graphic of the named class.
  auto empty = Load<TBitmap>("", u"x.bmp");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
  // No name, or an unknown extension: the data decides; nothing fits: null.
  EXPECT_EQ(LoadGraphicFromString("hello", u""), nullptr);
  EXPECT_EQ(LoadGraphicFromString("", u"x.txt"), nullptr);
  auto png = Load<TPngImage>(PngOf(Sample(QImage::Format_ARGB32)), u"x.unknown");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->Width(), 3);
  EXPECT_EQ(png->ColorType(), COLOR_RGBALPHA);
  // A BMP through the registry's virtual constructor.
  TBitmap b(2, 2, pf24bit);
  TStringStream out;
  b.SaveToStream(&out);
  auto bmp = Load<TBitmap>(out.DataString(), u"");
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->PixelFormat(), pf24bit);
  EXPECT_EQ(FindGraphicClass(u"TJPEGImage"), TJPEGImage::StaticClass());
}

TEST(UGraphicFormatsUtils, MalformedDataRaisesWithoutExiting) {
  const RawByteString png = PngOf(Sample(QImage::Format_ARGB32));
  RawByteString badCrc = png;
  badCrc[30] = static_cast<char>(badCrc[30] ^ 0x55);  // inside IHDR: its CRC no longer matches
  struct Case { const char* what; RawByteString data; const char16_t* name; };
  const Case cases[] = {
      {"JPEG garbage after the markers", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16}) + "JFIF" + RawByteString(40, '\x13'), u""},
      {"JPEG cut in its header", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16}) + "JFIF", u""},
      {"PNG signature only", png.substr(0, 8), u".png"},
      {"PNG cut short", png.substr(0, png.size() / 2), u""},
      {"PNG header CRC", badCrc, u""},
      {"BMP header only", "BM" + RawByteString(20, '\0'), u""},
  };
  for (const auto& c : cases) EXPECT_THROW(delete LoadGraphicFromString(c.data, c.name), EInvalidGraphic) << c.what;
  // The graphic keeps its old image when reading fails.
  TBitmap b(3, 3, pf24bit);
  TStringStream bad("BM" + RawByteString(30, '\x7f'));
  EXPECT_THROW(b.LoadFromStream(&bad), EInvalidGraphic);
  EXPECT_EQ(b.Width(), 3);
}

// A 52-byte header holds the three colour masks; with alpha bit fields the fourth mask follows the
// header. A file that ends with the header has no room for it and is refused (it used to be read
// from past the end of the data), and one that carries it reads its alpha through it.
TEST(Bitmap, AlphaMaskAfterA52ByteHeader) {
  const auto le = [](std::initializer_list<uint32_t> words) {
    RawByteString s;
    for (uint32_t v : words)
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // File header (size, reserved, pixel offset), then the header: size 52, width, height, planes 1
  // and 32 bits per pixel, compression 6 (alpha bit fields), five unused words, the colour masks.
  const auto file = [&](uint32_t width, uint32_t height, uint32_t offBits, const RawByteString& rest) {
    return "BM" + le({66 + static_cast<uint32_t>(rest.size()), 0, offBits, 52, width, height, 1 | 32u << 16, 6, 0, 0, 0, 0,
                      0, 0x00FF0000, 0x0000FF00, 0x000000FF}) +
           rest;
  };
  const RawByteString cut = file(0, 0, 66, "");
  ASSERT_EQ(cut.size(), 66u);
  try {
    delete LoadGraphicFromString(cut, u"");
    FAIL() << "a header without its alpha mask was read";
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.Message, u"Bitmap image is not valid");
  }
  auto bmp = Load<TBitmap>(file(1, 1, 70, le({0xFF000000, 0x80112233})), u"");
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->PixelFormat(), pf32bit);
  EXPECT_EQ(TBMPPW32Bits(bmp.get()).GetPixel(0, 0), (TColorBytes{0x33, 0x22, 0x11, 0x80}));
}

// Every field of a BMP header that cannot describe a readable image is refused with the same text,
// and the bitmap keeps what it held. Each case is a good 2 x 2 24-bit file with one field changed.
TEST(Bitmap, RefusesEachImpossibleHeaderField) {
  const auto le = [](std::initializer_list<uint32_t> words) {
    RawByteString s;
    for (uint32_t v : words)
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  struct THeader {
    uint32_t HeaderSize = 40, Width = 2, Height = 2, PlanesAndBits = 1 | 24u << 16, Compression = 0, ColorsUsed = 0;
    uint32_t OffBits = 54;
    uint32_t PixelBytes = 16;
  };
  const auto file = [&](const THeader& h) {
    return "BM" + le({54 + h.PixelBytes, 0, h.OffBits, h.HeaderSize, h.Width, h.Height, h.PlanesAndBits, h.Compression,
                      h.PixelBytes, 0, 0, h.ColorsUsed, 0}) +
           RawByteString(h.PixelBytes, '\x40');
  };
  ASSERT_TRUE(Load<TBitmap>(file({}), u"")) << "the unchanged file is read";
  const auto with = [](auto change) {
    THeader h;
    change(h);
    return h;
  };
  const struct {
    const char* what;
    RawByteString data;
  } cases[] = {
      {"header of 20 bytes", file(with([](THeader& h) { h.HeaderSize = 20; }))},
      {"header longer than the file", file(with([](THeader& h) { h.HeaderSize = 4000; }))},
      {"two planes", file(with([](THeader& h) { h.PlanesAndBits = 2 | 24u << 16; }))},
      {"an old header with two planes", "BM" + le({40, 0, 26}) + RawByteString("\x0c\0\0\0\x02\0\x02\0\x02\0\x18\0", 12)},
      {"width past 65535", file(with([](THeader& h) { h.Width = 70000; }))},
      {"7 bits per pixel", file(with([](THeader& h) { h.PlanesAndBits = 1 | 7u << 16; }))},
      {"bit fields on 24 bits", file(with([](THeader& h) { h.Compression = 3; }))},
      {"bit fields without room for the masks",
       file(with([](THeader& h) { h.Compression = 3; h.PlanesAndBits = 1 | 32u << 16; h.PixelBytes = 4; }))},
      {"run-length compression", file(with([](THeader& h) { h.Compression = 1; }))},
      {"more colours than 8 bits hold", file(with([](THeader& h) { h.PlanesAndBits = 1 | 8u << 16; h.ColorsUsed = 300; }))},
      {"palette past the end", file(with([](THeader& h) { h.PlanesAndBits = 1 | 8u << 16; h.ColorsUsed = 200; }))},
      {"pixels past the end", file(with([](THeader& h) { h.Height = 20; }))},
  };
  for (const auto& c : cases) {
    TBitmap b(3, 3, pf24bit);
    TStringStream stream(c.data);
    try {
      b.LoadFromStream(&stream);
      ADD_FAILURE() << c.what << ": read";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message, u"Bitmap image is not valid") << c.what;
    }
    EXPECT_EQ(b.Width(), 3) << c.what;
    EXPECT_EQ(b.PixelFormat(), pf24bit) << c.what;
  }
}

// The smallest GIF: one pixel, transparent by its graphic-control extension (written by hand from
// the GIF89a layout: header, screen descriptor with a 2-colour table, extension, image, trailer).
TEST(UGraphicFormatsUtils, GifThroughQt) {
  const RawByteString gif = Bytes({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                   0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00,
                                   0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                   0x44, 0x01, 0x00, 0x3B});
  auto g = Load<TGIFImage>(gif, u"");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Width(), 1);
  EXPECT_TRUE(g->Transparent());
  EXPECT_EQ(qAlpha(g->Image().pixel(0, 0)), 0);
  TStringStream out;
  g->SaveToStream(&out);  // a GIF saves the bytes it was read from
  EXPECT_EQ(out.DataString(), gif);
  EXPECT_THROW(delete LoadGraphicFromString(gif.substr(0, 20), u""), EInvalidGraphic);
}

TEST(UGraphicFormatsUtils, JpegRoundTrip) {
  TJPEGImage j;
  QImage img(16, 8, QImage::Format_ARGB32);
  img.fill(qRgb(200, 40, 90));
  j.SetImage(img);
  j.SetCompressionQuality(95);
  TStringStream s;
  j.SaveToStream(&s);
  auto back = Load<TJPEGImage>(s.DataString(), u"");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width(), 16);
  const QRgb p = back->Image().pixel(5, 5);
  EXPECT_NEAR(qRed(p), 200, 4);
  EXPECT_NEAR(qGreen(p), 40, 4);
  EXPECT_NEAR(qBlue(p), 90, 4);
}

// The JPEG with its frame header's height and width set to `size` (the marker `sof` 0xC0 for
// baseline, 0xC2 for progressive).
RawByteString WithClaimedSize(RawByteString jpeg, char sof, int size) {
  const size_t at = jpeg.find(RawByteString("\xFF") + sof);
  if (at == RawByteString::npos) return {};
  for (size_t i : {at + 5, at + 7}) {  // height, then width, big-endian
    jpeg[i] = static_cast<char>(size >> 8);
    jpeg[i + 1] = static_cast<char>(size & 255);
  }
  return jpeg;
}

// A JPEG whose data ends before its image does is refused as soon as the data runs out, and
// whole-image buffers are only as large as the data justifies: a few hundred bytes whose header
// claims 30000 x 30000 pixels must not cost gigabytes and seconds.
TEST(UGraphicFormatsUtils, JpegSizeClaimsBeyondTheirDataAreRefused) {
  QImage img(64, 64, QImage::Format_RGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) img.setPixel(x, y, qRgb(x * 4, y * 4, (x * y) & 255));
  TJPEGImage j;
  j.SetImage(img);
  TStringStream s;
  j.SaveToStream(&s);
  const RawByteString jpeg = s.DataString();
  QByteArray progressive;
  {
    QBuffer buffer(&progressive);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    ASSERT_TRUE(writer.write(img));
  }
  const RawByteString prog(progressive.constData(), static_cast<size_t>(progressive.size()));
  struct Case { const char* what; RawByteString data; const char16_t* message; };
  const Case cases[] = {
      {"cut in its data", jpeg.substr(0, jpeg.size() / 2), u"JPEG error #Premature end of JPEG file"},
      {"cut, claiming 30000 x 30000", WithClaimedSize(jpeg.substr(0, jpeg.size() - 40), '\xC0', 30000),
       u"JPEG error #Premature end of JPEG file"},
      {"whole, claiming 30000 x 30000", WithClaimedSize(jpeg, '\xC0', 30000),
       u"JPEG error #Corrupt JPEG data: premature end of data segment"},
      {"progressive, claiming 30000 x 30000", WithClaimedSize(prog, '\xC2', 30000), u"JPEG error #Image too large for its data"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.data.empty()) << c.what;
    test::ResetPeakRSS();
    const int64_t before = test::PeakRSS();
    try {
      delete LoadGraphicFromString(c.data, u"");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
    if (!test::UnderAddressSanitizer()) {
      EXPECT_LT(test::PeakRSS() - before, 96 << 20) << c.what;
    }
  }
  for (const RawByteString& whole : {jpeg, prog}) {
    auto back = Load<TJPEGImage>(whole, u"");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Width(), 64);
  }
}

TEST(UGraphicFormatsUtils, PngToBitmap32) {
  // Truecolour with alpha into a 32-bit bitmap: colours and alpha copied as they are.
  auto png = Load<TPngImage>(PngOf(Sample(QImage::Format_ARGB32)), u"");
  ASSERT_TRUE(png);
  TBitmap b(3, 2, pf32bit);
  PngToBitmap32(png.get(), &b);
  TBMPPW32Bits w(&b);
  EXPECT_EQ(w.GetPixel(1, 0), (TColorBytes{0, 255, 0, 128}));
  EXPECT_EQ(w.GetPixel(2, 0), (TColorBytes{255, 0, 0, 0}));
  EXPECT_EQ(w.GetPixel(1, 1), (TColorBytes{60, 50, 40, 64}));
  // A palette PNG is drawn opaque.
  auto pal = Load<TPngImage>(PngOf(Sample(QImage::Format_ARGB32).convertToFormat(QImage::Format_Indexed8)), u"");
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->ColorType(), COLOR_PALETTE);
  TBitmap o(3, 2, pf32bit);
  PngToBitmap32(pal.get(), &o);
  TBMPPW32Bits v(&o);
  EXPECT_EQ(v.GetPixel(0, 1).a, 255);
  EXPECT_EQ(v.GetPixel(0, 0), (TColorBytes{0, 0, 255, 255}));
  // Sizes must match.
  TBitmap wrong(4, 2, pf32bit);
  try {
    PngToBitmap32(png.get(), &wrong);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"UGraphicFormatsUtils");
    EXPECT_EQ(e.Line, 617);
  }
}

TEST(Bitmap, PixelFormatsAndSaveLoad) {
  TBitmap b(5, 3, pf32bit);
  TBMPPW32Bits(&b).Fill(TColorBytes{1, 2, 3, 4});
  TStringStream s32;
  b.SaveToStream(&s32);
  TBitmap r;
  TStringStream in(s32.DataString());
  r.LoadFromStream(&in);
  EXPECT_EQ(r.PixelFormat(), pf32bit);
  EXPECT_EQ(TBMPPW32Bits(&r).GetPixel(4, 2), (TColorBytes{1, 2, 3, 4}));  // alpha survives
  b.SetPixelFormat(pf24bit);
  EXPECT_EQ(TBMPPW24Bits(&b).GetPixel(0, 0), (TColorBytes{1, 2, 3, 255}));
  b.SetSize(7, 2);  // keeps the overlap, new pixels are zero
  EXPECT_EQ(TBMPPW24Bits(&b).GetPixel(4, 1), (TColorBytes{1, 2, 3, 255}));
  EXPECT_EQ(TBMPPW24Bits(&b).GetPixel(6, 0), (TColorBytes{0, 0, 0, 255}));
  // An assigned copy is independent: writing one leaves the other alone.
  TBitmap c;
  c.Assign(&b);
  static_cast<uint8_t*>(c.ScanLine(0))[0] = 99;
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(0))[0], 1);
  // Drawing on the canvas then reading rows sees the drawing (painting ends before access).
  TBitmap d(4, 4, pf32bit);
  d.Canvas()->Brush()->SetColor(clRed);
  d.Canvas()->FillRect(Rect(0, 0, 4, 4));
  EXPECT_EQ(TBMPPW32Bits(&d).GetPixel(3, 3), (TColorBytes{0, 0, 255, 255}));
  EXPECT_EQ(d.TransparentColor(), clRed);  // automatic: the bottom-left pixel
}

namespace {

// A graphic class without a virtual constructor: a picture cannot keep a copy of it.
class TUnbuildableGraphic : public TGraphic {
  VT_CLASS(TUnbuildableGraphic, TGraphic)
 public:
  int32_t Width() const override { return 1; }
  int32_t Height() const override { return 1; }
  void SetSize(int32_t, int32_t) override {}
  void LoadFromStream(TStream*) override {}
  void SaveToStream(TStream*) override {}
  void Draw(TCanvas*, const TRect&) override {}
  QImage ToImage() const override { return QImage(1, 1, QImage::Format_ARGB32); }
};
VT_IMPLEMENT_CLASS(TUnbuildableGraphic, TGraphic)

}  // namespace

// A bitmap's rows are 0 to Height - 1; a picture refuses a graphic whose class it cannot build and
// keeps the one it holds.
TEST(Bitmap, ScanLinesOutsideTheRowsAndUnbuildableGraphicsAreRefused) {
  TBitmap bitmap(4, 3, pf32bit);
  for (const int y : {-1, 3}) {
    try {
      bitmap.ScanLine(y);
      ADD_FAILURE() << y << ": no error";
    } catch (const EInvalidGraphicOperation& e) {
      EXPECT_EQ(e.Message, u"Scan line index out of range") << y;
    }
  }
  TPicture picture;
  picture.SetGraphic(&bitmap);
  TUnbuildableGraphic odd;
  try {
    picture.SetGraphic(&odd);
    ADD_FAILURE() << "no error";
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.Message, u"Unknown picture format");
  }
  ASSERT_NE(picture.Graphic(), nullptr);
  EXPECT_EQ(picture.Graphic()->Width(), 4);
}

// A valid bitmap whose pixels do not fit the memory left is refused with the out-of-memory error:
// 4 bits a pixel in the file are a byte each in memory, 16 MiB where only 10 are left to read its
// 8 MiB and make the image.
TEST(Bitmap, PixelsBeyondTheMemoryLeftAreOutOfMemory) {
  if (test::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  const auto le = [](std::initializer_list<uint32_t> words) {
    RawByteString s;
    for (uint32_t v : words)
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  constexpr uint32_t kWidth = 8192, kHeight = 2048, kPixelBytes = kWidth / 2 * kHeight, kOffBits = 54 + 16 * 4;
  TStringStream file("BM" + le({kOffBits + kPixelBytes, 0, kOffBits, 40, kWidth, kHeight, 1 | 4u << 16, 0, kPixelBytes, 0,
                                0, 16, 0}) +
                     RawByteString(16 * 4, '\x20') + RawByteString(kPixelBytes, '\x12'));
  TBitmap bitmap;
  EXPECT_EQ(test::RunWithAddressSpaceLimit(14 << 20,
                                           [&] {
                                             test::TakeTheMemoryLeftBut(10 << 20);
                                             bitmap.LoadFromStream(&file);
                                           }),
            "raised: Out of memory");
  file.SetPosition(0);
  bitmap.LoadFromStream(&file);
  EXPECT_EQ(bitmap.Width(), static_cast<int>(kWidth)) << "with room enough it is read";
}

// What cannot be saved is refused with the class's error: a GIF made in memory (it is saved only
// as the data it was read from), a JPEG wider than the format holds, and a PNG whose copy for the
// encoder does not fit the memory left.
TEST(UGraphicFormatsUtils, ImagesThatCannotBeSavedAreRefused) {
  TStringStream out;
  TGIFImage gif;
  gif.SetSize(2, 2);
  try {
    gif.SaveToStream(&out);
    ADD_FAILURE() << "saved";
  } catch (const EInvalidGraphicOperation& e) {
    EXPECT_EQ(e.Message, u"TGIFImage: cannot save an image made in memory");
  }
  TJPEGImage jpeg;
  jpeg.SetSize(70000, 1);
  try {
    jpeg.SaveToStream(&out);
    ADD_FAILURE() << "saved";
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.Message.find(u"JPEG error #"), 0u) << ToUTF8(e.Message);
    EXPECT_NE(e.Message.find(u"65500"), String::npos) << ToUTF8(e.Message);
  }
  EXPECT_EQ(out.Size(), 0);
  if (test::UnderAddressSanitizer()) return;  // address-space limits do not apply under AddressSanitizer
  TPngImage png;
  png.SetSize(4096, 4096);
  EXPECT_EQ(test::RunWithAddressSpaceLimit(32 << 20,
                                           [&] {
                                             test::TakeTheMemoryLeftBut(2 << 20);
                                             png.SaveToStream(&out);
                                           }),
            "raised: Cannot encode the PNG image");
}
