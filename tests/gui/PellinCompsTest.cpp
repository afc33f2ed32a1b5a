// The "97" component set: the start-up installation, the popup list's forwarding, the action
// list's hint merge, the bit button's layout and glyph drawing, the label's sizes, pill and link,
// the hint window's text preparation and the auto-scrolling box.
#include <gtest/gtest.h>

#include <QTest>

#include "GuiTestSupport.h"
#include "Libraries/UColor.h"
#include "Libraries/UPellinComps.h"
#include "Misc/USystemUtils.h"

using namespace vt;
using namespace vt::test;

namespace {

// Every translated text shows as "[#text#]" while it lives.
struct TDebugMarkers {
  bool Active = MultiLangActive(), Markers = MultiLangDebugMarkers();
  TDebugMarkers() { OverrideMultiLangModes(true, true); }
  ~TDebugMarkers() { OverrideMultiLangModes(Active, Markers); }
};

TBitmap* SolidBitmap(int32_t w, int32_t h, TColor left, TColor right) {
  auto* b = new TBitmap(w, h, pf32bit);
  b->Canvas()->Brush()->SetColor(left);
  b->Canvas()->FillRect(Rect(0, 0, w / 2, h));
  b->Canvas()->Brush()->SetColor(right);
  b->Canvas()->FillRect(Rect(w / 2, 0, w, h));
  return b;
}

// The bounding box and count of the pixels of one colour.
struct TColorArea {
  TRect Box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  int Count = 0;
};
template <class Match>
TColorArea FindPixels(TBitmap& b, Match match, int32_t inset = 0) {
  TColorArea a;
  for (int32_t y = inset; y < b.Height() - inset; ++y)
    for (int32_t x = inset; x < b.Width() - inset; ++x)
      if (match(b.Canvas()->Pixel(x, y))) {
        ++a.Count;
        a.Box.Left = std::min(a.Box.Left, x);
        a.Box.Top = std::min(a.Box.Top, y);
        a.Box.Right = std::max(a.Box.Right, x + 1);
        a.Box.Bottom = std::max(a.Box.Bottom, y + 1);
      }
  if (a.Count == 0) a.Box = TRect{};  // nothing found: an empty box at the origin
  return a;
}
TColorArea FindColor(TBitmap& b, TColor c) {
  return FindPixels(b, [c](TColor p) { return p == c; });
}
// Text pixels: darker than mid-grey in every channel.
bool IsInk(TColor p) { return (p & 0xFF) < 128 && ((p >> 8) & 0xFF) < 128 && ((p >> 16) & 0xFF) < 128; }

class TMessageForm : public TForm {
 public:
  using TForm::TForm;
  std::vector<TMessage> Seen;
  void WndProc(TMessage& m) override {
    if (m.Msg == WM_MENUSELECT || m.Msg == WM_ENTERMENULOOP97 || m.Msg == WM_EXITMENULOOP97) Seen.push_back(m);
    TForm::WndProc(m);
  }
};

}  // namespace

TEST(PellinComps, StartUpInstallsHintClassPopupListAndDisabledColour) {
  // Other suites replace the popup list: run the start-up again.
  InitUPellinComps();
  EXPECT_EQ(Application->HintWindowClass(), &MakeHintWindow<THintWindow97>);
  EXPECT_NE(dynamic_cast<TPopupListEx*>(PopupList()), nullptr);
  EXPECT_EQ(DisabledTextColor, BlendColors(clBtnFace, clBtnText, 0.5f));
  EXPECT_NE(DisabledTextColor, clGrayText);
}

// The popup list forwards the menu notifications to the active form with the same parameters.
TEST(PellinComps, PopupListForwardsMenuLoopToTheActiveForm) {
  auto* form = new TMessageForm(Application);
  form->SetBounds(0, 0, 120, 80);
  form->Show();
  form->Activate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form->Widget()));
  ASSERT_EQ(Screen->ActiveForm(), form);
  SetPopupList(new TPopupListEx());
  TPopupMenu menu(nullptr);
  auto* item = new TMenuItem(&menu);
  item->SetCaption(u"One");
  menu.Items()->Add(item);
  TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) { return nullptr; };
  menu.Popup(10, 10);
  TPopupMenu::PopupHook() = nullptr;
  TMessage select;
  select.Msg = WM_MENUSELECT;
  select.WParam = 0x00801234;
  select.LParam = 77;
  PopupList()->WndProc(select);
  ASSERT_EQ(form->Seen.size(), 3u);
  EXPECT_EQ(form->Seen[0].Msg, 2301u);
  EXPECT_EQ(form->Seen[0].WParam, 1u);
  EXPECT_EQ(form->Seen[0].LParam, static_cast<int64_t>(menu.Handle()));
  EXPECT_EQ(form->Seen[1].Msg, 2302u);
  EXPECT_EQ(form->Seen[1].LParam, static_cast<int64_t>(menu.Handle()));
  EXPECT_EQ(form->Seen[2].Msg, static_cast<uint32_t>(WM_MENUSELECT));
  EXPECT_EQ(form->Seen[2].WParam, 0x00801234u);
  EXPECT_EQ(form->Seen[2].LParam, 77);
  delete form;
}

