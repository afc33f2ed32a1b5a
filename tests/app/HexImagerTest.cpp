// The hex imager: the pixels of the drawing rule on the concrete cases (the python cross-check
// xcheck.hexview covers random bytes, sizes and settings), the window's controls, when it draws
// again and when not, and the zoomed, centred painting.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "AppTestSupport.h"
#include "app/FHexImager.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::TCountingStream;

// The picture's pixels as 0xRRGGBB, row by row.
std::vector<std::vector<uint32_t>> Pixels(TBitmap* b) {
  std::vector<std::vector<uint32_t>> rows;
  for (int32_t y = 0; y < b->Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(b->ScanLine(y));
    std::vector<uint32_t> row;
    for (int32_t x = 0; x < b->Width(); ++x) row.push_back(p[3 * x + 2] << 16 | p[3 * x + 1] << 8 | p[3 * x]);
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::vector<uint32_t>> Render(const std::string& data, THexImagerRequest r) {
  TCountingStream s(data);
  TBitmap b;
  RenderHexImage(&s, r, &b);
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_TRUE(s.NoReadPastEnd);
  return Pixels(&b);
}

THexImagerRequest Request(int32_t rowWidth, int32_t w, int32_t rows, int32_t format, int32_t skip = 0, int64_t position = 0) {
  THexImagerRequest r;
  r.Position = position;
  r.RowWidth = rowWidth;
  r.Width = w;
  r.Rows = rows;
  r.FormatIndex = format;
  r.Skip = skip;
  return r;
}

constexpr uint32_t W = 0xFFFFFF;

TEST(HexImagerRender, TheDrawingRule) {
  using Rows = std::vector<std::vector<uint32_t>>;
  // 4 x 2 grey: black, dark grey, mid grey, white over white, mid grey, dark grey, black.
  EXPECT_EQ(Render(test::Hex("00 40 80 FF FF 80 40 00"), Request(4, 4, 2, hifGrayscale)),
            (Rows{{0x000000, 0x404040, 0x808080, W}, {W, 0x808080, 0x404040, 0x000000}}));
  // Blue, green, red: 0, 0, 255 is red; the fourth byte of RGBA is ignored.
  EXPECT_EQ(Render(test::Hex("00 00 FF"), Request(1, 1, 1, hifRGB)), (Rows{{0xFF0000}}));
  EXPECT_EQ(Render(test::Hex("01 02 03 AA 04 05 06 BB"), Request(2, 2, 1, hifRGBA)), (Rows{{0x030201, 0x060504}}));
  // Skip 1 draws the data rows 0, 2, 4.
  EXPECT_EQ(Render(test::Hex("00 01 02 03 04 05"), Request(1, 1, 3, hifGrayscale, 1)), (Rows{{0x000000}, {0x020202}, {0x040404}}));
  // A row wider than the box: only w pixels drawn, rows still advance by the full width.
  EXPECT_EQ(Render(test::Hex("10 11 12 13 20 21 22 23"), Request(4, 2, 2, hifGrayscale)),
            (Rows{{0x101010, 0x111111}, {0x202020, 0x212121}}));
  // The end of the stream: a short row shows what was read, the rest stays white, and the
  // drawing stops after it.
  EXPECT_EQ(Render(test::Hex("01 02 03 04 05"), Request(3, 3, 3, hifGrayscale)),
            (Rows{{0x010101, 0x020202, 0x030303}, {0x040404, 0x050505, W}, {W, W, W}}));
  EXPECT_EQ(Render(test::Hex("01 02 03 04"), Request(1, 1, 1, hifRGB)), (Rows{{0x030201}}));
  EXPECT_EQ(Render(test::Hex("01 02"), Request(1, 1, 1, hifRGB)), (Rows{{W}})) << "a part pixel stays white";
  // A skip never moves past the end; a position past the end draws nothing.
  EXPECT_EQ(Render(test::Hex("07 08"), Request(1, 1, 3, hifGrayscale, 5)), (Rows{{0x070707}, {W}, {W}}));
  EXPECT_EQ(Render(test::Hex("07 08"), Request(1, 1, 1, hifGrayscale, 0, 10)), (Rows{{W}}));
  EXPECT_EQ(Render(test::Hex("07 08 09"), Request(1, 1, 2, hifGrayscale, 0, 1)), (Rows{{0x080808}, {0x090909}}));
  // A box of no width or height: an empty picture.
  EXPECT_EQ(Render(test::Hex("07 08 09"), Request(3, 0, 2, hifGrayscale)), Rows{});
  EXPECT_EQ(Render(test::Hex("07 08 09"), Request(3, 3, 0, hifGrayscale)), Rows{});
}

TEST(HexImagerRender, ReadsOneRowAtATime) {
  TCountingStream s(std::string(1000, '\x11'));
  TBitmap b;
  RenderHexImage(&s, Request(10, 10, 7, hifRGB), &b);
  EXPECT_EQ(s.Reads, 7);
}

class HexImagerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    Imager = new THexImager(nullptr);
    Imager->Show();
  }
  void TearDown() override { delete Imager; }
  THexImager* Imager = nullptr;
};

