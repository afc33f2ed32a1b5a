#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/rtl/FileIO.h"
#include "platform/rtl/LargeBuffers.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TStream, TObject)
VT_IMPLEMENT_CLASS(THandleStream, TStream)
VT_IMPLEMENT_CLASS(TFileStream, THandleStream)
VT_IMPLEMENT_CLASS(TCustomMemoryStream, TStream)
VT_IMPLEMENT_CLASS_CREATE(TMemoryStream, TCustomMemoryStream)
VT_IMPLEMENT_CLASS_CREATE(TStringStream, TStream)

// ---- TStream

int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

String TStream::TransferErrorMessage(bool writing) const {
  return writing ? u"Stream write error" : u"Stream read error";
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Read(p, count);
    if (n <= 0) throw EReadError(TransferErrorMessage(false));
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Write(p, count);
    if (n <= 0) throw EWriteError(TransferErrorMessage(true));
    p += n;
    count -= n;
  }
}

int64_t TStream::CopyFrom(TStream* source, int64_t count) {
  if (count == 0) {
    // A source whose position cannot be set or whose size cannot be known (a failed seek) is an
    // error, never a copy of nothing.
    if (source->Seek(0, soBeginning) != 0 || (count = source->Size()) < 0)
      throw EReadError(source->TransferErrorMessage(false));
  }
  const int64_t total = count;
  constexpr int64_t kBuffer = 1 << 16;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(count, kBuffer)));
  while (count > 0) {
    const int64_t n = std::min(count, kBuffer);
    source->ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return total;
}

RawByteString TStream::ReadRaw(int64_t count) {
  // A failed seek is an error, never a short result.
  const int64_t position = Position();
  if (position < 0) throw EReadError(TransferErrorMessage(false));
  const int64_t size = Size();
  if (size < 0) throw EReadError(TransferErrorMessage(false));
  const int64_t remaining = size - position;
  if (count < 0 || count > remaining) count = remaining < 0 ? 0 : remaining;
  RawByteString s(static_cast<size_t>(count), '\0');
  if (count > 0) ReadBuffer(s.data(), count);
  return s;
}

// ---- THandleStream

int64_t THandleStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = sys::read(FHandle, buffer, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    FLastError = n < 0 ? errno : 0;
    return n < 0 ? 0 : n;
  }
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = sys::write(FHandle, buffer, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a full disk, as everywhere in FileIO.
    FLastError = n < 0 ? errno : n == 0 ? ENOSPC : 0;
    return n < 0 ? 0 : n;
  }
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = sys::lseek(FHandle, offset, whence);
  if (r < 0) {
    // Raised, never answered as -1: a writer that records offsets (an archive's entries) or moves
    // back to patch a header would take -1 for a position and write a damaged file as done.
    FLastError = errno;
    String text = u"Stream seek error";
    if (!FFileName.empty()) text += u" \"" + FFileName + u"\"";
    throw EStreamError(text + (FFileName.empty() ? u": " : u".\r\n") + SysErrorMessage(FLastError));
  }
  return r;
}

String THandleStream::TransferErrorMessage(bool writing) const {
  String text = TStream::TransferErrorMessage(writing);
  if (!FFileName.empty()) text += u" \"" + FFileName + u"\"";
  if (FLastError != 0) text += (FFileName.empty() ? u": " : u".\r\n") + SysErrorMessage(FLastError);
  return text;
}

void THandleStream::SetSize(int64_t newSize) {
  if (sys::ftruncate(FHandle, newSize) != 0) RaiseLastOSError();
  if (Position() > newSize) Seek(newSize, soBeginning);
}

// ---- saving whole files

void SaveFileThroughStream(const String& fileName, const std::function<void(TStream* file)>& write) {
  try {
    ReplaceFileAtomically(fileName, [&](int fd, const std::string&) {
      THandleStream file(fd, fileName);
      write(&file);
    });
  } catch (const ESaveTargetRefused& e) {
    String reason = e.Reason;
    if (!reason.empty() && reason[0] >= u'a' && reason[0] <= u'z') reason[0] = static_cast<Char>(reason[0] - 32);
    throw EFCreateError(u"Cannot create file \"" + fileName + u"\". " + reason);
  } catch (const EOSError& e) {
    throw EFCreateError(u"Cannot create file \"" + fileName + u"\". " + SysErrorMessage(e.ErrorCode));
  }
}