TEST(PellinComps, ActionListMergesCaptionIntoHint) {
  struct Case {
    const char* what;
    String caption, hint, expected;
  };
  const Case cases[] = {
      {"empty hint", u"Open", u"", u"Open"},
      {"different hint", u"Open", u"Opens a log", u"Open;Opens a log"},
      {"hint with ;", u"Open", u"Open;Opens a log", u"Open;Opens a log"},
      {"hint equal to caption", u"Open", u"Open", u"Open"},
  };
  TActionList97 list(nullptr);
  for (const auto& c : cases) {
    auto* a = new TAction(&list);
    a->SetActionList(&list);
    a->SetCaption(c.caption);
    a->SetHint(c.hint);
  }
  list.SetLoading(true);
  list.Loaded();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(list.Actions(static_cast<int32_t>(i))->Hint(), cases[i].expected) << cases[i].what;
}

// The layout formulas, with the glyph 16 at 96 ppi and 20 at 120 (spacing 4 and 5), on a
// 100 × 30 button with a 40 × 14 caption.
TEST(BitBtn97, GlyphAndCaptionPositions) {
  struct Case {
    TButtonLayout layout;
    TButtonGlyphAnchor anchor;
    int32_t g, spacing;
    TPoint glyph, text;
  };
  const Case cases[] = {
      {blGlyphLeft, bgaCaption, 16, 4, {20, 7}, {39, 8}},
      {blGlyphRight, bgaCaption, 16, 4, {64, 7}, {20, 8}},
      {blGlyphTop, bgaCaption, 16, 4, {42, -2}, {30, 17}},
      {blGlyphBottom, bgaCaption, 16, 4, {42, 15}, {30, -2}},
      {blGlyphLeft, bgaLeft, 16, 4, {8, 7}, {32, 8}},
      {blGlyphRight, bgaLeft, 16, 4, {8, 7}, {32, 8}},
      {blGlyphTop, bgaLeft, 16, 4, {8, -2}, {32, 17}},
      {blGlyphBottom, bgaLeft, 16, 4, {8, 15}, {32, -2}},
      {blGlyphLeft, bgaCaption, 20, 5, {17, 5}, {41, 8}},
      {blGlyphRight, bgaCaption, 20, 5, {62, 5}, {17, 8}},
      {blGlyphTop, bgaCaption, 20, 5, {40, -4}, {30, 20}},
      {blGlyphBottom, bgaCaption, 20, 5, {40, 14}, {30, -4}},
      {blGlyphLeft, bgaLeft, 20, 5, {10, 5}, {40, 8}},
      {blGlyphBottom, bgaLeft, 20, 5, {10, 14}, {40, -4}},
  };
  for (const auto& c : cases) {
    const TBitBtn97Positions p = BitBtn97Positions(c.layout, c.anchor, 100, 30, c.g, c.g, 40, 14, c.spacing);
    EXPECT_EQ(p.Glyph, c.glyph) << c.layout << " " << c.anchor << " " << c.g;
    EXPECT_EQ(p.Text, c.text) << c.layout << " " << c.anchor << " " << c.g;
  }
}

