#include "platform/gui/Fonts.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>

namespace vt {

namespace {

// Scalable font files that Debian installs outside fontconfig's folders (package fonts-wine). Its
// MS Sans Serif and Courier are bitmap strikes of a few sizes only, so they are not taken.
const char* const kPrivateFontFiles[] = {
    "/usr/share/wine/fonts/tahoma.ttf",
    "/usr/share/wine/fonts/tahomabd.ttf",
};

}  // namespace

const std::vector<TFontSubstitute>& FontSubstitutes() {
  // Liberation Sans, Serif and Mono have the advance widths of Arial, Times New Roman and Courier
  // New. No free font has Segoe UI's or Consolas's widths: Liberation Sans is within a few per
  // cent of Segoe UI, Liberation Mono is the closest fixed pitch to Consolas (0.60 em against
  // 0.55 em), and DejaVu is the last resort of each.
  static const std::vector<TFontSubstitute> table = {
      {"Arial", {"Liberation Sans", "DejaVu Sans"}},
      {"Times New Roman", {"Liberation Serif", "DejaVu Serif"}},
      {"Courier New", {"Liberation Mono", "DejaVu Sans Mono"}},
      {"Courier", {"Liberation Mono", "DejaVu Sans Mono"}},
      {"Tahoma", {"Liberation Sans", "DejaVu Sans"}},
      {"MS Sans Serif", {"Tahoma", "Liberation Sans", "DejaVu Sans"}},
      {"Microsoft Sans Serif", {"Tahoma", "Liberation Sans", "DejaVu Sans"}},
      {"Segoe UI", {"Liberation Sans", "DejaVu Sans"}},
      {"Consolas", {"Liberation Mono", "DejaVu Sans Mono"}},
  };
  return table;
}

void InstallFontSubstitutes() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const char* path : kPrivateFontFiles)
    if (QFile::exists(QString::fromLatin1(path))) QFontDatabase::addApplicationFont(QString::fromLatin1(path));
  for (const TFontSubstitute& s : FontSubstitutes()) {
    const QString family = QString::fromLatin1(s.Family);
    // A family that is really there (Tahoma from the file above) needs no stand-in.
    if (QFontDatabase::hasFamily(family)) continue;
    QFont::removeSubstitutions(family);
    QFont::insertSubstitutions(family, s.Substitutes);
  }
}

QString ResolvedFontFamily(const QString& family) { return QFontInfo(QFont(family)).family(); }

}  // namespace vt
