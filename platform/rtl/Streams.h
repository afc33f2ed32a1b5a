// Streams: the platform's byte-stream classes. `TStream` is the abstract base (64-bit positions);
// `THandleStream` and `TFileStream` work on a POSIX file descriptor; `TMemoryStream`,
// `TBytesStream` and `TStringStream` keep their bytes in memory.
//
// ReadBuffer and WriteBuffer raise EReadError "Stream read error" / EWriteError "Stream write
// error" on a short transfer, as the platform does; a stream on a file adds the file's name and
// the system's reason. A stream is used by one thread at a time.
#pragma once

#include <functional>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream : public TObject {
  VT_CLASS(TStream, TObject)
 public:
  // Reads up to count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes up to count bytes; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; returns the new position. A file stream whose position cannot be moved
  // or read raises EStreamError naming the file (memory streams clamp and never fail).
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source (count 0: the whole source from its start). Returns the count.
  int64_t CopyFrom(TStream* source, int64_t count);

  // Byte-string helpers: what remains (or count bytes) as one string; write a whole string.
  RawByteString ReadRaw(int64_t count);
  void WriteRaw(std::string_view data) { WriteBuffer(data.data(), static_cast<int64_t>(data.size())); }

 protected:
  // The message of a failed transfer: "Stream read error" or "Stream write error", and what the
  // stream knows of the cause.
  virtual String TransferErrorMessage(bool writing) const;
};

// File open modes: fmCreate, or one access mode ORed with a share mode (share modes are kept for
// the callers' sake; POSIX has no mandatory share locks).
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

class THandleStream : public TStream {
  VT_CLASS(THandleStream, TStream)
 public:
  // The stream does not own the descriptor. `fileName` names the file in transfer errors.
  explicit THandleStream(int handle, String fileName = {}) : FHandle(handle), FFileName(std::move(fileName)) {}
  int Handle() const { return FHandle; }
  const String& FileName() const { return FFileName; }
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

 protected:
  // "Stream write error "<file>".\r\n<the system's text>" as far as they are known.
  String TransferErrorMessage(bool writing) const override;
  int FHandle = -1;
  String FFileName;
  int FLastError = 0;  // why the last read or write (or a seek since) failed; 0: it went
};

// Saves a file whole through a stream: `write` fills a new temporary file beside `fileName`,
// which then replaces it in one step (FileIO's ReplaceFileAtomically: a link to a regular file is
// followed, the old content stays until the new one is complete). A target that cannot be
// created raises EFCreateError "Cannot create file "%s". %s" (a folder, FIFO, device or socket
// there: "... It exists and is not a regular file"); errors of `write` pass through.
void SaveFileThroughStream(const String& fileName, const std::function<void(TStream* file)>& write);

// A file opened by name; raises EFCreateError "Cannot create file "%s". %s" or EFOpenError
// "Cannot open file "%s". %s" with the system's text. fmCreate truncates only a regular file (a
// link to one included): any other thing at the path raises EFCreateError "Cannot create file
// "%s". It exists and is not a regular file" and is left alone. Owns and closes its descriptor.
class TFileStream : public THandleStream {
  VT_CLASS(TFileStream, THandleStream)
 public:
  TFileStream(const String& fileName, uint16_t mode);
  // fmCreate with explicit permission bits for the new file (0600 for private files).
  TFileStream(const String& fileName, uint16_t mode, unsigned permissions);
  ~TFileStream() override;
};

class TCustomMemoryStream : public TStream {
  VT_CLASS(TCustomMemoryStream, TStream)
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  const uint8_t* Memory() const { return FMemory; }
  uint8_t* Memory() { return FMemory; }
  void SaveToStream(TStream* stream);
  void SaveToFile(const String& fileName);

 protected:
  void SetPointer(uint8_t* memory, int64_t size) {
    FMemory = memory;
    FSize = size;
  }
  uint8_t* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

class TMemoryStream : public TCustomMemoryStream {
  VT_CLASS(TMemoryStream, TCustomMemoryStream)
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int64_t Write(const void* buffer, int64_t count) override;
  void SetSize(int64_t newSize) override;
  void Clear();
  void LoadFromStream(TStream* stream);
  void LoadFromFile(const String& fileName);
  int64_t Capacity() const { return FCapacity; }
  void SetCapacity(int64_t newCapacity);

 private:
  int64_t FCapacity = 0;
};

// A memory stream whose bytes are a byte string (DataString gives them back).
class TStringStream : public TStream {
  VT_CLASS(TStringStream, TStream)
 public:
  TStringStream() = default;
  explicit TStringStream(RawByteString data) : FData(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;
  const RawByteString& DataString() const { return FData; }
  RawByteString& DataStringRef() { return FData; }

 private:
  RawByteString FData;
  int64_t FPosition = 0;
};

}  // namespace vt