TEST_F(HexImagerWindow, ControlsAndDefaults) {
  EXPECT_EQ(ToUTF8(Imager->Caption()), "HexImager");
  EXPECT_EQ(Imager->Width(), 668);
  EXPECT_EQ(Imager->Height(), 293);
  EXPECT_EQ(Imager->Panel1->Height(), 30);
  EXPECT_EQ(Imager->PaintBox->Color(), clBtnShadow);
  EXPECT_EQ(Imager->PaintBox->Height(), 293 - 30);
  struct Spin {
    TSpinEdit* edit;
    int32_t min, max, value;
  };
  for (const Spin& s : {Spin{Imager->SEWidth, 1, 9999, 32}, Spin{Imager->SEHeight, 1, 9999, 9999}, Spin{Imager->SESkip, 0, 9999, 0}}) {
    EXPECT_EQ(s.edit->MinValue(), s.min);
    EXPECT_EQ(s.edit->MaxValue(), s.max);
    EXPECT_EQ(s.edit->Value(), s.value);
  }
  EXPECT_EQ(Imager->CBZoom->Items()->CommaText(), u"x1,x2,x4,x8,x16");
  EXPECT_EQ(Imager->CBZoom->ItemIndex(), 0);
  EXPECT_EQ(Imager->CBFormat->Items()->Count(), 3);
  EXPECT_EQ(Imager->CBFormat->Items()->Strings(2), u"RGBA 4 bpp");
  EXPECT_EQ(Imager->CBFormat->ItemIndex(), 0);
  EXPECT_FALSE(Imager->Label2->MultiLang()) << "\"x\" is not translated";
}

TEST_F(HexImagerWindow, DrawsOncePerChange) {
  TCountingStream a(test::RandomBytes(100000, 1)), b(test::RandomBytes(100000, 2));
  Imager->SetStream(&a);
  Imager->RefreshBitmap();
  const int32_t first = Imager->DrawCount();
  ASSERT_NE(Imager->Bitmap(), nullptr);
  EXPECT_EQ(Imager->Bitmap()->Width(), 32);
  EXPECT_EQ(Imager->Bitmap()->Height(), Imager->PaintBox->Height()) << "the height is clamped to the box";
  Imager->RefreshBitmap();
  EXPECT_EQ(Imager->DrawCount(), first) << "an unchanged request draws nothing";
  Imager->SetStream(&b);
  Imager->RefreshBitmap();
  EXPECT_EQ(Imager->DrawCount(), first + 1) << "a new stream draws again";
  // A new row width wider than the box changes the stride, not the drawn width: drawn again.
  Imager->SEWidth->SetValue(5000);
  const int32_t afterWide = Imager->DrawCount();
  EXPECT_EQ(afterWide, first + 2);
  EXPECT_EQ(Imager->Bitmap()->Width(), Imager->PaintBox->Width());
  Imager->SEWidth->SetValue(6000);
  EXPECT_EQ(Imager->DrawCount(), afterWide + 1);
  // Zoom x2 halves the rows and is not redrawn when asked again.
  Imager->SEWidth->SetValue(16);
  Imager->CBZoom->SetItemIndex(1);
  ASSERT_TRUE(test::RunLoopUntil([&] { return Imager->Bitmap()->Height() == Imager->PaintBox->Height() / 2; }));
  const int32_t zoomed = Imager->DrawCount();
  Imager->RefreshBitmap();
  EXPECT_EQ(Imager->DrawCount(), zoomed);
  Imager->SetPosition(100);
  Imager->RefreshBitmap();
  EXPECT_EQ(Imager->DrawCount(), zoomed + 1);
  // Hiding frees the picture; the next request makes a new one.
  Imager->Hide();
  EXPECT_EQ(Imager->Bitmap(), nullptr);
  Imager->Show();
  Imager->RefreshBitmap();
  EXPECT_NE(Imager->Bitmap(), nullptr);
}

TEST_F(HexImagerWindow, ZoomPaintsBlocksCentred) {
  // 2 x 2 picture of four grey levels at x2, in a box far larger than 4 x 4.
  TCountingStream s(test::Hex("10 20 30 40"));
  Imager->SetStream(&s);
  Imager->SEHeight->SetValue(4);
  Imager->SEWidth->SetValue(2);
  Imager->CBZoom->SetItemIndex(1);
  ASSERT_TRUE(test::RunLoopUntil([&] { return Imager->Bitmap() && Imager->Bitmap()->Height() == 2; }));
  EXPECT_EQ(Imager->Bitmap()->Width(), 2);
  const TRect r = Imager->PictureRect();
  EXPECT_EQ(r.Left, (Imager->PaintBox->Width() - 4) / 2);
  EXPECT_EQ(r.Top, (Imager->PaintBox->Height() - 4) / 2);
  EXPECT_EQ(r.Width(), 4);
  const QImage shot = Imager->PaintBox->Widget()->grab().toImage();
  auto grey = [&](int x, int y) { return qRed(shot.pixel(r.Left + x, r.Top + y)); };
  const int expected[4][4] = {{0x10, 0x10, 0x20, 0x20}, {0x10, 0x10, 0x20, 0x20}, {0x30, 0x30, 0x40, 0x40}, {0x30, 0x30, 0x40, 0x40}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(grey(x, y), expected[y][x]) << x << "," << y;
  const QColor shadow = shot.pixelColor(0, 0);
  EXPECT_EQ(shadow.rgb(), ToQColor(clBtnShadow).rgb()) << "the box around the picture";
}

}  // namespace
}  // namespace vt
