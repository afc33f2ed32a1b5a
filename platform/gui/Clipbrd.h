// Clipbrd: the system clipboard. Besides text it carries raw data under registered formats; a
// format is registered by name and travels as the MIME type "application/x-vantrel-" + name, so
// two programs of the system that register the same name understand each other. Persistent
// objects travel under the format "CF_" + their class name (ClipboardFormatOfClass). Main thread.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/rtl/Clipboard.h"

namespace vt {

class TBitmap;

using TClipboardFormat = uint32_t;
enum : TClipboardFormat { CF_TEXT = 1, CF_BITMAP = 2, CF_UNICODETEXT = 13 };

// Format numbers and names: RegisterClipboardFormat and ClipboardFormatName of the runtime
// (platform/rtl/Clipboard.h), one table for the whole process.
// The format of a persistent class's objects: "CF_" + class name.
TClipboardFormat ClipboardFormatOfClass(const String& className);
// Start-up step: the standard text and bitmap formats, and the desktop clipboard as the runtime's
// clipboard port (so the libraries below the widget layer copy and paste through it too).
void RegisterStandardClipboardFormats();
// Shut-down step: the runtime's clipboard port back to the in-process one.
void UnregisterClipboardPort();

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
