// Crash reports: the member order and types of each section, the inner-exception chain, the
// registry of section writers and the version-name table. (tests/xcheck/crash_report.py reads a
// report with python's own parser, repeated members included, and checks the values.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "Libraries/UCrashReport.h"
#include "Libraries/UCrashTools.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

using Names = std::vector<std::string>;

// True when the text has the shape: '9' stands for one decimal digit, '*' for one or more, 'H' for
// an upper-case hexadecimal digit; any other character stands for itself.
bool Shaped(const std::string& text, std::string_view shape) {
  size_t i = 0;
  for (const char c : shape) {
    const auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    if (c == '9' || c == '*') {
      if (!digit()) return false;
      ++i;
      while (c == '*' && digit()) ++i;
    } else if (c == 'H') {
      if (i >= text.size() || !(digit() || (text[i] >= 'A' && text[i] <= 'F'))) return false;
      ++i;
    } else if (i >= text.size() || text[i++] != c) {
      return false;
    }
  }
  return i == text.size();
}

Json Report(const Exception& e) { return Json::parse(ExceptionToJSONReport(e)); }

// An exception with a chain of inner exceptions, innermost last.
EConvertError Chain(const String& message, std::initializer_list<String> inner) {
  EConvertError outer(message);
  std::shared_ptr<const Exception> next;
  for (auto it = std::rbegin(inner); it != std::rend(inner); ++it) {
    auto e = std::make_shared<EListError>(*it);
    e->InnerException = next;
    next = e;
  }
  outer.InnerException = next;
  return outer;
}

// Puts the default registry back after a test that changed it.
struct TDefaultRegistryAfterwards {
  ~TDefaultRegistryAfterwards() {
    FiniCrashReport();
    InitCrashReport();
  }
};

TEST(CrashReport, HasTheSectionsInOrderWithTheirTypes) {
  const auto before = std::chrono::system_clock::now();
  const Json report = Report(EConvertError(u"bad \"value\"\r\n</script>"));
  EXPECT_EQ(Keys(report), (Names{"Version", "Timestamp", "Application", "OperatingSystem", "UserSession", "Exception"}));
  EXPECT_EQ(report["Version"], "1.00");
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(report["Timestamp"].get<int64_t>(), ms);
  EXPECT_LT(report["Timestamp"].get<int64_t>(), ms + 60000);

  const Json& app = report["Application"];
  EXPECT_EQ(Keys(app), (Names{"ExeName", "Version", "FileDate", "FileSize", "CommandLine", "LaunchDateTime", "LaunchTicks"}));
  const std::string exe = ToUTF8(GetExecutableFileName());
  EXPECT_EQ(app["ExeName"], std::filesystem::path(exe).filename().string());
  EXPECT_TRUE(Shaped(app["Version"], "*.*.*.* 64bit"));
  EXPECT_TRUE(Shaped(app["FileDate"], "99/99/9999 99:99:99"));
  EXPECT_EQ(app["FileSize"].get<int64_t>(), static_cast<int64_t>(std::filesystem::file_size(exe)));
  EXPECT_NE(app["CommandLine"].get<std::string>().find("vt_core_tests"), std::string::npos);
  EXPECT_TRUE(Shaped(app["LaunchDateTime"], "9999-99-99 99:99:99.999"));
  EXPECT_TRUE(Shaped(app["LaunchTicks"], "*"));

  const Json& os = report["OperatingSystem"];
  EXPECT_EQ(Keys(os), (Names{"Version", "CSDVersion", "VersionNumber", "ProductType", "Build"}));
  EXPECT_TRUE(os["Build"].is_number_integer());
  EXPECT_TRUE(Shaped(os["VersionNumber"], "*.*"));

  const Json& session = report["UserSession"];
  EXPECT_EQ(Keys(session), (Names{"UserName", "ComputerName", "DomainName", "TSESession", "TSEComputerName", "Paths"}));
  EXPECT_EQ(Keys(session["Paths"]), (Names{"Windows", "System", "Temp", "ProgramFiles"}));
  for (const auto& item : session.items()) {
    if (item.key() != "Paths") {
      EXPECT_TRUE(item.value().is_string()) << item.key();
    }
  }

  const Json& exc = report["Exception"];
  EXPECT_EQ(Keys(exc), (Names{"DateTime", "Class", "Message", "ExceptAddr", "Ticks"}));
  EXPECT_EQ(exc["Class"], "EConvertError");
  EXPECT_EQ(exc["Message"], "bad \"value\"\r\n</script>");
  EXPECT_TRUE(Shaped(exc["ExceptAddr"], "HHHHHHHH"));
  EXPECT_NE(exc["ExceptAddr"], "00000000");
  EXPECT_GE(std::stoull(exc["Ticks"].get<std::string>()), std::stoull(app["LaunchTicks"].get<std::string>()));
}