// The first glyph cell only, scaled for the PPI, one pixel below its computed row; a disabled
// button shows it on the grey ramp.
TEST(BitBtn97, DrawsFirstGlyphCellScaledAndGreyedWhenDisabled) {
  TBitBtn97 btn(nullptr);
  btn.SetBounds(0, 0, 60, 40);
  btn.SetShowCaption(false);
  std::unique_ptr<TBitmap> glyph(SolidBitmap(32, 16, clRed, clBlue));
  btn.SetGlyph(glyph.get());
  EXPECT_EQ(btn.NumGlyphs(), 2);
  struct Case {
    int32_t ppi, size;
  };
  for (const Case c : {Case{96, 16}, Case{120, 20}, Case{144, 24}}) {
    TBitmap face(60, 40, pf32bit);
    btn.DrawButton(face.Canvas(), Rect(0, 0, 60, 40), false, c.ppi);
    const TColorArea red = FindColor(face, clRed);
    EXPECT_EQ(red.Count, c.size * c.size) << c.ppi;
    EXPECT_EQ(red.Box, Bounds((60 - c.size) / 2, (40 - c.size) / 2 + 1, c.size, c.size)) << c.ppi;
    EXPECT_EQ(FindColor(face, clBlue).Count, 0) << c.ppi;
  }
  btn.SetEnabled(false);
  TBitmap face(60, 40, pf32bit);
  btn.DrawButton(face.Canvas(), Rect(0, 0, 60, 40), false, 96);
  EXPECT_EQ(FindColor(face, clRed).Count, 0);
  // Red (luminance 79) on the ramp from clBtnShadow to clBtnFace.
  const TColor dark = ColorToRGB(clBtnShadow), light = ColorToRGB(clBtnFace);
  const auto ch = [](TColor a, TColor b, int shift) {
    const int x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    return x + (y - x) * 79 / 256;
  };
  const TColor expected = RGB(ch(dark, light, 0), ch(dark, light, 8), ch(dark, light, 16));
  EXPECT_EQ(face.Canvas()->Pixel(30, 21), expected);
}

// A glyph keyed by its corner colour (a 24-bit icon) stays see-through when disabled: only its
// drawn part shows, on the grey ramp, and no square of the recoloured key surrounds it.
TEST(BitBtn97, DisabledKeyedGlyphKeepsItsTransparentColour) {
  TBitBtn97 btn(nullptr);
  btn.SetBounds(0, 0, 60, 40);
  btn.SetShowCaption(false);
  TBitmap glyph(16, 16, pf24bit);
  glyph.Canvas()->Brush()->SetColor(clFuchsia);
  glyph.Canvas()->FillRect(Rect(0, 0, 16, 16));
  glyph.Canvas()->Brush()->SetColor(clBlack);
  glyph.Canvas()->FillRect(Rect(4, 4, 12, 12));
  btn.SetGlyph(&glyph);
  btn.SetEnabled(false);
  TBitmap face(60, 40, pf32bit);
  btn.DrawButton(face.Canvas(), Rect(0, 0, 60, 40), false, 96);
  const TColor dark = ColorToRGB(clBtnShadow), light = ColorToRGB(clBtnFace);
  const auto ramp = [&](int luminance) {
    const auto ch = [&](int shift) {
      const int x = (dark >> shift) & 0xFF, y = (light >> shift) & 0xFF;
      return x + (y - x) * luminance / 256;
    };
    return RGB(ch(0), ch(8), ch(16));
  };
  EXPECT_EQ(FindColor(face, ramp((255 * 5 + 255 * 2) >> 4)).Count, 0) << "the recoloured key shows";
  const TColorArea ink = FindColor(face, ramp(0));
  EXPECT_EQ(ink.Box, Bounds((60 - 16) / 2 + 4, (40 - 16) / 2 + 1 + 4, 8, 8));
}

// A strip narrower than its cell count has empty cells: the button draws no glyph and does not fail.
TEST(BitBtn97, GlyphNarrowerThanItsCellsDrawsNothing) {
  TBitBtn97 btn(nullptr);
  btn.SetBounds(0, 0, 60, 40);
  std::unique_ptr<TBitmap> glyph(SolidBitmap(2, 2, clRed, clRed));
  btn.SetGlyph(glyph.get());
  btn.SetNumGlyphs(4);
  TBitmap face(60, 40, pf32bit);
  btn.DrawButton(face.Canvas(), Rect(0, 0, 60, 40), false, 96);
  EXPECT_EQ(FindColor(face, clRed).Count, 0);
}

