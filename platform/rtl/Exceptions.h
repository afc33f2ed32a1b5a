// Exceptions: the error classes of the runtime. Every error of the system is an `Exception` (or
// derives from it): it carries a `Message` text and reports its class name, and `what()` gives
// the message in UTF-8. Consistency checks throw `EAssertionFailed` naming the unit and the line;
// they never end the process.
//
// A unit declares its own classes with VT_EXCEPTION(EName, EBase) in a header.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "platform/rtl/Types.h"

namespace vt {

class Exception : public std::exception {
 public:
  Exception();
  explicit Exception(String message);
  explicit Exception(const char* utf8Message);
  ~Exception() override = default;

  String Message;
  // An exception that this one wraps (raised while handling it), or null.
  std::shared_ptr<const Exception> InnerException;
  // The code address that constructed the exception: the raising routine's call of the
  // constructor (the crash report gives it relative to its module). Copies keep it; null when
  // unknown.
  const void* ExceptAddress = nullptr;

  virtual const char16_t* ClassName() const { return u"Exception"; }
  // A heap copy of the most derived object (for carrying an error to another thread or an
  // inner-exception chain).
  virtual std::shared_ptr<const Exception> Clone() const { return std::make_shared<Exception>(*this); }
  // Throws a copy of the most derived object.
  [[noreturn]] virtual void Rethrow() const { throw *this; }

  const char* what() const noexcept override;
  void SetMessage(String message);

 private:
  mutable std::string FWhat;
};

}  // namespace vt

#define VT_EXCEPTION(Name, Base)                                                            \
  class Name : public Base {                                                                \
   public:                                                                                  \
    using Base::Base;                                                                       \
    const char16_t* ClassName() const override { return u"" #Name; }                       \
    std::shared_ptr<const ::vt::Exception> Clone() const override {                       \
      return std::make_shared<Name>(*this);                                                 \
    }                                                                                       \
    [[noreturn]] void Rethrow() const override { throw *this; }                             \
  }

namespace vt {

VT_EXCEPTION(EAbort, Exception);
VT_EXCEPTION(EConvertError, Exception);
VT_EXCEPTION(EListError, Exception);
VT_EXCEPTION(EStringListError, EListError);
VT_EXCEPTION(EArgumentException, Exception);
VT_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
VT_EXCEPTION(EInvalidOperation, Exception);
VT_EXCEPTION(EInvalidPointer, Exception);
VT_EXCEPTION(EInvalidCast, Exception);
VT_EXCEPTION(ENotSupportedException, Exception);
VT_EXCEPTION(ENotImplemented, Exception);
VT_EXCEPTION(EOutOfMemory, Exception);
VT_EXCEPTION(EIntOverflow, Exception);
VT_EXCEPTION(EZeroDivide, Exception);
VT_EXCEPTION(ERangeError, Exception);
VT_EXCEPTION(EVariantError, Exception);
VT_EXCEPTION(EStreamError, Exception);
// The filers' errors derive from EFilerError, as the platform's do.
VT_EXCEPTION(EFilerError, EStreamError);
VT_EXCEPTION(EReadError, EFilerError);
VT_EXCEPTION(EWriteError, EFilerError);
VT_EXCEPTION(EFCreateError, EStreamError);
VT_EXCEPTION(EFOpenError, EStreamError);
VT_EXCEPTION(EInOutError, Exception);
VT_EXCEPTION(EComponentError, Exception);
VT_EXCEPTION(EThread, Exception);
// A call of an operation that a class declares without a body ("abstract") and that a derived
// class did not supply.
VT_EXCEPTION(EAbstractError, Exception);

// The failed consistency check: "<message> (<unit>, line <n>)" like the platform's assertion text.
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(String message, const char* unit, int line);
  String Unit;
  int Line = 0;
  const char16_t* ClassName() const override { return u"EAssertionFailed"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<EAssertionFailed>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// An operating-system error: the errno value and its text.
class EOSError : public Exception {
 public:
  EOSError(int errorCode, String message);
  int ErrorCode = 0;
  const char16_t* ClassName() const override { return u"EOSError"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<EOSError>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// The system's text for an errno value ("No such file or directory"), never locale-translated.
String SysErrorMessage(int errorCode);
// Raises EOSError for errno (or the given code): "System Error.  Code: %d.\n%s".
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(int errorCode);

// Throws EAssertionFailed; `unit` is the unit's name as it appears in the message.
[[noreturn]] void AssertFailed(String message, const char* unit, int line);

// The unit's name from __FILE__: the base name without extension.
const char* UnitNameOf(const char* file);

}  // namespace vt

// Consistency check: throws EAssertionFailed naming the unit (source file) and the C++ line.
#define VT_ASSERT(cond)                                                              \
  do {                                                                               \
    if (!(cond)) ::vt::AssertFailed(u"Assertion failure", ::vt::UnitNameOf(__FILE__), __LINE__); \
  } while (0)
// The same with a message text of the caller's own.
#define VT_ASSERT_MSG(cond, msg)                                                     \
  do {                                                                               \
    if (!(cond)) ::vt::AssertFailed((msg), ::vt::UnitNameOf(__FILE__), __LINE__);    \
  } while (0)