// Each inner exception nests inside the one before it; "Ticks" follows the outermost one. Secrets
// in the messages are masked, as in the error log.
TEST(CrashReport, NestsTheInnerExceptionChain) {
  const Json exc = Report(Chain(u"outer PASSWORD=x", {u"middle", u"inner pwd=\"y z\""}))["Exception"];
  EXPECT_EQ(exc["Message"], "outer PASSWORD=######");
  EXPECT_EQ(Keys(exc), (Names{"DateTime", "Class", "Message", "ExceptAddr", "InnerException", "Ticks"}));
  const Json& middle = exc["InnerException"];
  EXPECT_EQ(Keys(middle), (Names{"Class", "Message", "InnerException"}));
  EXPECT_EQ(middle["Class"], "EListError");
  EXPECT_EQ(middle["Message"], "middle");
  EXPECT_EQ(Keys(middle["InnerException"]), (Names{"Class", "Message"}));
  EXPECT_EQ(middle["InnerException"]["Message"], "inner pwd=\"######\"");
}

// Sections come in registry order: one put first comes right after the header (a second
// "Exception" member, as the crash page has it), one added by class comes last but one.
TEST(CrashReport, WritesRegisteredSectionsInRegistryOrder) {
  TDefaultRegistryAfterwards restore;
  const EConvertError first(u"first");
  RegisterCrashReporterFirst(std::make_unique<TExceptionCrashReporter>(&first));
  RegisterCrashReporterClass(TOSCrashReporter::StaticClass());
  const RawByteString text = ExceptionToJSONReport(EConvertError(u"second"));

  Names keys;
  std::vector<std::string> messages;
  Json::parser_callback_t collect = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    if (depth == 1 && event == Json::parse_event_t::object_end && parsed.contains("Message"))
      messages.push_back(parsed["Message"].get<std::string>());
    return true;
  };
  EXPECT_TRUE(Json::parse(text, collect).is_object());
  EXPECT_EQ(keys, (Names{"Version", "Timestamp", "Exception", "Application", "OperatingSystem", "UserSession",
                         "OperatingSystem", "Exception"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));

  EXPECT_THROW(RegisterCrashReporterClass(TObject::StaticClass()), EAssertionFailed);
}

// Without a registry (before start-up, after shut-down) a report holds the header and the
// exception only, and registering does nothing.
TEST(CrashReport, WithoutRegistryHoldsHeaderAndException) {
  TDefaultRegistryAfterwards restore;
  FiniCrashReport();
  RegisterCrashReporterClass(TOSCrashReporter::StaticClass());
  RegisterCrashReporter(std::make_unique<TSessionCrashReporter>());
  EXPECT_EQ(Keys(Report(EConvertError(u"x"))), (Names{"Version", "Timestamp", "Exception"}));
}

TEST(WindowsVersionName, NamesVersionsByNumbersAndProductType) {
  struct Case { int major, minor, build; bool nt; int product; const char* name; };
  const Case cases[] = {
      {3, 51, 1057, true, 1, "NT 3.51"}, {4, 0, 1381, true, 1, "NT 4.0"}, {4, 0, 950, false, 1, "95"},
      {4, 10, 1998, false, 1, "98"},     {4, 90, 3000, false, 1, "Me"},   {5, 0, 2195, true, 1, "2000"},
      {5, 1, 2600, true, 1, "XP"},       {5, 2, 3790, true, 1, "XP64"},   {5, 2, 3790, true, 3, "2003"},
      {6, 0, 6000, true, 1, "Vista"},    {6, 0, 6001, true, 2, "2008"},   {6, 1, 7600, true, 1, "7"},
      {6, 1, 7600, true, 3, "2008R2"},   {6, 2, 9200, true, 1, "8"},      {6, 2, 9200, true, 3, "2012"},
      {6, 3, 9600, true, 1, "8.1"},      {6, 3, 9600, true, 3, "2012r2"}, {10, 0, 19045, true, 1, "10"},
      {10, 0, 17763, true, 3, "2016"},   {10, 0, 22621, true, 1, "11"},   {10, 0, 22000, true, 3, "2019"},
      {4, 3, 0, true, 1, "4.3 Workstation"}, {11, 2, 0, true, 3, "11.2 Server"}, {10, 1, 0, true, 2, "10.1 Server"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToUTF8(WindowsVersionName(c.major, c.minor, c.build, c.nt, c.product)), c.name)
        << c.major << "." << c.minor << " build " << c.build << " type " << c.product;
}

}  // namespace
}  // namespace vt