TEST(BitBtn97, HotFollowsTheMouseAndCaptionIsTranslated) {
  TDebugMarkers markers;
  TBitBtn97 btn(nullptr);
  btn.SetBounds(0, 0, 120, 30);
  btn.SetCaption(u"OK");
  btn.Perform(CM_MOUSEENTER);
  EXPECT_TRUE(btn.Hot());
  btn.Perform(CM_MOUSELEAVE);
  EXPECT_FALSE(btn.Hot());
  // The caption is drawn translated ("[#OK#]" is wider than "OK"), centred without a glyph.
  TBitmap face(120, 30, pf32bit);
  btn.DrawButton(face.Canvas(), Rect(0, 0, 120, 30), false, 96);
  const TColorArea text = FindPixels(face, IsInk, 3);  // the caption's dark pixels, inside the frame
  TCanvas measure;
  measure.SetFont(btn.Font());
  EXPECT_GT(text.Box.Width(), measure.TextWidth(u"OK") + 4);
  EXPECT_NEAR((text.Box.Left + text.Box.Right) / 2, 59, 3);
  btn.SetMultiLang(false);
  face.Canvas()->Brush()->SetColor(clWhite);
  face.Canvas()->FillRect(Rect(0, 0, 120, 30));
  btn.DrawButton(face.Canvas(), Rect(0, 0, 120, 30), false, 96);
  // Anti-aliased "OK" may have no pixel of the exact text colour: its ink inside the border.
  const TColorArea plain = FindPixels(face, IsInk, 3);
  EXPECT_GT(plain.Count, 0);
  EXPECT_LE(plain.Box.Width(), measure.TextWidth(u"OK") + 1);
}

// A border adds 6 × 4 around the text; an empty label still measures one line.
TEST(Label97, AutoSizeAddsTheBorderAndKeepsOneLine) {
  TLabel97 plain(nullptr), sunken(nullptr), empty(nullptr);
  plain.SetCaption(u"Some text");
  sunken.SetCaption(u"Some text");
  sunken.SetBorderStyle(lbsSunken);
  EXPECT_EQ(sunken.Width(), plain.Width() + 6);
  EXPECT_EQ(sunken.Height(), plain.Height() + 4);
  TCanvas measure;
  measure.SetFont(plain.Font());
  EXPECT_EQ(plain.Width(), measure.TextWidth(u"Some text"));
  EXPECT_EQ(plain.Height(), measure.TextHeight(u"X"));
  empty.SetCaption(u"x");
  empty.SetCaption(u"");
  EXPECT_EQ(empty.Height(), plain.Height());
  // Rounded: H div 2 wider (after the half-height inset), 1 higher, 3 when bold.
  TLabel97 rounded(nullptr);
  rounded.SetCaption(u"Some text");
  const int32_t h = rounded.Height();
  rounded.SetRounded(true);
  EXPECT_EQ(rounded.Height(), h + 1);
  EXPECT_EQ(rounded.Width(), h / 2 + plain.Width() + h / 2);
}

// The sunken label's text starts 3 pixels right of its edge and 2 below it.
TEST(Label97, BorderedTextSitsInsideTheEdge) {
  TLabel97 label(nullptr);
  label.SetCaption(u"|");
  label.SetBorderStyle(lbsSunken);
  TBitmap plainBmp(label.Width(), label.Height(), pf32bit), borderBmp(label.Width(), label.Height(), pf32bit);
  TLabel97 plain(nullptr);
  plain.SetCaption(u"|");
  for (auto [l, b] : {std::pair{&plain, &plainBmp}, std::pair{&label, &borderBmp}}) {
    b->Canvas()->Brush()->SetColor(clWhite);
    b->Canvas()->FillRect(Rect(0, 0, b->Width(), b->Height()));
    QImage* img = b->Canvas()->Image();
    l->Canvas()->BindImage(img);
    l->Paint();
    l->Canvas()->Unbind();
  }
  const TColorArea a = FindPixels(plainBmp, IsInk), c = FindPixels(borderBmp, IsInk, 1);
  ASSERT_GT(a.Count, 0);
  EXPECT_EQ(c.Box.Left, a.Box.Left + 3);
  EXPECT_EQ(c.Box.Top, a.Box.Top + 2);
  EXPECT_EQ(borderBmp.Canvas()->Pixel(0, 0), ColorToRGB(clBtnShadow));  // the sunken edge
}

