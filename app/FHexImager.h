// FHexImager: the hex imager, a window that renders raw bytes of a stream as a picture. The hex
// viewer makes it on demand, gives it its stream and moves its start position with its own page.
// The user picks the picture's row width in pixels, its height, a pixel format (1, 3 or 4 bytes a
// pixel), a zoom factor and a number of rows to skip after each drawn row.
//
// The picture is drawn once per change into an off-screen 24-bit bitmap (`FBitmap`) and only
// copied or stretched when painted; a request that would draw the same picture draws nothing.
// Pixels the stream's bytes do not reach stay white. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "Libraries/UPellinComps.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Spin.h"

namespace vt {

// The pixel formats of the format list, in item order; bytes per pixel 1, 3 and 4.
enum THexImagerFormat { hifGrayscale, hifRGB, hifRGBA };
int32_t HexImagerBytesPerPixel(int32_t formatIndex);

// What one drawing depends on. The picture is w x rows pixels; each row reads stride = bytes per
// pixel x rowWidth bytes (the full row, also when only w pixels are drawn), and skip x stride bytes
// are passed over after each full row.
struct THexImagerRequest {
  int64_t Position = 0;
  int32_t RowWidth = 32;  // SEWidth
  int32_t Width = 0;      // w: min(SEWidth, paint-box width)
  int32_t Rows = 0;       // h div 2^zoom
  int32_t FormatIndex = 0;
  int32_t ZoomIndex = 0;
  int32_t Skip = 0;
};

// Draws the request's picture from the stream into bitmap (sized to Width x Rows, 24 bits a
// pixel, white first). The stream is read row by row through one row buffer of stride bytes;
// the drawing stops after a short row, and a skip never moves past the stream's end.
void RenderHexImage(TStream* stream, const THexImagerRequest& request, TBitmap* bitmap);

class THexImager : public TForm {
  VT_CLASS(THexImager, TForm)
 public:
  explicit THexImager(TComponent* owner);
  ~THexImager() override;

  TStream* Stream() const { return FStream; }
  void SetStream(TStream* v) { FStream = v; }
  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t v) { FPosition = v; }

  // Redraws the picture from the stream when anything it depends on changed, then repaints.
  void RefreshBitmap();
  void PaintBoxPaint(TObject* sender);
  void FormHide(TObject* sender);
  void FormResize(TObject* sender);
  // The change handler of the five controls.
  void CBFormatChange(TObject* sender);

  // The drawn picture (none while hidden), and how many drawings were made (for tests).
  TBitmap* Bitmap() const { return FBitmap.get(); }
  int32_t DrawCount() const { return FDrawCount; }
  // Where PaintBoxPaint puts the picture in the paint box: the zoomed, centred rectangle.
  TRect PictureRect() const;

  TPanel* Panel1 = nullptr;
  TPaintBox* PaintBox = nullptr;
  TLabel97* Label1 = nullptr;
  TSpinEdit* SEWidth = nullptr;
  TLabel97* Label2 = nullptr;
  TSpinEdit* SEHeight = nullptr;
  TComboBox97* CBZoom = nullptr;
  TComboBox97* CBFormat = nullptr;
  TLabel97* Label3 = nullptr;
  TSpinEdit* SESkip = nullptr;

 private:
  TStream* FStream = nullptr;
  int64_t FPosition = 0;
  // The values of the last drawing (none before the first, nor after the picture was freed): the
  // position, format, zoom and skip, and beside them what else changes the picture: the stream,
  // the row width (the stride) and the picture's size.
  int64_t FLastPosition = 0;
  int32_t FLastFormatIndex = 0;
  int32_t FLastZoom = 0;
  int32_t FLastSkip = 0;
  TStream* FLastStream = nullptr;
  int32_t FLastRowWidth = 0;
  int32_t FLastWidth = 0;
  int32_t FLastRows = 0;
  bool FHasLast = false;
  std::unique_ptr<TBitmap> FBitmap;
  int32_t FDrawCount = 0;
  bool FCreating = true;
};

}  // namespace vt