// ---- TFileStream

TFileStream::TFileStream(const String& fileName, uint16_t mode) : TFileStream(fileName, mode, 0666) {}

TFileStream::TFileStream(const String& fileName, uint16_t mode, unsigned permissions)
    : THandleStream(-1, fileName) {
  const std::string path = UTF8Encode(fileName);
  if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
    // Only a regular file (reached through links or not) is truncated: a FIFO would block the
    // open, a device would be written to, a directory cannot be. Checked before the open (which
    // can itself act on a device) and again on the descriptor, which is opened without
    // truncating or waiting, so nothing but a regular file that may be written is ever emptied.
    auto refuse = [&] {
      throw EFCreateError(u"Cannot create file \"" + fileName + u"\". It exists and is not a regular file");
    };
    struct stat st {};
    if (sys::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse();
    FHandle = OpenRegularFile(path, O_RDWR | O_CREAT | O_TRUNC, permissions).Release();
    if (FHandle < 0) {
      const int e = errno;
      if (e == kNotRegularFile) refuse();
      throw EFCreateError(u"Cannot create file \"" + fileName + u"\". " + SysErrorMessage(e));
    }
    return;
  }
  int flags = O_CLOEXEC;
  switch (mode & 3) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  // Only a regular file is opened: a FIFO without a writer would block the open (and its reader
  // forever), a device is no file to load or save.
  FHandle = OpenRegularFile(path, flags).Release();
  if (FHandle < 0) {
    const int e = errno;
    throw EFOpenError(u"Cannot open file \"" + fileName + u"\". " + OpenFailureText(e));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) sys::close(FHandle);
}

// ---- memory streams

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || FPosition >= FSize) return 0;
  const int64_t n = std::min(count, FSize - FPosition);
  std::memcpy(buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
  FPosition = base + offset;
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* stream) {
  if (FSize) stream->WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const String& fileName) {
  SaveFileThroughStream(fileName, [this](TStream* file) { SaveToStream(file); });
}

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  if (newCapacity < FSize) newCapacity = FSize;
  if (newCapacity == FCapacity) return;
  if (newCapacity == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = 0;
    return;
  }
  auto* p = static_cast<uint8_t*>(std::realloc(FMemory, static_cast<size_t>(newCapacity)));
  if (!p) throw EOutOfMemory(u"Out of memory while expanding memory stream");
  FMemory = p;
  FCapacity = newCapacity;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  const int64_t old = FSize;
  if (newSize > FCapacity) {
    // Grow in 8 KiB steps like the platform, at least by a quarter for large streams.
    int64_t cap = (newSize + 0x1FFF) & ~int64_t(0x1FFF);
    if (cap < FCapacity + FCapacity / 4) cap = FCapacity + FCapacity / 4;
    SetCapacity(cap);
  }
  FSize = newSize;
  if (old > newSize && FPosition > newSize) FPosition = newSize;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  if (end > FSize) SetSize(end);
  std::memcpy(FMemory + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  FSize = 0;
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream* stream) {
  stream->SetPosition(0);
  const int64_t count = stream->Size();
  SetSize(count);
  if (count) stream->ReadBuffer(FMemory, count);
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const String& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

int64_t TStringStream::Read(void* buffer, int64_t count) {
  const int64_t size = static_cast<int64_t>(FData.size());
  if (count <= 0 || FPosition >= size) return 0;
  const int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TStringStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  // Room grows as the string's own would (at least twice), a large one for huge pages.
  const auto needed = static_cast<size_t>(end);
  if (needed > FData.capacity()) ReserveLarge(FData, std::max(needed, 2 * FData.capacity()));
  if (FPosition == static_cast<int64_t>(FData.size())) {
    // At the end the bytes are appended: a large value is not cleared before it is copied.
    FData.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
  } else {
    if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  }
  FPosition = end;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : static_cast<int64_t>(FData.size());
  FPosition = base + offset;
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TStringStream::SetSize(int64_t newSize) {
  FData.resize(static_cast<size_t>(newSize < 0 ? 0 : newSize));
  if (FPosition > newSize) FPosition = newSize;
}

}  // namespace vt
