// Locale: ICU collator and case mapping for the user locale. The collator is opened once under
// std::call_once; ICU collators are immutable after opening and their compare calls are safe from
// several threads at once.
#include "platform/rtl/Locale.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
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

// The ASCII letters and digits, in the order the process-wide comparison gives them: they are the
// anchors between which every other character is placed (see TextOrderKey).
constexpr std::string_view kAnchors = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct TLocaleState {
  std::string Id;
  UCollator* Collator = nullptr;
  // The same collation at primary strength: base letters only, no accents, no case.
  UCollator* Primary = nullptr;
  // The primary sort keys of the anchors, without the level separator and what follows it.
  std::array<std::string, kAnchors.size()> AnchorKeys;
};

// The primary weights of a text: its sort key at primary strength up to the level separator.
std::string PrimaryWeights(UCollator* primary, const UChar* s, int32_t n) {
  uint8_t buffer[64];
  int32_t len = ucol_getSortKey(primary, s, n, buffer, sizeof(buffer));
  std::string key;
  if (len > static_cast<int32_t>(sizeof(buffer))) {
    key.assign(static_cast<size_t>(len), '\0');
    len = ucol_getSortKey(primary, s, n, reinterpret_cast<uint8_t*>(key.data()), len);
  } else {
    key.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(std::max(len, 0)));
  }
  // The key ends with a 0 byte; the primary level ends at the first separator (1).
  const size_t end = key.find_first_of(std::string_view("\x00\x01", 2));
  if (end != std::string::npos) key.resize(end);
  return key;
}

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
    if (state.Collator != nullptr) {
      ucol_setStrength(state.Collator, UCOL_SECONDARY);
      status = U_ZERO_ERROR;
      state.Primary = ucol_clone(state.Collator, &status);
      if (U_FAILURE(status)) state.Primary = nullptr;
    }
    if (state.Primary != nullptr) {
      ucol_setStrength(state.Primary, UCOL_PRIMARY);
      for (size_t i = 0; i < kAnchors.size(); ++i) {
        const UChar c = static_cast<UChar>(kAnchors[i]);
        state.AnchorKeys[i] = PrimaryWeights(state.Primary, &c, 1);
      }
    }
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

uint64_t TextOrderKey(Char c) {
  // Computed once per unit, on first use; the computation gives the same value in every thread, so
  // racing threads store the same key. Bit 63 marks an entry as filled.
  static std::array<std::atomic<uint64_t>, 0x10000> cache{};
  constexpr uint64_t kFilled = uint64_t{1} << 63;
  const auto slot = [](uint64_t code) { return code << 32; };
  if (c < 128) {
    // A lower-case ASCII letter takes its upper case's key, weights included: the ASCII pairs hold
    // them equal, also where the locale does not (Turkish "i" and "I").
    if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - 32);
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'))) return slot(c);
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    return slot(128) | c;  // halves of pairs after everything else, by code
  }
  std::atomic<uint64_t>& entry = cache[c];
  const uint64_t known = entry.load(std::memory_order_relaxed);
  if (known != 0) return known & ~kFilled;

  const TLocaleState& st = State();
  uint64_t key;
  if (st.Primary == nullptr) {
    key = c < 128 ? slot(c >= u'a' && c <= u'z' ? c - 32 : c) : slot(128) | c;
  } else {
    const UChar u = static_cast<UChar>(c);
    const std::string weights = PrimaryWeights(st.Primary, &u, 1);
    // Placed after the greatest anchor that does not collate after it; before every anchor (the
    // locale's punctuation and symbols) means just after '/', the last ASCII sign before '0'. The
    // greatest by weight, not the last in code order: locales that move a letter (Estonian "z"
    // after "s", Lithuanian "y" beside "i") would otherwise put "t" beyond "z". An ASCII letter or
    // digit keeps the place of its own code, as the ASCII pairs compare by code.
    uint64_t anchor = '/';
    const std::string* greatest = nullptr;
    for (size_t i = 0; i < kAnchors.size(); ++i)
      if (st.AnchorKeys[i] <= weights && (greatest == nullptr || *greatest < st.AnchorKeys[i])) {
        greatest = &st.AnchorKeys[i];
        anchor = static_cast<uint8_t>(kAnchors[i]);
      }
    if (c < 128) anchor = c;
    // Inside the anchor's slot, by the first four bytes of the primary weights: an anchor and a
    // character of the same base letter ("e", "\u00E9") get the same key.
    uint32_t low = 0;
    for (size_t i = 0; i < 4; ++i)
      low = (low << 8) | (i < weights.size() ? static_cast<uint8_t>(weights[i]) : 0);
    key = weights.empty() ? 0 : (slot(anchor) | low);
  }
  entry.store(key | kFilled, std::memory_order_relaxed);
  return key;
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
