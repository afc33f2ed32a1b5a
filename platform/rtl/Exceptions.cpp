#include "platform/rtl/Exceptions.h"

#include <cerrno>
#include <cstring>

#include "platform/rtl/Object.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// The constructors stay out of line and are never inlined, so that their return address lies in
// the routine that raises.
__attribute__((noinline)) Exception::Exception() : ExceptAddress(__builtin_return_address(0)) {}

__attribute__((noinline)) Exception::Exception(String message)
    : Message(std::move(message)), ExceptAddress(__builtin_return_address(0)) {}

__attribute__((noinline)) Exception::Exception(const char* utf8Message)
    : Message(UTF8Decode(utf8Message ? utf8Message : "")), ExceptAddress(__builtin_return_address(0)) {}

const char* Exception::what() const noexcept {
  try {
    FWhat = UTF8Encode(Message);
    return FWhat.c_str();
  } catch (...) {
    return "Exception";
  }
}

void Exception::SetMessage(String message) { Message = std::move(message); }

namespace {
String IntText(long long v) {
  const std::string s = std::to_string(v);
  return String(s.begin(), s.end());
}
}  // namespace

EAssertionFailed::EAssertionFailed(String message, const char* unit, int line)
    : Exception(message + u" (" + UTF8Decode(unit ? unit : "") + u", line " + IntText(line) + u")"),
      Unit(UTF8Decode(unit ? unit : "")),
      Line(line) {}

EOSError::EOSError(int errorCode, String message) : Exception(std::move(message)), ErrorCode(errorCode) {}

String SysErrorMessage(int errorCode) {
  // strerrordesc_np is locale-independent (glibc 2.32+); fall back to the number.
  const char* text = strerrordesc_np(errorCode);
  if (text) return UTF8Decode(text);
  return u"Unknown error " + IntText(errorCode);
}

void RaiseLastOSError() { RaiseLastOSError(errno); }

void RaiseLastOSError(int errorCode) {
  throw EOSError(errorCode, u"System Error.  Code: " + IntText(errorCode) + u".\n" + SysErrorMessage(errorCode));
}

void AssertFailed(String message, const char* unit, int line) { throw EAssertionFailed(std::move(message), unit, line); }

const char* UnitNameOf(const char* file) {
  // "i-libs/Libraries/Strings.cpp" -> "Strings". The text lives in a thread-local buffer that is
  // valid until the next call on the same thread; AssertFailed copies it at once.
  if (!file) return "";
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  thread_local std::string unit;
  unit = base;
  const auto dot = unit.rfind('.');
  if (dot != std::string::npos) unit.resize(dot);
  return unit.c_str();
}

// TObject metadata lives here: the root of every class chain.
TClass TObject::StaticClass() {
  static const TClassInfo info{u"TObject", nullptr, []() -> TObject* { return new TObject(); }};
  return &info;
}

bool TObject::ClassNameIs(StringView name) const {
  const String own = ClassName();
  if (own.size() != name.size()) return false;
  for (size_t i = 0; i < own.size(); ++i) {
    Char a = own[i], b = name[i];
    if (a >= u'a' && a <= u'z') a -= 32;
    if (b >= u'a' && b <= u'z') b -= 32;
    if (a != b) return false;
  }
  return true;
}

bool TClassInfo::InheritsFrom(const TClassInfo* other) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    if (c == other) return true;
  return false;
}

}  // namespace vt
