/*
 * Paints a title panel in layers: background, optional frame, glyph, then caption, each over the
 * last. Most setters store a value and invalidate, so the work happens at the next paint, where
 * Paint picks the target canvas and PaintOn draws everything from the current fields. Glyph and
 * background can each come from a picture or from a named standard icon, and the picture wins when
 * both are present. The setters and Loaded keep the two glyph sources from competing, with
 * separate rules while a form is loading.
 */
#include "Libraries/CGradient.h"

#include "Libraries/HSLUtils.h"
#include "Libraries/UGraphicUtils.h"
#include "Libraries/UStandardIcons.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

VT_IMPLEMENT_CLASS(TCustomGradient, TCustomControl)
VT_IMPLEMENT_CLASS(TGradient, TCustomGradient)

TCustomGradient::TCustomGradient(TComponent* owner)
    : TCustomControl(owner), FGlyph(std::make_unique<TPicture>()), FBackground(std::make_unique<TPicture>()) {
  SetControlStyle(ControlStyle() | csAcceptsControls | csOpaque);
  // Edits made directly on the picture objects bypass the setters, so these handlers repaint for
  // them. Paint takes the glyph's handler off while it runs.
  FGlyph->OnChange = [this](TObject*) { Invalidate(); };
  FBackground->OnChange = [this](TObject*) { Invalidate(); };
  Font()->SetName(u"Arial");
  Font()->SetSize(14);
  Font()->SetStyle(fsBold);
  Font()->SetColor(clBtnFace);
  SetBounds(Left(), Top(), 100, 32);
  SetDoubleBuffered(true);
  SetTabStop(false);
}

TCustomGradient::~TCustomGradient() = default;

// These setters don't compare with the old value: setting an equal one still repaints. Setters
// with a range, a comparison or a side effect are written out below.
#define VT_GRADIENT_SETTER(Name, Type, Field) \
  void TCustomGradient::Set##Name(Type v) {   \
    Field = v;                                \
    Invalidate();                             \
  }
VT_GRADIENT_SETTER(ColorBegin, TColor, FColorBegin)
VT_GRADIENT_SETTER(ColorEnd, TColor, FColorEnd)
VT_GRADIENT_SETTER(Orientation, CGradient::TGradientOrientation, FOrientation)
VT_GRADIENT_SETTER(Curve, TGradientCurve, FCurve)
VT_GRADIENT_SETTER(BorderStyle, TBorderStyle, FBorderStyle)
VT_GRADIENT_SETTER(BorderColor, TColor, FBorderColor)
VT_GRADIENT_SETTER(Caption, const String&, FCaption)
VT_GRADIENT_SETTER(CaptionStyle, TGradientCaptionStyle, FCaptionStyle)
VT_GRADIENT_SETTER(CaptionLayout, TTextLayout, FCaptionLayout)
VT_GRADIENT_SETTER(CaptionAlignment, TAlignment, FCaptionAlignment)
VT_GRADIENT_SETTER(BackgroundStyle, TGradientBackgroundStyle, FBackgroundStyle)
VT_GRADIENT_SETTER(GlyphLayout, TTextLayout, FGlyphLayout)
VT_GRADIENT_SETTER(GlyphAlignment, TAlignment, FGlyphAlignment)
VT_GRADIENT_SETTER(GlyphTransparent, bool, FGlyphTransparent)
#undef VT_GRADIENT_SETTER

void TCustomGradient::SetBorderMargin(int32_t v) {
  FBorderMargin = std::max(v, 0);
  Invalidate();
}

// FCaption stays untranslated and is translated at each paint, so a repaint is enough to switch.
void TCustomGradient::SetMultiLang(bool v) {
  FMultiLang.Active = v;
  Invalidate();
}

void TCustomGradient::SetMultiLangType(TDictionaryType v) {
  FMultiLang.DicType = v;
  Invalidate();
}

void TCustomGradient::SetEllipsisStyle(TGradientEllipsisStyle v) {
  if (v == FEllipsisStyle) return;
  FEllipsisStyle = v;
  Invalidate();
}

void TCustomGradient::SetGlyph(TGraphic* graphic) {
  FGlyph->SetGraphic(graphic);
  // Outside loading, the source set last wins. During loading both are kept, whatever order they
  // arrive in, and Loaded settles it.
  if (!(ComponentState() & csLoading)) FStandardGlyph.clear();
  Invalidate();
}

