/*
 * Copies a font's attributes one by one, keeping the source's density or rescaling the height to a
 * new one.
 */
#include "Libraries/UFontUtils.h"

namespace vt {

void AssignFontScaled(TFont* dest, const TFont* source, int32_t ppi) {
  dest->SetPixelsPerInch(ppi);
  dest->SetName(source->Name());
  dest->SetStyle(source->Style());
  dest->SetColor(source->Color());
  const int32_t sourcePpi = source->PixelsPerInch();
  // The 64-bit product cannot overflow: height -11 at 96 taken to 144 gives -1584 / 96 = -16.
  dest->SetHeight(sourcePpi != 0 ? static_cast<int32_t>(static_cast<int64_t>(ppi) * source->Height() / sourcePpi)
                                 : source->Height());
}

void AssignFontExact(TFont* dest, const TFont* source) {
  dest->SetPixelsPerInch(source->PixelsPerInch());
  dest->SetName(source->Name());
  dest->SetStyle(source->Style());
  dest->SetColor(source->Color());
  dest->SetHeight(source->Height());
}

}  // namespace vt
