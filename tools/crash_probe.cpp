// crash_probe: the process error log and the crash report on the command line, so that
// independent python code can check what they write. It starts and stops the core library like
// the program does (so the error log is configured from the settings and the registry and gets
// the start and stop lines).
//
//   crash_probe report [--twice]       prints the crash report of an EConvertError raised by
//                                      RaiseProbeError, with two inner exceptions; --twice puts
//                                      its "Exception" section first as well (as the crash page);
//                                      any other argument only shows in "CommandLine"
//   crash_probe log CLASS SUMMARY DETAILS
//                                      writes one line through CrashLog (texts in UTF-8)
//   crash_probe logfile                prints the error log's file and rotation size
//
// Prints "error: ..." and exits with 1 on an error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashReport.h"
#include "Libraries/UCrashTools.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

// The routine that raises: the report's "ExceptAddr" must lead back to it.
[[gnu::noinline]] void RaiseProbeError() {
  auto innermost = std::make_shared<vt::EListError>(vt::U("List index out of bounds (3) \u00e9"));
  auto middle = std::make_shared<vt::EFOpenError>(u"Cannot open file \"C:\\x.sql3\"");
  middle->InnerException = innermost;
  vt::EConvertError e(vt::U("'12,5\u20ac' is not a valid integer value\r\n</script><!--"));
  e.InnerException = middle;
  throw e;
}

int Report(bool twice) {
  try {
    RaiseProbeError();
  } catch (const vt::Exception& e) {
    if (twice) vt::RegisterCrashReporterFirst(std::make_unique<vt::TExceptionCrashReporter>(&e));
    const std::string json = vt::ExceptionToJSONReport(e);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    // The section registered first refers to `e`, which ends here: leave with a fresh registry.
    vt::FiniCrashReport();
  }
  return 0;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report") return Report(argc > 2 && std::strcmp(argv[2], "--twice") == 0);
  if (mode == "log" && argc == 5) {
    vt::CrashLog(vt::U(argv[2]), vt::U(argv[3]), vt::U(argv[4]));
    return 0;
  }
  if (mode == "logfile") {
    std::printf("%s\n%s\n", vt::ToUTF8(vt::GetCrashLogFile()).c_str(), vt::ToUTF8(vt::IntToStr(vt::GetCrashLogRotateSizeMB())).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: crash_probe report [--twice] | log CLASS SUMMARY DETAILS | logfile\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 1;
  try {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    rc = 1;
  }
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
