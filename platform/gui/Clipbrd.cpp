/*
 * Wraps Qt's desktop clipboard in one process-wide TClipboard and offers it to the runtime as its
 * clipboard port. Writes made between Open and the matching Close gather in a single QMimeData,
 * FPending, and reach the desktop together; outside such a group a write goes out at once and
 * replaces the content. Reads ask the desktop clipboard directly, so pending data shows up there
 * only after the outermost Close.
 */
#include "platform/gui/Clipbrd.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <mutex>
#include <vector>

#include "platform/gui/Graphics.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TClipboard, TPersistent)

namespace {

// An empty result means the format number has no registered name; HasFormat then answers false and
// SetBuffer throws.
QString MimeOf(TClipboardFormat f) {
  const String name = ClipboardFormatName(f);
  return name.empty() ? QString() : QStringLiteral("application/x-vantrel-") + ToQString(name);
}

}  // namespace

TClipboardFormat ClipboardFormatOfClass(const String& className) { return RegisterClipboardFormat(u"CF_" + className); }

namespace {

// The runtime's clipboard port over the desktop clipboard.
class TDesktopClipboardPort : public IClipboardPort {
 public:
  bool Open() override {
    Clipboard()->Open();
    return true;
  }
  void Close() override { Clipboard()->Close(); }
  void Clear() override { Clipboard()->Clear(); }
  void SetText(const String& text) override { Clipboard()->SetAsText(text); }
  void SetData(unsigned format, const RawByteString& data) override { Clipboard()->SetBuffer(format, data); }
  bool GetData(unsigned format, RawByteString& data) override {
    // Without this test a missing format would be reported as success with empty data.
    if (!Clipboard()->HasFormat(format)) return false;
    data = Clipboard()->GetAsBuffer(format);
    return true;
  }
};

TDesktopClipboardPort gDesktopPort;

}  // namespace

void RegisterStandardClipboardFormats() { SetClipboardPort(&gDesktopPort); }

void UnregisterClipboardPort() { SetClipboardPort(nullptr); }

void TClipboard::Open() {
  // Only the outermost Open starts a new QMimeData; nested ones just raise the count and keep
  // filling the same object.
  if (FOpenCount++ == 0) FPending = new QMimeData();
}

void TClipboard::Close() {
  if (FOpenCount == 0) return;
  if (--FOpenCount == 0) Commit();
}

void TClipboard::Commit() {
  auto* data = static_cast<QMimeData*>(FPending);
  // Cleared before the hand-over, because the object belongs to Qt from then on and must not be
  // filled or deleted here.
  FPending = nullptr;
  if (data) QGuiApplication::clipboard()->setMimeData(data);  // the clipboard takes ownership
}

void TClipboard::Clear() {
  // Within a group only the data gathered so far is dropped; the desktop keeps its content until
  // the outermost Close.
  if (FPending) {
    delete static_cast<QMimeData*>(FPending);
    FPending = new QMimeData();
    return;
  }
  QGuiApplication::clipboard()->clear();
}

bool TClipboard::HasFormat(TClipboardFormat format) const {
  const QMimeData* d = QGuiApplication::clipboard()->mimeData();
  if (!d) return false;
  switch (format) {
    case CF_TEXT: case CF_UNICODETEXT: return d->hasText();
    case CF_BITMAP: return d->hasImage();
    default: {
      const QString mime = MimeOf(format);
      return !mime.isEmpty() && d->hasFormat(mime);
    }
  }
}

String TClipboard::AsText() const { return FromQString(QGuiApplication::clipboard()->text()); }

void TClipboard::SetAsText(const String& text) {
  if (FPending) {
    static_cast<QMimeData*>(FPending)->setText(ToQString(text));
    return;
  }
  QGuiApplication::clipboard()->setText(ToQString(text));
}

RawByteString TClipboard::GetAsBuffer(TClipboardFormat format) const {
  const QMimeData* d = QGuiApplication::clipboard()->mimeData();
  if (!d) return RawByteString();
  if (format == CF_TEXT || format == CF_UNICODETEXT) {
    const QByteArray b = d->text().toUtf8();
    return RawByteString(b.constData(), static_cast<size_t>(b.size()));
  }
  const QByteArray b = d->data(MimeOf(format));
  return RawByteString(b.constData(), static_cast<size_t>(b.size()));
}

void TClipboard::SetBuffer(TClipboardFormat format, const RawByteString& data) {
  const QString mime = MimeOf(format);
  // Thrown before Open, so a refused format leaves the open count untouched.
  if (mime.isEmpty()) throw EInvalidOperation(u"Unregistered clipboard format");
  // Outside a group the call opens and closes one of its own; inside one it only adds to the
  // caller's pending data.
  const bool own = !FPending;
  if (own) Open();
  static_cast<QMimeData*>(FPending)->setData(mime, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
  if (own) Close();
}

void TClipboard::Assign(TPersistent* source) {
  if (auto* b = dynamic_cast<TBitmap*>(source)) {
    const bool own = !FPending;
    if (own) Open();
    static_cast<QMimeData*>(FPending)->setImageData(b->ToImage());
    if (own) Close();
    return;
  }
  TPersistent::Assign(source);
}

bool TClipboard::GetBitmap(TBitmap* bitmap) const {
  const QMimeData* d = QGuiApplication::clipboard()->mimeData();
  if (!d || !d->hasImage()) return false;
  bitmap->SetImage(qvariant_cast<QImage>(d->imageData()).convertToFormat(QImage::Format_ARGB32));
  return true;
}

TClipboard* Clipboard() {
  static TClipboard c;
  return &c;
}

}  // namespace vt
