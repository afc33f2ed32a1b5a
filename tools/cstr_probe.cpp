// cstr_probe: the compressed-string format from the command line, for cross-checks against
// independent libraries and for making fixtures.
//
//   cstr_probe pack <format code 0..9> <input file> <output file>   CompressString, seed 0
//   cstr_probe unpack <input file> <output file>                    DeCompressString, seed 0
//   cstr_probe stream <input file> <output file>                    DeCompressStringToSink into a
//                                                                   file sink, seed 0
//
// Exit code 0 on success; 2 with the usage for bad arguments; 1 with the error's message on stderr
// otherwise (a missing or unreadable input included: nothing is written then).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UDecompressFileSink.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

// The whole input file; raises when it is missing, unreadable or not a regular file (an empty
// result would otherwise be written as if it were the data).
vt::RawByteString ReadInput(const vt::String& fileName) {
  struct stat st {};
  if (vt::sys::stat(vt::UTF8Encode(fileName).c_str(), &st) != 0)
    throw vt::Exception(u"Cannot open \"" + fileName + u"\": " + vt::SysErrorMessage(errno));
  if (!S_ISREG(st.st_mode)) throw vt::Exception(u"Cannot read \"" + fileName + u"\": not a regular file");
  vt::TFileStream file(fileName, vt::fmOpenRead | vt::fmShareDenyNone);
  return file.ReadRaw(-1);
}

// The streaming road into a new file (created or truncated).
void StreamToFile(const vt::RawByteString& data, const vt::String& fileName) {
  const int fd = vt::sys::open(vt::UTF8Encode(fileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw vt::Exception(u"Cannot create \"" + fileName + u"\": " + vt::SysErrorMessage(errno));
  try {
    vt::TFileDecompressSink sink(fd, fileName);
    vt::DeCompressStringToSink(data, 0, sink);
  } catch (...) {
    vt::sys::close(fd);
    throw;
  }
  if (vt::sys::close(fd) != 0) throw vt::Exception(u"Cannot write \"" + fileName + u"\": " + vt::SysErrorMessage(errno));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vt;
  const bool pack = argc == 5 && std::strcmp(argv[1], "pack") == 0 && std::strlen(argv[2]) == 1 && argv[2][0] >= '0' &&
                    argv[2][0] <= '9';
  const bool unpack = argc == 4 && std::strcmp(argv[1], "unpack") == 0;
  const bool stream = argc == 4 && std::strcmp(argv[1], "stream") == 0;
  if (!pack && !unpack && !stream) {
    std::fprintf(stderr, "usage: cstr_probe pack <code> <in> <out> | cstr_probe unpack|stream <in> <out>\n");
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  int rc = 0;
  try {
    const String in = UTF8Decode(argv[pack ? 3 : 2]);
    const String out = UTF8Decode(argv[pack ? 4 : 3]);
    const RawByteString data = ReadInput(in);
    if (pack)
      SaveStringToFile(out, CompressString(data, 0, static_cast<uint8_t>(argv[2][0] - '0')));
    else if (stream)
      StreamToFile(data, out);
    else
      SaveStringToFile(out, DeCompressString(data, 0));
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
