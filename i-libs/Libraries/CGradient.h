// CGradient: the gradient panel, a title panel that can hold other controls. It is filled with a
// two-colour gradient, a tiled or stretched picture, or a brushed-metal gradient; it shows an
// optional border, a glyph (a picture, else a named standard icon) and a translated caption with
// an optional shadow. It paints its whole area through a 24-bit off-screen bitmap unless
// DirectDraw is set, and never erases its background. Main thread only.
#pragma once

#include <memory>

#include "Libraries/UDrawCanvas.h"
#include "Libraries/UMultiLang.h"
#include "platform/gui/Forms.h"

namespace vt {

// The panel's own direction enumeration, kept apart from the drawing canvas's TGradientOrientation.
namespace CGradient {
enum TGradientOrientation { goLeftToRight, goRightToLeft, goTopToBottom, goBottomToTop };
}

enum TGradientBackgroundStyle { bsGradientOnly, bsTiledBackground, bsStretchedBackGround, bsBrushedGradient };
enum TGradientCaptionStyle { gcsPlain, gcsShadeHoriz };
enum TGradientEllipsisStyle { gesNone, gesEndEllipsis, gesPathEllipsis };
// Accepted from forms for compatibility; setting it has no effect.
enum TGradientStyle { gsNone, gsHorizontal, gsVertical, gsDiagonalUp, gsDiagonalDown, gsRadial, gsRectangle, gsMetal, gsGlass };
using TBorderStyle = TFormBorderStyle;

class TCustomGradient : public TCustomControl {
  VT_CLASS(TCustomGradient, TCustomControl)
 public:
  explicit TCustomGradient(TComponent* owner);
  ~TCustomGradient() override;

  TColor ColorBegin() const { return FColorBegin; }
  void SetColorBegin(TColor v);
  TColor ColorEnd() const { return FColorEnd; }
  void SetColorEnd(TColor v);
  CGradient::TGradientOrientation Orientation() const { return FOrientation; }
  void SetOrientation(CGradient::TGradientOrientation v);
  TGradientCurve Curve() const { return FCurve; }
  void SetCurve(TGradientCurve v);
  TBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TBorderStyle v);
  TColor BorderColor() const { return FBorderColor; }
  void SetBorderColor(TColor v);
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v);
  TGradientCaptionStyle CaptionStyle() const { return FCaptionStyle; }
  void SetCaptionStyle(TGradientCaptionStyle v);
  int32_t BorderMargin() const { return FBorderMargin; }
  // Stores max(value, 0).
  void SetBorderMargin(int32_t v);
  TTextLayout CaptionLayout() const { return FCaptionLayout; }
  void SetCaptionLayout(TTextLayout v);
  TAlignment CaptionAlignment() const { return FCaptionAlignment; }
  void SetCaptionAlignment(TAlignment v);
  bool DirectDraw() const { return FDirectDraw; }
  void SetDirectDraw(bool v) { FDirectDraw = v; }
  // The glyph picture (owned). SetGlyph copies the graphic and, unless loading, empties
  // GlyphStandard.
  TPicture* Glyph() const { return FGlyph.get(); }
  void SetGlyph(TGraphic* graphic);
  TPicture* Background() const { return FBackground.get(); }
  void SetBackground(TGraphic* graphic);
  TGradientBackgroundStyle BackgroundStyle() const { return FBackgroundStyle; }
  void SetBackgroundStyle(TGradientBackgroundStyle v);
  TTextLayout GlyphLayout() const { return FGlyphLayout; }
  void SetGlyphLayout(TTextLayout v);
  TAlignment GlyphAlignment() const { return FGlyphAlignment; }
  void SetGlyphAlignment(TAlignment v);
  bool GlyphTransparent() const { return FGlyphTransparent; }
  void SetGlyphTransparent(bool v);
  // A standard icon used while the glyph picture is empty; a new non-empty name empties the
  // glyph picture unless the form is loading.
  const String& GlyphStandard() const { return FStandardGlyph; }
  void SetGlyphStandard(const String& v);
  // A standard icon used while the background picture is empty; a new name always empties it.
  const String& BackgroundStandard() const { return FStandardBackground; }
  void SetBackgroundStandard(const String& v);
  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v);
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v);
  TGradientEllipsisStyle EllipsisStyle() const { return FEllipsisStyle; }
  void SetEllipsisStyle(TGradientEllipsisStyle v);
  void SetGradientStyle(TGradientStyle) {}

  // A glyph picture holding an empty graphic loses it; a glyph that remains beats GlyphStandard.
  void Loaded() override;
  void WndProc(TMessage& message) override;
  void Paint() override;

 private:
  void PaintOn(TCanvas* canvas);
  TColor FColorBegin = clBtnText;
  TColor FColorEnd = clBtnFace;
  CGradient::TGradientOrientation FOrientation = CGradient::goLeftToRight;
  TGradientCurve FCurve = gcLinear;
  TBorderStyle FBorderStyle = bsNone;
  TColor FBorderColor = clWindowFrame;
  String FCaption;
  TGradientCaptionStyle FCaptionStyle = gcsPlain;
  int32_t FBorderMargin = 6;
  TTextLayout FCaptionLayout = tlCenter;
  TAlignment FCaptionAlignment = taLeftJustify;
  bool FDirectDraw = false;
  std::unique_ptr<TPicture> FGlyph;
  std::unique_ptr<TPicture> FBackground;
  TGradientBackgroundStyle FBackgroundStyle = bsGradientOnly;
  TTextLayout FGlyphLayout = tlCenter;
  TAlignment FGlyphAlignment = taCenter;
  bool FGlyphTransparent = false;
  String FStandardGlyph;
  String FStandardBackground;
  TMultiLangRecord FMultiLang{true, dtApplication};
  TGradientEllipsisStyle FEllipsisStyle = gesNone;
};

class TGradient : public TCustomGradient {
  VT_CLASS(TGradient, TCustomGradient)
 public:
  explicit TGradient(TComponent* owner) : TCustomGradient(owner) {}
};

}  // namespace vt
