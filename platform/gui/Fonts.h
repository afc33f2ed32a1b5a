// Fonts: the families the program's windows name, mapped onto fonts this machine has. The windows
// are laid out for the original platform's fonts (a column sized for a date in Arial, a label box
// sized for its caption in Segoe UI), so each named family resolves to a free font with the same
// widths where one exists: Liberation for Arial, Courier New and Times New Roman, Wine's Tahoma for
// Tahoma and MS Sans Serif (the original's own substitute for it), and the nearest in width for
// the families no free font matches (Segoe UI, Consolas). Main thread, after the Qt application
// exists.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace vt {

// One named family and the installed families that stand in for it, best first.
struct TFontSubstitute {
  const char* Family;
  QStringList Substitutes;
};

// The mapping, in the order it is installed.
const std::vector<TFontSubstitute>& FontSubstitutes();

// Registers the font files that fontconfig does not list (Wine's Tahoma) and installs the mapping
// as Qt font substitutions. Idempotent; missing files are skipped, so a family then falls back to
// its next substitute.
void InstallFontSubstitutes();

// The installed family that a named family is drawn with (Qt's own match, after the mapping).
QString ResolvedFontFamily(const QString& family);

}  // namespace vt
