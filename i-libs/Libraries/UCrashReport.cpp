/*
 * Builds the shared part of a crash report from a process-wide list of section writers.
 * InitCrashReport must run first: it fills the list with the three default sections and records
 * the launch time, and registrations made before it or after FiniCrashReport are dropped.
 * WriteCrashReportHeader then walks the list, and each writer adds one named object to the
 * caller's JSON writer. The list and the launch values sit in one state object behind a
 * readers-writer lock, held shared while sections are written and exclusively while the list
 * changes.
 */
#include "Libraries/UCrashReport.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "Libraries/Strings.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/XLists.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/OSVersion.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

namespace vt {

VT_IMPLEMENT_CLASS(TCrashReporter, TObject)
VT_IMPLEMENT_CLASS_CREATE(TApplicationCrashReporter, TCrashReporter)
VT_IMPLEMENT_CLASS_CREATE(TOSCrashReporter, TCrashReporter)
VT_IMPLEMENT_CLASS_CREATE(TSessionCrashReporter, TCrashReporter)

namespace {

// Lock guards all the other fields. The launch values stay 0 until InitCrashReport sets them
// together with the registry.
struct TCrashReportState {
  std::shared_mutex Lock;
  // The section writers in report order, owned (freed by CleanFree); null outside start-up ..
  // shut-down.
  TObjectList* Registry = nullptr;
  TDateTime LaunchDateTime = 0;
  uint64_t LaunchTicks = 0;
};

// The function-local static is built on first use, so the state exists even for a caller that runs
// during static initialisation.
TCrashReportState& State() {
  static TCrashReportState state;
  return state;
}

String ProductTypeName(int productType) {
  switch (productType) {
    case 1: return u"Workstation";
    case 2: return u"Domain Controller";
    case 3: return u"Server";
    default: return IntToStr(productType);
  }
}

}  // namespace

String WindowsVersionName(int major, int minor, int build, bool ntPlatform, int productType) {
  const bool workstation = productType == 1;
  switch (major) {
    case 3: return u"NT 3.51";
    case 4:
      if (minor == 0) return ntPlatform ? u"NT 4.0" : u"95";
      if (minor == 10) return u"98";
      if (minor == 90) return u"Me";
      break;
    case 5:
      if (minor == 0) return u"2000";
      if (minor == 1) return u"XP";
      if (minor == 2) return workstation ? u"XP64" : u"2003";
      break;
    case 6:
      if (minor == 0) return workstation ? u"Vista" : u"2008";
      if (minor == 1) return workstation ? u"7" : u"2008R2";
      if (minor == 2) return workstation ? u"8" : u"2012";
      if (minor == 3) return workstation ? u"8.1" : u"2012r2";
      break;
    case 10:
      if (minor == 0) {
        // Major and minor are 10.0 on both sides of this test, so the build number decides: a
        // workstation with build 21999 is "10", with 22000 it is "11".
        if (build < 22000) return workstation ? u"10" : u"2016";
        return workstation ? u"11" : u"2019";
      }
      break;
    default: break;
  }
  return Format(u"%d.%d %s", {major, minor, workstation ? u"Workstation" : u"Server"});
}

void TApplicationCrashReporter::Report(TvlmJSONWriter& aWriter) {
  const String exe = GetExecutableFileName();
  TVersionNumber version;
  // The numbers in version are used only when the call succeeds; otherwise question marks keep the
  // member present and its four-part shape intact.
  const String versionText = GetProgramVersionNumber(version)
                                 ? Format(u"%d.%d.%d.%d 64bit", {version.Major, version.Minor, version.Release, version.Build})
                                 : String(u"?.?.?.? 64bit");
  const TFormatSettings& settings = FormatSettings();
  TDateTime launch;
  uint64_t launchTicks;
  {
    std::shared_lock<std::shared_mutex> guard(State().Lock);
    launch = State().LaunchDateTime;
    launchTicks = State().LaunchTicks;
  }
  aWriter.BeginObject(u"Application");
  aWriter.AddString(u"ExeName", ExtractFileName(exe));
  aWriter.AddString(u"Version", versionText);
  // This date follows the current format settings and so varies between machines, unlike
  // LaunchDateTime below, whose pattern is fixed.
  aWriter.AddString(u"FileDate",
                    FormatDateTime(settings.ShortDateFormat + u" " + settings.LongTimeFormat, GetFileDateTime(exe)));
  aWriter.AddInteger(u"FileSize", GetFileSizeByName(exe));
  // A secret given on the command line would travel with every report (the servers send reports
  // to their peers): the values of secret options are masked, and the rest as in the error log.
  aWriter.AddString(u"CommandLine", MaskCommandLineSecrets(GetProcessCommandLine()));
  aWriter.AddString(u"LaunchDateTime", FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", launch));
  // Comes from the same counter as "Ticks" in the "Exception" section, so the difference is the
  // running time: 60000 here and 95000 there means 35 seconds.
  aWriter.AddString(u"LaunchTicks", UIntToStr(launchTicks));
  aWriter.EndObject();
}

void TOSCrashReporter::Report(TvlmJSONWriter& aWriter) {
  const TOSVersionInfo info = GetOSVersionInfo();
  aWriter.BeginObject(u"OperatingSystem");
  aWriter.AddString(u"Version", info.SystemName + u" " + info.VersionName);
  aWriter.AddString(u"CSDVersion", info.CSDVersion);
  aWriter.AddString(u"VersionNumber", IntToStr(info.Major) + u"." + IntToStr(info.Minor));
  aWriter.AddString(u"ProductType", ProductTypeName(info.ProductType));
  aWriter.AddInteger(u"Build", info.Build);
  aWriter.EndObject();
}

void TSessionCrashReporter::Report(TvlmJSONWriter& aWriter) {
  aWriter.BeginObject(u"UserSession");
  aWriter.AddString(u"UserName", GetCurrentUserName());
  aWriter.AddString(u"ComputerName", GetLocalComputerName());
  aWriter.AddString(u"DomainName", GetCurrentUserDomain());
  aWriter.AddString(u"TSESession", BoolToYN(IsRemoteSession()));
  aWriter.AddString(u"TSEComputerName", GetTerminalClientName());
  // "Paths" is nested inside "UserSession", so two EndObject calls must follow, the inner one
  // first.
  aWriter.BeginObject(u"Paths");
  aWriter.AddString(u"Windows", GetWindowsDir());
  aWriter.AddString(u"System", GetSystemDir());
  aWriter.AddString(u"Temp", GetLongDirectoryPath(GetTempDirectory()));
  aWriter.AddString(u"ProgramFiles", GetLongDirectoryPath(GetProgramFilesDir()));
  aWriter.EndObject();
  aWriter.EndObject();
}

void WriteCrashReportHeader(TvlmJSONWriter& aWriter, TCrashReporter* first) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  aWriter.AddString(u"Version", u"1.00");
  aWriter.AddInteger(u"Timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // Runs before the registry is looked at, so this section is written even when no registry
  // exists. The pointer is borrowed for the call and not freed here.
  if (first) first->Report(aWriter);
  // Held until the loop ends, so FiniCrashReport cannot free a writer while its Report runs.
  std::shared_lock<std::shared_mutex> guard(State().Lock);
  if (!State().Registry) return;
  for (int i = 0; i < State().Registry->Count(); ++i)
    static_cast<TCrashReporter*>(State().Registry->Items(i))->Report(aWriter);
}

void RegisterCrashReporter(std::unique_ptr<TCrashReporter> reporter) {
  if (!reporter) return;
  std::unique_lock<std::shared_mutex> guard(State().Lock);
  // Ownership is released only once a registry is there to take it; otherwise the unique_ptr still
  // frees the writer.
  if (State().Registry) State().Registry->Add(reporter.release());
}

void RegisterCrashReporterFirst(std::unique_ptr<TCrashReporter> reporter) {
  if (!reporter) return;
  std::unique_lock<std::shared_mutex> guard(State().Lock);
  // Each call inserts at the front, so later ones come earlier: registering A and then B gives B,
  // A, then the default sections.
  if (State().Registry) State().Registry->Insert(0, reporter.release());
}

void RegisterCrashReporterClass(TClass reporterClass) {
  VT_ASSERT_MSG(reporterClass && reporterClass->InheritsFrom(TCrashReporter::StaticClass()) && reporterClass->Create,
                u"RegisterCrashReporterClass : not a constructible TCrashReporter class");
  {
    // Avoids creating an instance that would have nowhere to go. The lock must be dropped before
    // RegisterCrashReporter, which takes the same non-recursive mutex exclusively. If the registry
    // disappears in between, that function checks again and frees the new instance.
    std::shared_lock<std::shared_mutex> guard(State().Lock);
    if (!State().Registry) return;
  }
  RegisterCrashReporter(std::unique_ptr<TCrashReporter>(static_cast<TCrashReporter*>(reporterClass->Create())));
}

// The new list is filled before the lock is taken, so reports wait only for the swap. A repeated
// call replaces the old registry, dropping writers added since, and restarts the launch time.
void InitCrashReport() {
  auto* registry = new TObjectList();
  registry->Add(new TApplicationCrashReporter());
  registry->Add(new TOSCrashReporter());
  registry->Add(new TSessionCrashReporter());
  std::unique_lock<std::shared_mutex> guard(State().Lock);
  TObjectList::CleanFree(State().Registry);
  State().Registry = registry;
  State().LaunchDateTime = Now();
  State().LaunchTicks = GetTickCount64();
}

void FiniCrashReport() {
  TObjectList* registry;
  {
    // The exclusive lock waits for section loops in progress; reports that start later find null
    // and write no registered sections.
    std::unique_lock<std::shared_mutex> guard(State().Lock);
    registry = State().Registry;
    State().Registry = nullptr;
  }
  // Freed after the lock is released, so the writers' destructors do not run under it.
  TObjectList::CleanFree(registry);
}

}  // namespace vt