void TCustomGradient::SetGlyphStandard(const String& v) {
  if (v == FStandardGlyph) return;
  FStandardGlyph = v;
  if (!v.empty() && !(ComponentState() & csLoading)) FGlyph->SetGraphic(nullptr);
  Invalidate();
}

void TCustomGradient::SetBackground(TGraphic* graphic) {
  FBackground->SetGraphic(graphic);
  Invalidate();
}

// Unlike the glyph's, a changed name drops the picture even when the name is empty or the form is
// loading. SetBackground, in turn, leaves the name stored, hidden behind the picture.
void TCustomGradient::SetBackgroundStandard(const String& v) {
  if (v == FStandardBackground) return;
  FStandardBackground = v;
  FBackground->SetGraphic(nullptr);
  Invalidate();
}

void TCustomGradient::Loaded() {
  TCustomControl::Loaded();
  // Must come before the next test: an empty graphic is still non-null, so it would clear the
  // standard name and leave no glyph to show.
  if (FGlyph->Graphic() && FGlyph->Graphic()->Empty()) FGlyph->SetGraphic(nullptr);
  if (FGlyph->Graphic()) FStandardGlyph.clear();
}

void TCustomGradient::WndProc(TMessage& message) {
  if (message.Msg == WM_ERASEBKGND) {
    // Reports the background as erased, which avoids flicker before Paint covers it.
    message.Result = 1;
    return;
  }
  TCustomControl::WndProc(message);
}

void TCustomGradient::Paint() {
  // A change of the glyph while painting must not invalidate again.
  TNotifyEvent notify = std::move(FGlyph->OnChange);
  // Moving from a handler doesn't guarantee that the source is left empty, so it is cleared
  // explicitly.
  FGlyph->OnChange = nullptr;
  try {
    if (FDirectDraw) {
      PaintOn(Canvas());
    } else {
      TBitmap offscreen(Width(), Height(), pf24bit);
      offscreen.Canvas()->Font()->SetPixelsPerInch(Font()->PixelsPerInch());
      PaintOn(offscreen.Canvas());
      Canvas()->Draw(0, 0, &offscreen);
    }
  } catch (...) {
    // Restored on failure too; otherwise later glyph changes would no longer repaint the panel.
    FGlyph->OnChange = std::move(notify);
    throw;
  }
  FGlyph->OnChange = std::move(notify);
}

namespace {

// The picture's graphic, else the named standard icon's bitmap (kept alive by holder).
TGraphic* ResolvePicture(TPicture* picture, const String& standard, Ref<IBitmap>& holder) {
  if (picture->Graphic()) return picture->Graphic();
  if (StandardIconExists(standard)) holder = GetStandardIcon(standard, 96);
  return holder ? holder->GetBitmap() : nullptr;
}

}  // namespace