TEST(Label97, DisabledRoundedLabelKeepsItsFontOnAShadowPill) {
  TLabel97 label(nullptr);
  label.SetCaption(u"MMMM");
  label.SetRounded(true);
  label.SetColor(clYellow);
  label.Font()->SetColor(clRed);
  label.SetEnabled(false);
  TBitmap bmp(label.Width(), label.Height(), pf32bit);
  bmp.Canvas()->Brush()->SetColor(clWhite);
  bmp.Canvas()->FillRect(Rect(0, 0, bmp.Width(), bmp.Height()));
  label.Canvas()->BindImage(bmp.Canvas()->Image());
  label.Paint();
  label.Canvas()->Unbind();
  // Inside the left half-disc, clear of the text (which starts half a height in).
  EXPECT_EQ(bmp.Canvas()->Pixel(label.Height() / 4, label.Height() / 2), ColorToRGB(clBtnShadow));
  EXPECT_EQ(bmp.Canvas()->Pixel(label.Width() - label.Height() / 2, label.Height() - 2), ColorToRGB(clBtnShadow));
  EXPECT_EQ(FindColor(bmp, clYellow).Count, 0);
  EXPECT_GT(FindColor(bmp, clRed).Count, 0);
  EXPECT_EQ(FindColor(bmp, DisabledTextColor).Count, 0);
}

TEST(Label97, ClickOpensTheURLOnlyWhenActiveWithoutHandler) {
  std::vector<std::vector<std::string>> spawned;
  SetShellSpawnProc([&](const std::vector<std::string>& argv) {
    spawned.push_back(argv);
    return true;
  });
  TLabel97 label(nullptr);
  label.SetURL(u"https://example.org/a b;rm -rf");
  label.Click();
  EXPECT_TRUE(spawned.empty());  // not active
  label.SetActive(true);
  label.Click();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"xdg-open", "https://example.org/a b;rm -rf"}));
  int clicks = 0;
  label.OnClick = [&](TObject*) { ++clicks; };
  label.Click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(spawned.size(), 1u);
  SetShellSpawnProc(nullptr);
}

TEST(Label97, TranslatedCaptionHotLookAndRegistration) {
  TDebugMarkers markers;
  const int before = MultiLangComponentCount();
  auto* label = new TLabel97(nullptr);
  EXPECT_EQ(MultiLangComponentCount(), before + 1);
  label->SetCaption(u"Text");
  const int32_t translatedWidth = label->Width();
  label->SetTranslatedCaption(u"Text");
  EXPECT_TRUE(label->Caption().empty());
  EXPECT_LT(label->Width(), translatedWidth);  // drawn as given, without the markers
  label->Perform(CM_MOUSEENTER);
  EXPECT_TRUE(label->Hot());
  label->Perform(CM_MOUSELEAVE);
  EXPECT_FALSE(label->Hot());
  delete label;
  EXPECT_EQ(MultiLangComponentCount(), before);
}

