// UCrashReport: the JSON crash report's header and its registry of section writers.
//
// A crash report is one compact JSON object (UTF-8): "Version" "1.00", "Timestamp" (milliseconds
// since 1970-01-01 UTC), then one member per registered section writer in registry order (by
// default "Application", "OperatingSystem", "UserSession"), then the "Exception" section that
// UCrashTools' ExceptionToJSONReport adds. The crash page embeds it, the HTTP server logs it and
// the database proxy returns it to its peers, so names, order and types are a format.
//
// Threads: reports may be written on any thread at once; the registry is guarded by a
// readers-writer lock, and section writers keep no state between calls. A section writer must
// not register another one from its Report.
#pragma once

#include <memory>

#include "platform/rtl/JSONWriter.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

// One section of the report: Report writes its member name, then an object with its values.
class TCrashReporter : public TObject {
  VT_CLASS(TCrashReporter, TObject)
 public:
  virtual void Report(TvlmJSONWriter& aWriter) = 0;
};

// "Application": ExeName, Version, FileDate, FileSize, CommandLine, LaunchDateTime, LaunchTicks.
// The command line is masked: the values of secret options ("--key ...") and what the error log
// masks in its lines (MaskCommandLineSecrets).
class TApplicationCrashReporter : public TCrashReporter {
  VT_CLASS(TApplicationCrashReporter, TCrashReporter)
 public:
  void Report(TvlmJSONWriter& aWriter) override;
};

// "OperatingSystem": Version, CSDVersion, VersionNumber, ProductType, Build.
class TOSCrashReporter : public TCrashReporter {
  VT_CLASS(TOSCrashReporter, TCrashReporter)
 public:
  void Report(TvlmJSONWriter& aWriter) override;
};

// "UserSession": UserName, ComputerName, DomainName, TSESession, TSEComputerName and "Paths".
class TSessionCrashReporter : public TCrashReporter {
  VT_CLASS(TSessionCrashReporter, TCrashReporter)
 public:
  void Report(TvlmJSONWriter& aWriter) override;
};

// Writes "Version" and "Timestamp", then `first` when given (a section of this one report, as
// the crash page puts its exception first), then every registered section in registry order.
// The caller has opened the report object and closes it.
void WriteCrashReportHeader(TvlmJSONWriter& aWriter, TCrashReporter* first = nullptr);

// Registry of section writers, which owns them. Each call does nothing (the writer is freed)
// when the registry does not exist, before the unit's start-up or after its shut-down.
void RegisterCrashReporter(std::unique_ptr<TCrashReporter> reporter);
void RegisterCrashReporterFirst(std::unique_ptr<TCrashReporter> reporter);
// Creates an instance of the class (which must be a TCrashReporter with a factory) and appends it.
void RegisterCrashReporterClass(TClass reporterClass);

// The platform's version name for its version numbers, platform and product type (1 =
// workstation): "XP", "7", "10", "11", "2019"... or "%d.%d Workstation" / "%d.%d Server" for an
// unknown combination. The report's "OperatingSystem" section takes this name on that platform;
// on this one the distribution names itself (see OSVersion).
String WindowsVersionName(int major, int minor, int build, bool ntPlatform, int productType);

// Module start-up: creates the registry with the three default sections and takes the launch
// time. Shut-down frees the registry with its section writers.
void InitCrashReport();
void FiniCrashReport();

}  // namespace vt
