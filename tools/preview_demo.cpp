// preview_demo: the report preview in a real window, shown through the process-wide preview hook
// as the program's other windows show it, for driving with real input (xdotool under Xvfb,
// tests/xcheck/preview_xvfb.py). The page has a title, a table, preformatted text, a picture from
// its resources (green, 60 × 40) and, when an address is given, a picture the internet client
// downloads from it. Commands come on stdin, one per line, answered by lines and "end":
//   geom         "window x y w h" and "viewer x y w h" (screen coordinates)
//   state        "state font=N bigger=0|1 smaller=0|1 caption=... remote=WxH" (0x0 until it landed)
//   shot PATH    the screen as a 24-bit BMP
//   quit         closes the window as Escape does (so does the end of stdin)
// When the window closes: "closed result=0|1", then the program ends.
//   preview_demo [image-url]
#include <QBuffer>
#include <QImage>
#include <QTextBrowser>
#include <QTextDocument>
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/UHTMLReportPreview.h"
#include "app/AnalyzerLibraries.h"
#include "app/FHTMLReportPreview.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

RawByteString GreenPNG() {
  QImage image(60, 40, QImage::Format_ARGB32);
  image.fill(QColor(0, 200, 0));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return RawByteString(bytes.constData(), static_cast<size_t>(bytes.size()));
}

RawByteString DemoPage(const std::string& imageURL) {
  RawByteString html =
      "<html><head><title>Rapport de d\xC3\xA9monstration</title></head><body>"
      "<h2>Synth\xC3\xA8se des \xC3\xA9v\xC3\xA9nements</h2>"
      "<table border=\"1\" cellpadding=\"3\"><tr><th>Classe</th><th>Nombre</th></tr>"
      "<tr><td>Erreur</td><td>12</td></tr><tr><td>Avertissement</td><td>40</td></tr></table>"
      "<p>Image locale : <img src=\"local.png\"></p>";
  if (!imageURL.empty()) html += "<p>Image distante : <img src=\"" + imageURL + "\"></p>";
  html += "<pre>Ligne 1 &lt;pr\xC3\xA9" "format\xC3\xA9" "e&gt;\nLigne 2</pre><p><a href=\"#top\">Haut de page</a></p></body></html>";
  return html;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string imageURL = argc > 1 ? argv[1] : "";
  StartAnalyzerLibraries(argc, argv);
  bool result = false;
  {
    THTMLReportPreview* form = GetHTMLReportPreview();
    TDemoCommandLoop loop(
        {{"geom",
          [&](const std::string&) {
            Say("window " + ScreenRectText(form));
            Say("viewer " + ScreenRectText(form->HTMLViewer));
          }},
         {"state",
          [&](const std::string&) {
            const QSize remote = imageURL.empty() ? QSize()
                                                  : form->HTMLViewer->Browser()
                                                        ->document()
                                                        ->resource(QTextDocument::ImageResource, QUrl(QString::fromStdString(imageURL)))
                                                        .value<QImage>()
                                                        .size();
            Say("state font=" + std::to_string(form->FontSize()) + " bigger=" + (form->ACBigger->Enabled() ? "1" : "0") +
                " smaller=" + (form->ACSmaller->Enabled() ? "1" : "0") + " remote=" + std::to_string(remote.width()) +
                "x" + std::to_string(remote.height()) + " caption=" + ToUTF8(form->Caption()));
          }},
         {"shot", SaveScreen}},
        [&] { form->SetModalResult(mrCancel); });
    form->OnShownModal = [](THTMLReportPreview*) { Say("ready"); };
    TWebRessourceList resources;
    resources.AddNamedRessource(u"local.png", GreenPNG(), "image/png");
    result = ShowHTMLReportPreview(u"Rapport de d\u00e9monstration", DemoPage(imageURL), &resources);
    Say(std::string("closed result=") + (result ? "1" : "0"));
  }
  StopAnalyzerLibraries();
  return 0;
}