TEST(HintWindow97, PrepareHintTextKeepsTheShortcutSuffix) {
  struct Case {
    const char* what;
    String hint, plain, marked;
  };
  const Case cases[] = {
      {"empty", u"", u"", u""},
      {"shortcut suffix", u"Save (Ctrl+S)", u"Save (Ctrl+S)", u"[#Save#] (Ctrl+S)"},
      {"one separator, whatever it was", u"Save\t(Ctrl+S)", u"Save (Ctrl+S)", u"[#Save#] (Ctrl+S)"},
      {"the last (", u"A (b) (F2)", u"A (b) (F2)", u"[#A (b)#] (F2)"},
      {"( at position 1", u"(x)", u"(x)", u"[#(x)#]"},
      {"( at position 2", u"a(x)", u" (x)", u" (x)"},
      {"no suffix", u"Save all", u"Save all", u"[#Save all#]"},
      {"no closing )", u"Save (Ctrl", u"Save (Ctrl", u"[#Save (Ctrl#]"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrepareHintText(c.hint), c.plain) << c.what;
  TDebugMarkers markers;
  for (const auto& c : cases) EXPECT_EQ(PrepareHintText(c.hint), c.marked) << c.what;
}

TEST(HintWindow97, CalcHintRectMeasuresThePreparedText) {
  TDebugMarkers markers;
  THintWindow97 hint(nullptr);
  TCanvas measure;
  measure.SetFont(hint.Font());
  const TRect r = hint.CalcHintRect(400, u"Save (Ctrl+S)", nullptr);
  EXPECT_EQ(r, Rect(0, 0, measure.TextWidth(u"[#Save#] (Ctrl+S)") + 6, measure.TextHeight(u"X") + 2));
  // Word-wrapped within the maximum width.
  const TRect narrow = hint.CalcHintRect(60, u"one two three four", nullptr);
  EXPECT_GT(narrow.Height(), measure.TextHeight(u"X") + 2);
}

TEST(HintWindow97, ShownForAControlsHintRequest) {
  auto* form = new TForm(Application);
  form->SetBounds(0, 0, 120, 80);
  auto* btn = new TBitBtn97(form);
  btn->SetParent(form);
  btn->SetHint(u"Save (Ctrl+S)");
  btn->SetShowHint(true);
  form->Show();
  QHelpEvent e(QEvent::ToolTip, QPoint(3, 4), btn->Widget()->mapToGlobal(QPoint(3, 4)));
  QCoreApplication::sendEvent(btn->Widget(), &e);
  THintWindow* hint = Application->HintWindow();
  ASSERT_NE(dynamic_cast<THintWindow97*>(hint), nullptr);
  EXPECT_TRUE(hint->Visible());
  EXPECT_EQ(hint->Caption(), u"Save (Ctrl+S)");
  Application->CancelHint();
  EXPECT_FALSE(hint->Visible());
  delete form;
}

TEST(ScrollBox97, ScrollsAutomatically) {
  auto* form = new TForm(Application);
  form->SetBounds(0, 0, 200, 200);
  auto* box = new TScrollBox97(form);
  EXPECT_TRUE(box->AutoScroll());
  box->SetParent(form);
  box->SetBounds(0, 0, 100, 80);
  auto* label = new TLabel97(form);
  label->SetParent(box);
  label->SetCaption(u"x");
  label->SetBounds(10, 300, 50, 20);
  form->Show();
  RunLoopUntil([&] { return box->Showing(); });
  EXPECT_EQ(label->Widget()->parentWidget(), box->ClientWidget());
  EXPECT_EQ(box->ClientWidget()->height(), 320);
  EXPECT_LT(box->ClientRect().Height(), 80);
  delete form;
}

// A named standard icon becomes the glyph at the first paint; an unknown name leaves the glyph
// empty and the caption where it is without a glyph.
TEST(BitBtn97, GlyphStandardFetchedLazily) {
  TBitBtn97 btn(nullptr);
  btn.SetBounds(0, 0, 100, 30);
  btn.SetCaption(u"!Go");
  std::unique_ptr<TBitmap> old(SolidBitmap(16, 16, clRed, clRed));
  btn.SetGlyph(old.get());
  btn.SetGlyphStandard(u"sb_agence");
  EXPECT_TRUE(btn.Glyph()->Empty());
  TBitmap face(100, 30, pf32bit);
  btn.DrawButton(face.Canvas(), Rect(0, 0, 100, 30), false, 96);
  EXPECT_EQ(btn.Glyph()->Width(), 16);
  EXPECT_EQ(btn.NumGlyphs(), 1);

  TBitBtn97 plain(nullptr), unknown(nullptr);
  for (TBitBtn97* b : {&plain, &unknown}) {
    b->SetBounds(0, 0, 100, 30);
    b->SetCaption(u"!Go");
  }
  unknown.SetGlyphStandard(u"no_such_icon");
  TBitmap a(100, 30, pf32bit), b(100, 30, pf32bit);
  plain.DrawButton(a.Canvas(), Rect(0, 0, 100, 30), false, 96);
  unknown.DrawButton(b.Canvas(), Rect(0, 0, 100, 30), false, 96);
  EXPECT_TRUE(unknown.Glyph()->Empty());
  EXPECT_EQ(a.Image(), b.Image());
}

// A standard icon without alpha (4-bit, 8-bit, 24-bit, magenta key) is drawn through its key
// colour: the face shows where the key was, and the icon's other pixels are there; at 144 ppi too.
TEST(BitBtn97, GlyphWithoutAlphaLeavesTheFaceWhereTheKeyWas) {
  for (const char16_t* name : {u"Sb_Arrow_Right", u"sb_coffee", u"sb_approbation"}) {
    TBitBtn97 btn(nullptr);
    btn.SetBounds(0, 0, 40, 30);
    btn.SetGlyphStandard(name);
    TBitmap face(40, 30, pf32bit);
    btn.DrawButton(face.Canvas(), Rect(0, 0, 40, 30), false, 96);
    ASSERT_EQ(btn.Glyph()->Width(), 16) << ToUTF8(name);
    EXPECT_EQ(FindColor(face, clFuchsia).Count, 0) << ToUTF8(name);
    // The glyph's cell sits centred, one pixel down: its bottom-left corner is key-coloured in
    // every one of these icons, so the face colour is there.
    EXPECT_EQ(face.Canvas()->Pixel(12, 23), ColorToRGB(clBtnFace)) << ToUTF8(name);
    EXPECT_GT(FindPixels(face, [](TColor p) { return p != ColorToRGB(clBtnFace); }, 3).Count, 20) << ToUTF8(name);
    TBitmap big(60, 45, pf32bit);
    btn.DrawButton(big.Canvas(), Rect(0, 0, 60, 45), false, 144);
    EXPECT_EQ(FindColor(big, clFuchsia).Count, 0) << ToUTF8(name);
  }
}

TEST(Label97, RoundedLabelWithStandardIcon) {
  TLabel97 withIcon(nullptr), without(nullptr);
  for (TLabel97* l : {&withIcon, &without}) {
    l->SetCaption(u"!Text");
    l->SetRounded(true);
    l->SetColor(clWhite);
  }
  withIcon.SetStdIcon(u"sb_agence");
  // The growth depends on the height before it (H div 2): settle both at their rounded height.
  without.AdjustBounds();
  withIcon.AdjustBounds();
  EXPECT_EQ(withIcon.Width(), without.Width() + without.Height() - 1);  // grows by the measured height
  TBitmap bmp(withIcon.Width(), withIcon.Height(), pf32bit);
  bmp.Canvas()->Brush()->SetColor(clWhite);
  bmp.Canvas()->FillRect(Rect(0, 0, bmp.Width(), bmp.Height()));
  withIcon.Canvas()->BindImage(bmp.Canvas()->Image());
  withIcon.Paint();
  withIcon.Canvas()->Unbind();
  // The icon sits at x = H div 2: something other than the white pill is drawn there.
  const int32_t h = withIcon.Height();
  int drawn = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = h / 2; x < h / 2 + 16; ++x) drawn += bmp.Canvas()->Pixel(x, y) != clWhite;
  EXPECT_GT(drawn, 20);
}

