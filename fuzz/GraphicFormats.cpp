// Fuzz target: LoadGraphicFromString on outside input (an image file, a resource, a page's
// picture). Our BMP reader, the metafile reader and the PNG, GIF, JPEG and icon readers behind
// their libraries must either give a graphic or raise a vt::Exception, in bounded time and memory;
// a metafile that loads is also played onto a small bitmap, whose player reads every record, and
// assigned to a bitmap at its own size. The
// first byte picks the file name, so each reader also sees data it does not recognise by its
// magic bytes.
// Seeds: BMPs written by bmp() of tests/xcheck/bmp_reader.py (every depth, core header, bit
// fields with all-ones masks), PNG, JPEG (baseline and progressive) and icon files saved by
// QImage, the one-pixel GIF of the graphics tests, and the metafiles of tests/xcheck/gfx_xvfb.py
// (make_wmf, and emf_maker's libEMF picture), and small forms of bench/hostile_metafiles.py's
// files (object slots, excluded clip rectangles, long polylines and texts, huge declared sizes).
#include <cstdint>
#include <QGuiApplication>
#include <QtGlobal>
#include <memory>

#include "Libraries/UGraphicFormatsUtils.h"
#include "platform/gui/GraphicFormats.h"

namespace {

void Load(const vt::RawByteString& input, const char16_t* name) {
  try {
    std::unique_ptr<vt::TGraphic> g(vt::LoadGraphicFromString(input, name));
    if (!g) return;
    (void)g->Width();
    if (dynamic_cast<vt::TMetafile*>(g.get())) {
      vt::TBitmap target(48, 48, vt::pf32bit);
      target.Canvas()->StretchDraw(vt::Rect(0, 0, 48, 48), g.get());
      // A bitmap taking the picture at the size it is shown at (bounded whatever the header says).
      vt::TBitmap copy;
      copy.Assign(g.get());
    }
  } catch (const vt::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The image libraries report each flaw of a malformed file through Qt's messages: keep them quiet.
  static const bool quiet = (qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {}), true);
  (void)quiet;
  // Metafile text needs the font database of a GUI application (offscreen).
  static int argc = 1;
  static char name[] = "fuzz_GraphicFormats";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = QGuiApplication::instance() ? nullptr : new QGuiApplication(argc, argv);
  (void)app;
  static const char16_t* const kNames[] = {u"", u"x.bmp", u"x.png", u"x.gif", u"x.jpg", u"x.ico", u"x.wmf", u"x.emf"};
  const vt::RawByteString input(reinterpret_cast<const char*>(data), size);
  Load(input, u"");
  if (size > 1) Load(input.substr(1), kNames[data[0] % 8]);
  return 0;
}
