// Clipbrd: the system clipboard. Besides text it carries raw data under registered formats; a
// format is registered by name and travels as the MIME type "application/x-vantrel-" + name, so
// two programs of the system that register the same name understand each other. Persistent
// objects travel under the format "CF_" + their class name (ClipboardFormatOfClass). Main thread.
#pragma once

#include "platform/rtl/Classes.h"

namespace vt {

class TBitmap;

using TClipboardFormat = uint32_t;
enum : TClipboardFormat { CF_TEXT = 1, CF_BITMAP = 2, CF_UNICODETEXT = 13 };

// The format number of a name (from 0xC000, the same number for the same name, names compared
// without regard to case); 0 for an empty name.
TClipboardFormat RegisterClipboardFormat(const String& name);
// The registered name of a format, empty when unknown.
String ClipboardFormatName(TClipboardFormat format);
// The format of a persistent class's objects: "CF_" + class name.
TClipboardFormat ClipboardFormatOfClass(const String& className);
// Start-up step: the standard text and bitmap formats.
void RegisterStandardClipboardFormats();

class TClipboard : public TPersistent {
  VT_CLASS(TClipboard, TPersistent)
 public:
  // Open/Close group several Set calls into one clipboard content (nesting counted).
  void Open();
  void Close();
  void Clear();
  bool HasFormat(TClipboardFormat format) const;
  String AsText() const;
  void SetAsText(const String& text);
  // Raw bytes under a registered format (or CF_TEXT as UTF-8).
  RawByteString GetAsBuffer(TClipboardFormat format) const;
  void SetBuffer(TClipboardFormat format, const RawByteString& data);
  void Assign(TPersistent* source) override;  // a TBitmap: CF_BITMAP
  // The clipboard's bitmap into `bitmap`; false when there is none.
  bool GetBitmap(TBitmap* bitmap) const;

 private:
  void Commit();
  int FOpenCount = 0;
  void* FPending = nullptr;  // QMimeData being filled while open
};

// The process's clipboard object.
TClipboard* Clipboard();

}  // namespace vt
