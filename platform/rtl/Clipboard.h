// Clipboard: the system clipboard as the libraries below the widget layer see it. Formats are
// registered by name (the same number for the same name, every time, in the whole process); the
// clipboard holds one byte payload per format and one plain text. The widget layer installs a port
// backed by the desktop clipboard at start-up; until then (and in tests) an in-process clipboard
// serves. Used from the thread that owns the windows.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

class IClipboardPort {
 public:
  virtual ~IClipboardPort() = default;
  // False when the clipboard cannot be opened now (another program holds it).
  virtual bool Open() = 0;
  virtual void Close() = 0;
  // Removes every format and the text.
  virtual void Clear() = 0;
  virtual void SetText(const String& text) = 0;
  virtual void SetData(unsigned format, const RawByteString& data) = 0;
  // False when the clipboard holds nothing under the format.
  virtual bool GetData(unsigned format, RawByteString& data) = 0;
};

// The number of a named format (numbers start at 0xC000, as private formats do; names compared
// without regard to ASCII case); 0 for an empty name. One table for the whole process: the widget
// layer's clipboard uses the same numbers.
unsigned RegisterClipboardFormat(const String& name);
// The name a format was registered under; empty for an unknown number.
String ClipboardFormatName(unsigned format);

// The current clipboard port (never null). The widget layer's own clipboard object is Clipboard()
// (platform/gui/Clipbrd.h).
IClipboardPort& ClipboardPort();
// Installs a port (not owned; null restores the in-process clipboard).
void SetClipboardPort(IClipboardPort* port);

}  // namespace vt