void TCustomGradient::PaintOn(TCanvas* canvas) {
  const int32_t w = Width(), h = Height();
  const TRect client = Rect(0, 0, w, h);
  Ref<IBitmap> glyphIcon, backgroundIcon;
  TGraphic* glyph = ResolvePicture(FGlyph.get(), FStandardGlyph, glyphIcon);
  TGraphic* background = ResolvePicture(FBackground.get(), FStandardBackground, backgroundIcon);
  canvas->SetFont(Font());

  switch (FBackgroundStyle) {
    case bsTiledBackground:
      // A zero width or height would leave the loops below with a step of 0, and they would never
      // end.
      if (background && background->Width() >= 1 && background->Height() >= 1) {
        const int32_t bw = background->Width(), bh = background->Height();
        if (TBitmap* tile = AcquireTempBitmap(bw, bh, pf32bit)) {
          // The background is rendered once and the tile repeated. With a 100x32 panel and a 48x48
          // tile, it is drawn at x = 0, 48 and 96, the last one cut off by the panel's edge.
          tile->Canvas()->Draw(0, 0, background);
          for (int32_t y = 0; y < h; y += bh)
            for (int32_t x = 0; x < w; x += bw) canvas->Draw(x, y, tile);
          ReleaseTempBitmap(tile);
        }
      }
      break;
    case bsStretchedBackGround:
      if (background) canvas->StretchDraw(client, background);
      break;
    case bsGradientOnly:
    case bsBrushedGradient: {
      // The fill knows only horizontal and vertical, so the two reversed orientations are made by
      // swapping the end colours.
      const bool swapped = FOrientation == CGradient::goRightToLeft || FOrientation == CGradient::goBottomToTop;
      const TColor from = swapped ? FColorEnd : FColorBegin, to = swapped ? FColorBegin : FColorEnd;
      const bool vertical = FOrientation == CGradient::goTopToBottom || FOrientation == CGradient::goBottomToTop;
      const TGradientOrientation direction = vertical ? goVertical : goHorizontal;
      if (FBackgroundStyle == bsGradientOnly) {
        FillGradientRect(canvas, client, from, to, direction, FCurve);
      } else {
        // The brushed fill uses a fixed curve; FCurve affects only the plain gradient.
        TDrawCanvas drawCanvas(canvas);
        TGradientBrushMetalFX fx(0.2f, 2);
        FillGradientRectFX(&drawCanvas, client, from, to, direction, &fx, gcRound);
      }
      break;
    }
  }

  if (FBorderStyle == bsSingle) {
    canvas->Brush()->SetColor(FBorderColor);
    canvas->FrameRect(client);
  }

  // t is the caption's area. With a 100x32 panel and margin 6 it is (6, 5, 94, 26) after the
  // one-pixel lift.
  TRect t = client;
  InflateRect(t, -FBorderMargin, -FBorderMargin);
  t.Top -= 1;

  if (glyph && glyph->Width() > 0) {
    const int32_t gw = glyph->Width(), gh = glyph->Height();
    int32_t x;
    switch (FGlyphAlignment) {
      case taLeftJustify:
        x = FBorderMargin;
        // A 16-pixel glyph at x = 6 ends at 22, and the caption then starts at 28, one margin
        // further. A centred glyph reserves no room, so the caption may run over it.
        t.Left += gw + FBorderMargin;
        break;
      case taRightJustify:
        x = w - FBorderMargin - gw;
        t.Right -= gw + FBorderMargin;
        break;
      default:
        x = (w - gw) / 2;
        break;
    }
    const int32_t y = FGlyphLayout == tlTop ? FBorderMargin : FGlyphLayout == tlBottom ? h - FBorderMargin - gh : (h - gh) / 2;
    auto* bitmap = dynamic_cast<TBitmap*>(glyph);
    // A 32-bit bitmap is blended; other graphics are first rendered to a 24-bit bitmap. Both work
    // on a copy, so the transparent setting never reaches the glyph itself.
    if (FGlyphTransparent && bitmap && bitmap->PixelFormat() == pf32bit) {
      TBitmap copy;
      copy.Assign(bitmap);
      BlendBitmapTo(canvas, x, y, &copy);
    } else if (FGlyphTransparent) {
      TBitmap copy(gw, gh, pf24bit);
      copy.Canvas()->Draw(0, 0, glyph);
      copy.SetTransparent(true);
      canvas->Draw(x, y, &copy);
    } else {
      canvas->Draw(x, y, glyph);
    }
  }

  if (!FCaption.empty()) {
    const String text = TranslateMultiLangText(FCaption, FMultiLang);
    uint32_t flags = DT_NOPREFIX | DT_NOCLIP | AlignmentToDrawTextFlag(FCaptionAlignment);
    // DrawText honours DT_VCENTER and DT_BOTTOM only with DT_SINGLELINE. Just a top caption
    // without ellipsis can show several lines.
    if (FCaptionLayout == tlCenter) flags |= DT_SINGLELINE | DT_VCENTER;
    if (FCaptionLayout == tlBottom) flags |= DT_SINGLELINE | DT_BOTTOM;
    if (FEllipsisStyle == gesEndEllipsis) flags |= DT_END_ELLIPSIS | DT_SINGLELINE;
    if (FEllipsisStyle == gesPathEllipsis) flags |= DT_PATH_ELLIPSIS | DT_SINGLELINE;
    canvas->Brush()->SetStyle(bsClear);
    if (FCaptionStyle == gcsShadeHoriz) {
      const TColor color = canvas->Font()->Color();
      // The shadow goes first, one pixel to the right, so the caption covers it. The font colour
      // must be put back before the second pass, which uses the same canvas font.
      canvas->Font()->SetColor(ShiftColorLightness(color, -0.25f));
      TRect shade = t;
      OffsetRect(shade, 1, 0);
      canvas->DrawText(text, shade, flags);
      canvas->Font()->SetColor(color);
    }
    TRect r = t;
    canvas->DrawText(text, r, flags);
  }
}

}  // namespace vt
