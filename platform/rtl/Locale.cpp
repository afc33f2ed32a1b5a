// Locale: ICU collator and case mapping for the user locale. The collator is opened once under
// std::call_once; ICU collators are immutable after opening and their compare calls are safe from
// several threads at once.
#include "platform/rtl/Locale.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <mutex>

namespace vt {

namespace {

static_assert(sizeof(UChar) == sizeof(Char), "ICU's UChar must be a 16-bit unit");

const UChar* AsUChar(const Char* p) { return reinterpret_cast<const UChar*>(p); }

// The POSIX precedence for collation: LC_ALL overrides LC_COLLATE, which overrides LANG.
std::string LocaleFromEnvironment() {
  const char* names[] = {"LC_ALL", "LC_COLLATE", "LANG"};
  std::string value;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != 0) {
      value = v;
      break;
    }
  }
  // "fr_FR.UTF-8@euro" -> "fr_FR": ICU wants neither the code set nor the modifier.
  const size_t cut = value.find_first_of(".@");
  if (cut != std::string::npos) value.resize(cut);
  if (value == "C" || value == "POSIX") value.clear();
  return value;
}

struct TLocaleState {
  std::string Id;
  UCollator* Collator = nullptr;
};

const TLocaleState& State() {
  static TLocaleState state;
  static std::once_flag once;
  std::call_once(once, [] {
    state.Id = LocaleFromEnvironment();
    UErrorCode status = U_ZERO_ERROR;
    state.Collator = ucol_open(state.Id.c_str(), &status);
    if (U_FAILURE(status) || state.Collator == nullptr) {
      // An unknown or broken locale name: fall back to the root collation.
      state.Id.clear();
      status = U_ZERO_ERROR;
      state.Collator = ucol_open("", &status);
    }
    if (state.Collator != nullptr) ucol_setStrength(state.Collator, UCOL_SECONDARY);
  });
  return state;
}

}  // namespace

int LocaleCompareText(StringView a, StringView b) {
  const TLocaleState& st = State();
  if (st.Collator == nullptr) return a < b ? -1 : (a == b ? 0 : 1);
  const UCollationResult r = ucol_strcoll(st.Collator, AsUChar(a.data()), static_cast<int32_t>(a.size()),
                                          AsUChar(b.data()), static_cast<int32_t>(b.size()));
  return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

RawByteString LocaleSortKey(StringView s) {
  const TLocaleState& st = State();
  if (st.Collator == nullptr) return RawByteString(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(Char));
  RawByteString key(s.size() * 4 + 16, '\0');
  for (;;) {
    const int32_t n = ucol_getSortKey(st.Collator, AsUChar(s.data()), static_cast<int32_t>(s.size()),
                                      reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (n <= static_cast<int32_t>(key.size())) {
      key.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return key;
    }
    key.assign(static_cast<size_t>(n), '\0');
  }
}

String LocaleLowerCase(StringView s) {
  if (s.empty()) return String();
  const std::string& locale = State().Id;
  String out(s.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   AsUChar(s.data()), static_cast<int32_t>(s.size()), locale.c_str(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return String(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return String(s);
}

Char UnicodeUpperChar(Char c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const UChar32 u = u_toupper(static_cast<UChar32>(c));
  return u <= 0xFFFF ? static_cast<Char>(u) : c;
}

const std::string& UserCollationLocale() { return State().Id; }

}  // namespace vt