// A clipped label ends in an ellipsis: TLabel97's word ellipsis after a whole word, the
// platform label's end ellipsis (the wait dialog's line) anywhere; each paints what a label
// holding the elided text paints.
TEST(Label97, ClippedTextEndsInAnEllipsis) {
  const String text = u"Une ligne bien trop longue pour cette étiquette";
  const String ellipsis(1, u'\u2026');
  auto paint = [](TCustomLabel& l) {
    TBitmap b(l.Width(), l.Height(), pf32bit);
    b.Canvas()->Brush()->SetColor(clWhite);
    b.Canvas()->FillRect(Rect(0, 0, b.Width(), b.Height()));
    l.Canvas()->BindImage(b.Canvas()->Image());
    l.Paint();
    l.Canvas()->Unbind();
    return b.Image().copy();
  };
  auto label = [](TCustomLabel& l, const String& caption) {
    l.SetAutoSize(false);
    l.SetBounds(0, 0, 150, 20);
    l.Font()->SetName(u"Liberation Sans");
    l.Font()->SetHeight(-15);
    l.SetCaption(caption);
  };
  TLabel97 word(nullptr), wordShown(nullptr);
  word.SetMultiLang(false);
  wordShown.SetMultiLang(false);
  label(word, text);
  word.SetWordEllipsis(true);
  TBitmap probe(1, 1, pf32bit);
  probe.Canvas()->SetFont(word.Font());
  String fitted = u"Une";
  for (const char16_t* more : {u"Une ligne", u"Une ligne bien", u"Une ligne bien trop", u"Une ligne bien trop longue"})
    if (probe.Canvas()->TextWidth(String(more) + ellipsis) <= 150) fitted = more;
  label(wordShown, fitted + ellipsis);
  EXPECT_EQ(paint(word), paint(wordShown)) << "word ellipsis: " << ToUTF8(fitted);

  TLabel end(nullptr), endShown(nullptr);
  label(end, text);
  end.SetEllipsisPosition(epEndEllipsis);
  const QString elided = QFontMetrics(end.Font()->ToQFont()).elidedText(ToQString(text), Qt::ElideRight, 150);
  label(endShown, FromQString(elided));
  EXPECT_EQ(paint(end), paint(endShown)) << "end ellipsis: " << elided.toStdString();
  EXPECT_NE(paint(end), paint(word)) << "the two ellipses differ on this text";
}
