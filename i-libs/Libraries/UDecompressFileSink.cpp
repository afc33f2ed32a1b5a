// UDecompressFileSink: pieces travel from the decoder to the writer thread through one queue and
// come back through another, so the decoder waits only when every piece is being written or
// waiting to be; the writer keeps returning pieces after a failure, so the decoder never waits
// for ever, and learns of the failure at its next call.
#include "Libraries/UDecompressFileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

namespace {

// Writes every byte; 0, or the errno of the failure.
int WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = sys::write(fd, data, std::min<size_t>(length, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress on a non-empty write: never wait for ever
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

TFileDecompressSink::TFileDecompressSink(int fd, const String& fileName, int64_t budget, size_t pieceSize,
                                         bool startWriteBack)
    : FFd(fd),
      FStartWriteBack(startWriteBack),
      FFileName(fileName),
      FBudget(std::max<int64_t>(budget, 0)),
      FPieceSize(std::max<size_t>(pieceSize, 4096)),
      FMemory(new uint8_t[FPieceSize * kPieces]) {
  for (int i = 0; i < kPieces; ++i) FFree.Post(i);
  FWriter = std::thread([this] { WriterLoop(); });
}

TFileDecompressSink::~TFileDecompressSink() {
  FAbandon = true;
  FToWrite.Close();
  if (FWriter.joinable()) FWriter.join();
}

void TFileDecompressSink::WriterLoop() {
  TPiece piece;
  // The file's offsets: where the bytes written end, and up to where they went to write-back.
  const off_t start = FStartWriteBack ? sys::lseek(FFd, 0, SEEK_CUR) : 0;
  off_t written = std::max<off_t>(start, 0), handed = written;
  while (FToWrite.Wait(piece) == twItem) {
    if (FError == 0 && !FAbandon) {
      if (const int error = WriteAll(FFd, piece.Data, piece.Length)) FError = error;
      written += static_cast<off_t>(piece.Length);
      // The disk starts on what was written while the decoder goes on, so a flush at the end
      // waits only for the last pieces. Only a hint: a file system without it writes back later.
      if (FStartWriteBack && FError == 0 && written - handed >= kWriteBackStep) {
        ::sync_file_range(FFd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
        handed = written;
      }
    }
    FFree.Post(piece.Buffer);
  }
}

void TFileDecompressSink::CheckBudget(uint64_t more) const {
  if (more > static_cast<uint64_t>(FBudget - FSize))
    throw EDecompressBudget(Format(u"Couldn't write \"%s\": the decoded data passes the %d bytes allowed for it",
                                   {FFileName, FBudget}));
}

void TFileDecompressSink::RaiseWriteError() const {
  if (const int error = FError)
    throw EFileSave(Format(u"Couldn't write \"%s\": %s", {FFileName, SysErrorMessage(error)}));
}

uint8_t* TFileDecompressSink::Room(size_t& length) {
  VT_ASSERT(!FFinished);
  if (FCurrent < 0) {
    RaiseWriteError();
    FFree.Wait(FCurrent);
    FUsed = 0;
  }
  length = FPieceSize - FUsed;
  return FMemory.get() + static_cast<size_t>(FCurrent) * FPieceSize + FUsed;
}

void TFileDecompressSink::Commit(size_t length) {
  if (length == 0) return;
  CheckBudget(length);
  FUsed += length;
  FSize += static_cast<int64_t>(length);
  if (FUsed == FPieceSize) HandOver();
}

void TFileDecompressSink::HandOver() {
  if (FCurrent < 0) return;
  if (FUsed == 0) {
    FFree.Post(FCurrent);
  } else {
    FToWrite.Post({FMemory.get() + static_cast<size_t>(FCurrent) * FPieceSize, FUsed, FCurrent});
  }
  FCurrent = -1;
  FUsed = 0;
}

void TFileDecompressSink::WaitForWriter() {
  HandOver();
  for (int i = 0; i < kPieces; ++i) {
    int piece = -1;
    FFree.Wait(piece);
  }
}

void TFileDecompressSink::ReturnPieces() {
  for (int i = 0; i < kPieces; ++i) FFree.Post(i);
}

void TFileDecompressSink::Write(const uint8_t* data, size_t length) {
  // Short runs are copied into pieces, so their writes overlap what the decoder does next; a
  // long buffer is written from where it is, once the pieces before it are out.
  if (length < FPieceSize) return TDecompressSink::Write(data, length);
  VT_ASSERT(!FFinished);
  CheckBudget(length);
  WaitForWriter();
  const int error = FError != 0 ? static_cast<int>(FError) : WriteAll(FFd, data, length);
  ReturnPieces();
  if (error != 0) {
    FError = error;
    RaiseWriteError();
  }
  FSize += static_cast<int64_t>(length);
}

void TFileDecompressSink::Expect(uint64_t length) { CheckBudget(length); }

void TFileDecompressSink::Finish() {
  if (FFinished) return;
  WaitForWriter();
  FFinished = true;
  FToWrite.Close();
  FWriter.join();
  RaiseWriteError();
}

}  // namespace vt
