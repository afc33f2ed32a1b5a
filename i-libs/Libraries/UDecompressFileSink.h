// UDecompressFileSink: the sink of the streaming decoder (UCompressor) that writes the decoded
// bytes of a compressed string to an open file as they come, so that a decoded database goes
// from its ".errlog" to its copy without being held in memory.
//
// A writer thread of the sink's own writes each full piece while the decoder fills the next (three
// pieces of a fixed size in all); a long buffer the decoder holds ("UCL", "SLZ", "RAW") is written
// from where it is. Writes retry on EINTR and go on after short writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/PostQueue.h"
#include "platform/rtl/Types.h"

namespace vt {

// A decode that would write more than its file sink's budget.
VT_EXCEPTION(EDecompressBudget, EFileSave);

// The budget of a file sink that has none.
constexpr int64_t kNoSinkBudget = INT64_MAX;

// Writes the decoded bytes to `fd` (open for writing; written from its current offset; not
// owned, never closed). `fileName` names the file in errors. `budget`: the most bytes the sink
// may write (the caller bounds a copy by the free space of its folder, say); a decode that would
// pass it raises EDecompressBudget "Couldn't write "<file>": the decoded data passes the <budget>
// bytes allowed for it" before writing beyond it, and as soon as the decoder knows the length
// ahead (Expect). A failed write raises EFileSave "Couldn't write "<file>": <system text>" ("No
// space left on device" for ENOSPC) from the decoder's next call into the sink or from Finish;
// nothing more is written after it.
//
// `startWriteBack`: each few MiB written are handed to the disk's write-back at once
// (sync_file_range), for a file that is flushed afterwards: the flush then waits for the last
// pieces only.
//
// Used by one decode on one thread (the writer thread is the sink's own). A sink destroyed before
// Finish stops its writer at once and drops the pieces not yet written; the file then holds a
// part of the output, which the caller removes.
class TFileDecompressSink final : public TDecompressSink {
 public:
  static constexpr size_t kDefaultPieceSize = 1u << 20;

  TFileDecompressSink(int fd, const String& fileName, int64_t budget = kNoSinkBudget,
                      size_t pieceSize = kDefaultPieceSize, bool startWriteBack = false);
  ~TFileDecompressSink() override;
  TFileDecompressSink(const TFileDecompressSink&) = delete;
  TFileDecompressSink& operator=(const TFileDecompressSink&) = delete;

  uint8_t* Room(size_t& length) override;
  void Commit(size_t length) override;
  void Write(const uint8_t* data, size_t length) override;
  void Expect(uint64_t length) override;
  // Writes the last piece and waits for every write; raises the first write error.
  void Finish() override;

  // Bytes given to the sink so far (written, or waiting to be).
  int64_t Size() const { return FSize; }

 private:
  static constexpr int kPieces = 3;
  struct TPiece {
    const uint8_t* Data = nullptr;
    size_t Length = 0;
    int Buffer = -1;
  };

  void WriterLoop();
  void CheckBudget(uint64_t more) const;
  void RaiseWriteError() const;
  void HandOver();       // the current piece (if it holds bytes) goes to the writer
  void WaitForWriter();  // every piece back: nothing is being written
  void ReturnPieces();

  static constexpr off_t kWriteBackStep = 8 << 20;

  const int FFd;
  const bool FStartWriteBack;  // hand what was written to the disk's write-back as it goes
  const String FFileName;
  const int64_t FBudget;
  const size_t FPieceSize;
  std::unique_ptr<uint8_t[]> FMemory;  // kPieces pieces of FPieceSize bytes
  TPostQueue<TPiece> FToWrite;
  TPostQueue<int> FFree;
  std::atomic<int> FError{0};       // errno of the first failed write
  std::atomic<bool> FAbandon{false};  // set by the destructor: write nothing more
  int FCurrent = -1;                // the piece the decoder fills, or none
  size_t FUsed = 0;                 // bytes in it
  int64_t FSize = 0;
  bool FFinished = false;
  std::thread FWriter;
};

}  // namespace vt
