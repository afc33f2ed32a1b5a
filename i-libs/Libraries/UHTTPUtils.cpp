// UHTTPUtils: see the header. Every scanner works on a std::string_view and checks each index
// against its size: the request bytes are outside data.
#include "Libraries/UHTTPUtils.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <unordered_map>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Libraries/Strings.h"
#include "Libraries/UStreams.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(THTTPFields, TObject)
VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(THTTPRequestHelper, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(TCookie, TObject)
VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(THTTPReply, TClipBoardAble)

namespace {

std::atomic<uint32_t> gRequestCounter{0};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameTextRaw(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsWithTextRaw(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameTextRaw(s.substr(0, prefix.size()), prefix);
}

// A decimal Content-Length: the value in 0 .. 2^31 - 1 of digits only, or -1 for anything else
// (empty, signed, a list, blanks inside, too large).
int32_t ContentLengthOf(std::string_view value) {
  int32_t n = 0;
  if (value.empty() || value[0] < '0' || value[0] > '9') return -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0) return -1;
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A request target: one or more visible ASCII bytes.
bool IsTarget(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '!' || c > '~') return false;
  return true;
}

// "HTTP/" digit "." digit.
bool IsVersion(std::string_view s) {
  return s.size() == 8 && s.starts_with("HTTP/") && s[5] >= '0' && s[5] <= '9' && s[6] == '.' && s[7] >= '0' &&
         s[7] <= '9';
}

// The index of the first control byte of s other than a tab (see IsHTTPControlByte) at or after
// `from`, or s.size(). CR, LF and NUL are such bytes, so one pass over a header line finds its end
// and checks its value: a value may be the whole of a header without a size limit.
size_t FindControlByte(std::string_view s, size_t from) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: b <= 0x1F (as unsigned) and not a tab, or b == 0x7F.
  const __m128i limit = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), low), _mm_cmpeq_epi8(v, del));
    if (const int mask = _mm_movemask_epi8(bad); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i)
    if (IsHTTPControlByte(static_cast<char>(p[i]))) return i;
  return s.size();
}

// Visible bytes, bytes above 127, spaces and tabs: no other control byte.
bool IsFieldValue(std::string_view s) { return FindControlByte(s, 0) == s.size(); }

// The length of s without the blanks at its end.
size_t TrimmedLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return n;
}

RawByteString WithoutLineBreaks(std::string_view s) {
  RawByteString out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

RawByteString Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return RawByteString(s.substr(1, s.size() - 2));
  return RawByteString(s);
}

// The text a JSON literal denotes, as the form data's quoted values are read; false when the
// reader rejects it.
bool ReadJSONLiteral(const String& text, String& result) {
  try {
    const nlohmann::json value = nlohmann::json::parse(UTF8Encode(text));
    if (value.is_string())
      result = UTF8Decode(value.get<std::string>());
    else if (value.is_null())
      result = u"null";
    else if (value.is_boolean())
      result = value.get<bool>() ? u"true" : u"false";
    else if (value.is_number())
      result = FloatToStr(value.get<double>());
    else
      result = u"undefined";
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// ---- message syntax ---------------------------------------------------------------------------

bool IsHTTPTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

bool IsHTTPToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsHTTPTokenChar); }

bool IsHTTPControlByte(char c) {
  const auto b = static_cast<uint8_t>(c);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

// ---- THTTPFields ------------------------------------------------------------------------------

int THTTPFields::IndexOfName(std::string_view name) const {
  for (int i = 0; i < FCount; ++i)
    if (SameTextRaw(FItems[i].Name, name)) return i;
  return -1;
}

RawByteString THTTPFields::GetFieldValue(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? RawByteString() : FItems[i].Value;
}

void THTTPFields::SetFieldValue(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  if (i < 0)
    Add(name, value);
  else
    FItems[i].Value = value;
}

RawByteString THTTPFields::GetFieldName(int index) const {
  return index >= 0 && index < FCount ? FItems[index].Name : RawByteString();
}

RawByteString THTTPFields::GetFieldValueAt(int index) const {
  return index >= 0 && index < FCount ? FItems[index].Value : RawByteString();
}

void THTTPFields::Add(std::string_view fieldName, std::string_view fieldValue) {
  if (FCount == FCapacity) {
    FCapacity = FCapacity * 2 + 4;
    FItems.resize(static_cast<size_t>(FCapacity));
  }
  FItems[FCount].Name = fieldName;
  FItems[FCount].Value = fieldValue;
  ++FCount;
}

void THTTPFields::Clear() {
  for (int i = FCount - 1; i >= 0; --i) FItems[i] = THTTPField();
  FCount = 0;
}

void THTTPFields::AddToStrings(TStrings* dest) const {
  for (int i = 0; i < FCount; ++i) dest->Add(UTF8Decode(FItems[i].Name + "=" + FItems[i].Value));
}

// ---- THTTPRequest -----------------------------------------------------------------------------

namespace {

// Empties a string and keeps a small buffer for the next request's value: the server clears its
// record once per request, and allocating every field again would cost more than the parse.
template <class S>
void ClearKeepingSmall(S& s) {
  constexpr size_t kKeptBytes = 1024;
  if (s.capacity() * sizeof(typename S::value_type) > kKeptBytes)
    S().swap(s);
  else
    s.clear();
}

}  // namespace

void THTTPRequest::Clear() {
  // Every member, as a freshly made record holds it.
  if (!FFields) FFields = std::make_shared<THTTPFields>();
  FFields->Clear();
  ClearKeepingSmall(FMethod);
  ClearKeepingSmall(FScheme);
  ClearKeepingSmall(FRawHost);
  ClearKeepingSmall(FRawURL);
  ClearKeepingSmall(FHTTPVersion);
  FSecure = false;
  ClearKeepingSmall(FExpect);
  ClearKeepingSmall(FAccept);
  ClearKeepingSmall(FAcceptLanguage);
  ClearKeepingSmall(FAcceptEncoding);
  ClearKeepingSmall(FAcceptCharSet);
  ClearKeepingSmall(FRawReferrer);
  ClearKeepingSmall(FRawOrigin);
  ClearKeepingSmall(FCookie);
  ClearKeepingSmall(FCacheControl);
  ClearKeepingSmall(FRawIfModifiedSince);
  ClearKeepingSmall(FRawIfNoneMatch);
  ClearKeepingSmall(FConnection);
  ClearKeepingSmall(FProxyConnection);
  ClearKeepingSmall(FVia);
  ClearKeepingSmall(FUserAgent);
  ClearKeepingSmall(FContentType);
  FContentLength = 0;
  FMalformed = false;
  FBadSyntax = false;
  FHeaderCut = false;
  ClearKeepingSmall(FContentData);
  FRequestID = 0;
  ClearKeepingSmall(RemoteAddr);
  FHasContentLength = false;
}

void THTTPRequest::Parse(std::string_view request) {
  Clear();
  // The request ends at its first NUL (the server's buffers are NUL-terminated); the line scans
  // stop at it, so that a large header is not searched for it once more.
  const std::string_view r = request;
  // The request line ends at its CR: both spaces lie before it. Spaces of the header lines are not
  // the line's own, or their text would be read as the URL and the version, and the lines lost.
  size_t cr = FindControlByte(r, 0);
  while (cr < r.size() && r[cr] != '\r' && r[cr] != '\n' && r[cr] != '\0') cr = FindControlByte(r, cr + 1);
  if (cr == r.size() || r[cr] != '\r') return;
  const size_t space1 = r.find(' ');
  if (space1 >= cr) return;
  const size_t space2 = r.find(' ', space1 + 1);
  if (space2 >= cr) return;
  FMethod = AnsiToString(r.substr(0, space1));
  FRawURL = r.substr(space1 + 1, space2 - space1 - 1);
  FScheme = "http";
  FHTTPVersion = r.substr(space2 + 1, cr - space2 - 1);
  FRequestID = ++gRequestCounter;
  // A second blank between the parts leaves an empty target or a version that is no version.
  if (!IsHTTPToken(r.substr(0, space1)) || !IsTarget(FRawURL) || !IsVersion(FHTTPVersion)) FBadSyntax = true;
  // The next line begins after the CR and the LF that is assumed to follow it. Bytes that end at
  // the CR, or at a NUL right after it, hold no LF and no blank line: the header is cut there, as
  // it is after a CR LF that ends the bytes.
  if (cr + 2 <= r.size() && r[cr + 1] != '\0') {
    if (r[cr + 1] != '\n') FHeaderCut = true;
    ParseHeader(r.substr(cr + 2));
  } else {
    FHeaderCut = true;
  }
}

void THTTPRequest::ParseHeader(std::string_view request) {
  // The lines end at the first NUL, as if the request ended there (the server's buffers are
  // NUL-terminated): the scan for each line's end stops at it.
  const std::string_view r = request;
  size_t pos = 0;
  bool blankLine = false;
  for (;;) {
    if (pos >= r.size() || r[pos] == '\0') break;
    if (r[pos] == '\r') {
      blankLine = pos + 1 < r.size() && r[pos + 1] == '\n';
      break;
    }
    // One pass finds the line's CR and, on the way, any other control byte in it.
    size_t cr = FindControlByte(r, pos);
    if (cr == r.size() || r[cr] == '\0') break;
    const bool plainLine = r[cr] == '\r';
    if (!plainLine) {
      cr = r.find_first_of(std::string_view("\r\0", 2), cr);
      if (cr == std::string_view::npos || r[cr] == '\0') break;
    }
    const std::string_view line = r.substr(pos, cr - pos);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    // The value without the blanks around it; a name with a blank (before the ':', or a line folded
    // onto the one before) is no token.
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    const size_t end = TrimmedLength(value);
    // Strict readers refuse a tab after the value of the two lines that frame the body.
    const bool tabAfterFraming = value.find('\t', end) != std::string_view::npos &&
                                 (SameTextRaw(name, "content-length") || SameTextRaw(name, "transfer-encoding"));
    value = value.substr(0, end);
    if (!IsHTTPToken(name) || (!plainLine && !IsFieldValue(value)) || tabAfterFraming) FBadSyntax = true;
    if (colon > 0) SetHeaderByName(name, value);
    if (cr + 1 >= r.size() || r[cr + 1] != '\n') {
      FHeaderCut = true;
      if (cr + 1 >= r.size() || r[cr + 1] == '\0') break;
    }
    pos = cr + 2;
  }
  if (!blankLine) FHeaderCut = true;
}

void THTTPRequest::SetHeaderByName(std::string_view key, std::string_view value) {
  if (!FFields) FFields = std::make_shared<THTTPFields>();
  FFields->Add(key, value);
  struct THeaderField {
    std::string_view Name;
    RawByteString THTTPRequest::*Field;
  };
  static constexpr THeaderField kFields[] = {
      {"accept", &THTTPRequest::FAccept},
      {"accept-language", &THTTPRequest::FAcceptLanguage},
      {"accept-encoding", &THTTPRequest::FAcceptEncoding},
      {"accept-charset", &THTTPRequest::FAcceptCharSet},
      {"cache-control", &THTTPRequest::FCacheControl},
      {"connection", &THTTPRequest::FConnection},
      {"content-type", &THTTPRequest::FContentType},
      {"cookie", &THTTPRequest::FCookie},
      {"expect", &THTTPRequest::FExpect},
      {"host", &THTTPRequest::FRawHost},
      {"if-modified-since", &THTTPRequest::FRawIfModifiedSince},
      {"if-none-match", &THTTPRequest::FRawIfNoneMatch},
      {"origin", &THTTPRequest::FRawOrigin},
      {"proxy-connection", &THTTPRequest::FProxyConnection},
      {"referer", &THTTPRequest::FRawReferrer},
      {"user-agent", &THTTPRequest::FUserAgent},
      {"via", &THTTPRequest::FVia},
  };
  if (SameTextRaw(key, "content-length")) {
    const int32_t length = ContentLengthOf(value);
    if (length < 0 || FHasContentLength) FMalformed = true;
    FHasContentLength = true;
    FContentLength = std::max<int32_t>(length, 0);
    return;
  }
  for (const auto& f : kFields)
    if (SameTextRaw(key, f.Name)) {
      this->*f.Field = value;
      return;
    }
}

String THTTPRequest::Host() const { return URLDecodeText(FRawHost); }
String THTTPRequest::DecodedURL() const { return URLDecodeText(FRawURL); }
String THTTPRequest::Referrer() const { return URLDecodeText(FRawReferrer); }

// ---- URL text ---------------------------------------------------------------------------------

RawByteString URLDecodeBytes(std::string_view data) {
  RawByteString out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const size_t available = std::min<size_t>(2, data.size() - i - 1);
      const int64_t v = available == 2 ? HexBufToInt(data.data() + i + 1, 2) : -1;
      out += v >= 0 ? static_cast<char>(v) : '?';
      i += available;
    } else {
      out += c;
    }
  }
  return out;
}

String URLDecodeText(std::string_view data) { return UTF8Decode(URLDecodeBytes(data)); }

RawByteString URLEncodeParam(std::string_view bytes, int flags) {
  static const char kHex[] = "0123456789ABCDEF";
  RawByteString out;
  out.reserve(bytes.size() * 3);
  bool firstEquals = true;
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    const bool plain = b == '!' || b == '*' || b == '-' || b == '.' || b == '_' || (b >= '0' && b <= '9') ||
                       (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (plain) {
      out += ch;
    } else if (b == ' ') {
      out += (flags & 4) ? "%20" : "+";
    } else if (b == '&' && (flags & 2)) {
      out += ch;
    } else if (b == '/' && (flags & 4)) {
      out += ch;
    } else if (b == '=' && (flags & 1) && firstEquals) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    if (b == '=') firstEquals = false;
  }
  return out;
}

RawByteString URLEncodeText(StringView text, int flags) { return URLEncodeParam(UTF8Encode(text), flags); }

namespace {

// Calls `item` with each piece of the data cut at '&' and ';' outside quotes (see SplitURLParams),
// in one pass and without keeping the pieces.
template <class F>
void ForEachURLParam(std::string_view data, uint8_t quote, F&& item) {
  char escaped[4] = {'%', 0, 0, 0};
  static const char kHex[] = "0123456789ABCDEF";
  escaped[1] = kHex[quote >> 4];
  escaped[2] = kHex[quote & 15];
  const std::string_view quoteEscape(escaped, 3);
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i < data.size()) {
      const char c = data[i];
      if (static_cast<uint8_t>(c) == quote) {
        quoted = !quoted;
        continue;
      }
      if (c == '%' && i + 3 <= data.size() && SameTextRaw(data.substr(i, 3), quoteEscape)) {
        quoted = !quoted;
        i += 2;
        continue;
      }
      if (quoted || (c != '&' && c != ';')) continue;
    }
    item(data.substr(start, i - start));
    start = i + 1;
  }
}

// Equal keys exactly for names a list finds equal: the name's own units when it is case-sensitive,
// else CompareTextFast's key (the comparison installed at start-up).
RawByteString NameKey(const String& name, bool caseSensitive) {
  if (caseSensitive) return RawByteString(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(Char));
  return CompareTextFastKey(name);
}

// Where each name of a resource list is first found, so that setting a value by name costs a hash
// lookup instead of a scan of the list. The list compares names with CompareTextFast (installed at
// start-up) unless it is case-sensitive: NameKey is the same exactly for the names it finds equal,
// and is what is hashed. A hit is confirmed against the listed name's own key.
// The table is open (linear probing over one array of 32-bit hash and index, at most half full):
// eight bytes a name, no pointer and no allocation of its own, so that a million names take 16 MB
// and a lookup costs one cache line, which the caller can fetch ahead (Prefetch) while it decodes
// the next pairs. The slot is the hash's low bits, so the stored hash is all a resize needs. Names
// of the same hash lie along the probe sequence in the order they were added, so the first one
// found is the first in the list.
class TFirstIndexOfName {
 public:
  TFirstIndexOfName(const TStringRessourceList* list, size_t expected) : FList(list), FCaseSensitive(list->CaseSensitive()) {
    Resize(static_cast<size_t>(list->Count()) + expected);
    for (int i = 0; i < list->Count(); ++i) {
      const RawByteString key = Key(list->GetNames(i));
      if (Find(key, Hash(key)) < 0) Add(Hash(key), i);
    }
  }
  // The name's key, and its hash, which Find, Add and Prefetch take.
  RawByteString Key(const String& name) const { return NameKey(name, FCaseSensitive); }
  static uint32_t Hash(const RawByteString& key) { return static_cast<uint32_t>(XXH3_64bits(key.data(), key.size())); }
  // Asks for the cache line where a lookup of the hash starts.
  void Prefetch(uint32_t hash) const { __builtin_prefetch(&FSlots[hash & (FSlots.size() - 1)]); }
  // The first index of the name of that key, or -1.
  int Find(const RawByteString& key, uint32_t hash) const {
    const size_t mask = FSlots.size() - 1;
    for (size_t i = hash & mask; FSlots[i].Index != 0; i = (i + 1) & mask)
      if (FSlots[i].Hash == hash && Key(FList->GetNames(FSlots[i].Index - 1)) == key) return FSlots[i].Index - 1;
    return -1;
  }
  void Add(uint32_t hash, int index) {
    if (2 * (FUsed + 1) > FSlots.size()) Resize(FSlots.size());
    Place(hash, index + 1);
    ++FUsed;
  }

 private:
  struct TSlot {
    uint32_t Hash = 0;
    int32_t Index = 0;  // the list index + 1; 0: an empty slot
  };
  // Room for at least `names` names (twice as many slots, a power of two). The names move in the
  // order of their probe sequences: from just after an empty slot, so that no run of full slots
  // is entered in its middle (where the end of the array wraps to its start). Read in order, the
  // old slots land in a few rising runs of the new array, which the processor streams.
  void Resize(size_t names) {
    size_t size = 16;
    while (size < 2 * names + 2) size *= 2;
    std::vector<TSlot> old(size);
    old.swap(FSlots);
    if (FUsed == 0) return;
    const size_t mask = old.size() - 1;
    size_t start = 0;
    while (old[start].Index != 0) ++start;
    for (size_t k = 1; k <= old.size(); ++k) {
      const TSlot& slot = old[(start + k) & mask];
      if (slot.Index != 0) Place(slot.Hash, slot.Index);
    }
  }
  void Place(uint32_t hash, int32_t index) {
    const size_t mask = FSlots.size() - 1;
    size_t i = hash & mask;
    while (FSlots[i].Index != 0) i = (i + 1) & mask;
    FSlots[i] = {hash, index};
  }
  const TStringRessourceList* FList;
  bool FCaseSensitive;
  std::vector<TSlot> FSlots;
  size_t FUsed = 0;
};

// Replaces the data of the first resource of that name (key and hash from `names`), else adds it.
void SetFirstOfName(TStringRessourceList* list, TFirstIndexOfName& names, const String& name, const RawByteString& key,
                    uint32_t hash, const RawByteString& data) {
  const int index = names.Find(key, hash);
  if (index >= 0)
    list->SetData(index, data);
  else
    names.Add(hash, list->AddNamedRessource(name, data));
}

}  // namespace

void SplitURLParams(std::string_view data, TXStringList* list, uint8_t quote) {
  ForEachURLParam(data, quote, [list](std::string_view item) { list->Add(URLDecodeText(item)); });
}

void SplitNonEmptyURLParams(std::string_view data, TXStringList* list) {
  ForEachURLParam(data, 0, [list](std::string_view item) {
    String line = URLDecodeText(item);
    if (!line.empty()) list->Add(line);
  });
}

void SetValuesInOrder(TXStringList* list, const std::vector<std::pair<String, String>>& pairs) {
  // Each name's line is found through a table of the names: SetValue's lookup scans the list, so
  // that a header of many cookies would cost the square of their number.
  struct TLine {
    String Name, Value;
    bool Removed = false;
  };
  std::vector<TLine> lines;
  std::unordered_map<RawByteString, size_t> lineOfName;
  for (const auto& [name, value] : pairs) {
    RawByteString key = NameKey(name, list->CaseSensitive());
    const auto found = lineOfName.find(key);
    if (value.empty()) {
      if (found == lineOfName.end()) continue;
      lines[found->second].Removed = true;
      lineOfName.erase(found);
    } else if (found != lineOfName.end()) {
      lines[found->second] = {name, value};
    } else {
      lineOfName.emplace(std::move(key), lines.size());
      lines.push_back({name, value});
    }
  }
  const String separator(1, list->NameValueSeparator());
  TStringsUpdateGuard updating(*list);
  for (const TLine& line : lines)
    if (!line.Removed) list->Add(line.Name + separator + line.Value);
}

// ---- form data --------------------------------------------------------------------------------

void ParseFormData(std::string_view data, TStringRessourceList* list) {
  if (!data.empty() && data[0] == '-') {
    ParseMultipartFormData(data, list);
    return;
  }
  // One pass over the body; a later duplicate replaces the earlier value (SetValues' rule). Each
  // pair is decoded and hashed a few pairs before it is stored, and its slot of the name table
  // fetched meanwhile: a table larger than the cache then costs no wait on memory per pair.
  // (Room for the pairs a body of this size usually has; a body of bare '&' must not reserve more.)
  TFirstIndexOfName names(list, std::min<size_t>(data.size() / 16, 1u << 16));
  struct TPendingPair {
    String Name, Value;
    RawByteString Key;
    uint32_t Hash = 0;
  };
  constexpr size_t kAhead = 8;
  std::array<TPendingPair, kAhead> pending;
  size_t first = 0, count = 0;
  auto StoreFirst = [&] {
    TPendingPair& pair = pending[first];
    SetFirstOfName(list, names, pair.Name, pair.Key, pair.Hash, UTF8Encode(pair.Value));
    first = (first + 1) % kAhead;
    --count;
  };
  ForEachURLParam(data, 0, [&](std::string_view item) {
    if (count == kAhead) StoreFirst();
    TPendingPair& pair = pending[(first + count) % kAhead];
    ++count;
    const String line = URLDecodeText(item);
    const size_t eq = line.find(u'=');
    pair.Name = eq == String::npos ? String() : line.substr(0, eq);
    pair.Value = eq == String::npos ? String() : line.substr(eq + 1);
    if (pair.Value.size() >= 2 && pair.Value.front() == u'"' && pair.Value.back() == u'"') {
      String literal;
      if (ReadJSONLiteral(pair.Value, literal)) pair.Value = literal;
    }
    pair.Key = names.Key(pair.Name);
    pair.Hash = TFirstIndexOfName::Hash(pair.Key);
    names.Prefetch(pair.Hash);
  });
  while (count > 0) StoreFirst();
}

void ParseMultipartFormData(std::string_view data, TStringRessourceList* list) {
  // The body is read as lines cut at CR LF, in one pass: `LineAt` gives the line starting at an
  // offset and the offset of the next one (npos after the last line, which has no CR LF).
  constexpr size_t npos = std::string_view::npos;
  auto LineAt = [data](size_t start, size_t& next) {
    const size_t crlf = data.find("\r\n", start);
    next = crlf == npos ? npos : crlf + 2;
    return data.substr(start, (crlf == npos ? data.size() : crlf) - start);
  };
  size_t current = 0, next = 0;
  const std::string_view delimiter = LineAt(0, next);
  const RawByteString closing = RawByteString(delimiter) + "--";
  while (current != npos) {
    // A part needs four lines: the delimiter, Content-Disposition, and two more.
    size_t second, third, fourth;
    const std::string_view head = LineAt(current, second);
    if (second == npos) break;
    const std::string_view disposition = LineAt(second, third);
    if (third == npos) break;
    const std::string_view typeLine = LineAt(third, fourth);
    if (fourth == npos || head != delimiter) break;
    // The Content-Disposition line: items split at ';' and trimmed.
    RawByteString name, fileName;
    bool hasFileName = false;
    for (size_t p = 0; p <= disposition.size();) {
      size_t semi = disposition.find(';', p);
      if (semi == std::string_view::npos) semi = disposition.size();
      const RawByteString item = TrimRaw(disposition.substr(p, semi - p));
      const size_t eq = item.find('=');
      if (eq != RawByteString::npos) {
        const std::string_view key = std::string_view(item).substr(0, eq);
        if (SameTextRaw(key, "name")) name = Unquoted(std::string_view(item).substr(eq + 1));
        if (SameTextRaw(key, "filename")) {
          fileName = Unquoted(std::string_view(item).substr(eq + 1));
          hasFileName = true;
        }
      }
      p = semi + 1;
    }
    const String fieldName = URLDecodeText(name);
    String dataName = fieldName;
    if (hasFileName) {
      list->AddNamedRessource(fieldName + u"_FILENAME", URLDecodeBytes(fileName));
      if (StartsWithTextRaw(typeLine, "Content-Type:"))
        list->AddNamedRessource(fieldName + u"_CONTENTTYPE",
                                URLDecodeBytes(TrimRaw(typeLine.substr(std::string_view("Content-Type:").size()))));
      dataName += u"_DATA";
    }
    // The part's headers end at the first empty line after the Content-Disposition line.
    size_t line = third;
    bool ended = false;
    while (line != npos) {
      if (LineAt(line, next).empty()) {
        ended = true;
        break;
      }
      line = next;
    }
    if (!ended) break;
    // The data: the lines up to the next delimiter (or closing delimiter, or the body's end),
    // joined by their CR LF.
    const size_t first = next;
    size_t end = first;
    while (end != npos) {
      const std::string_view l = LineAt(end, next);
      if (l == delimiter || l == closing) break;
      end = next;
    }
    const std::string_view content = first == npos ? std::string_view()
                                     : end == npos  ? data.substr(first)
                                     : end > first  ? data.substr(first, end - first - 2)
                                                    : std::string_view();
    list->AddNamedRessource(dataName, RawByteString(content));
    list->AddNamedRessource(dataName + u"SIZE", IntToStrRaw(static_cast<int64_t>(content.size())));
    current = end;
  }
}

RawByteString StripContentHeaders(std::string_view text, RawByteString& contentType, RawByteString& contentDisposition) {
  contentType.clear();
  contentDisposition.clear();
  auto take = [&text](std::string_view header, RawByteString& out) {
    if (!text.starts_with(header)) return false;
    const size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      const size_t cr = text.find('\r', space + 1);
      out = text.substr(space + 1, (cr == std::string_view::npos ? text.size() : cr) - space - 1);
    }
    const size_t lf = text.find('\n');
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    return true;
  };
  if (take("Content-Type", contentType)) take("Content-Disposition", contentDisposition);
  return RawByteString(text);
}

// ---- THTTPRequestHelper -----------------------------------------------------------------------

THTTPRequestHelper::THTTPRequestHelper() : FProperties(std::make_unique<TQVNPropertiesPublisher>(this, TQVNPropertiesPublisherModes{ppmRead, ppmWrite})) {}

THTTPRequestHelper::THTTPRequestHelper(const THTTPRequest& aRequest) : THTTPRequestHelper() { FRequest = aRequest; }

const TPropertyTable* THTTPRequestHelper::PublishedProperties() {
  using H = THTTPRequestHelper;
  // The lists are built at their first read, which the publisher's read-only access may trigger.
  static const TPropertyTable table = TPropertyTable::Of<H>([](auto& p) {
    p.Text(u"URL", &H::URL, nullptr);
    p.Text(u"FileName", &H::FileName, nullptr);
    p.Text(u"Host", &H::Host, nullptr);
    p.Text(u"RemoteAddr", &H::RemoteAddr, nullptr);
    p.Text(u"Method", &H::Method, nullptr);
    p.Text(u"UserAgent", &H::UserAgent, nullptr);
    p.Text(u"Referrer", &H::Referrer, nullptr);
    p.Text(u"Referer", &H::Referer, nullptr);
    p.Text(u"Origin", &H::Origin, nullptr);
    p.Text(u"ContentType", &H::ContentType, nullptr);
    p.Bytes(u"ContentData", &H::ContentData, nullptr);
    p.template Object<TXStringList>(u"Cookies", [](const H* h) { return const_cast<H*>(h)->Cookies(); }, nullptr);
    p.template Object<TXStringList>(u"URLParams", [](const H* h) { return const_cast<H*>(h)->URLParams(); }, nullptr);
    p.template Object<TStringRessourceList>(u"FormParams", [](const H* h) { return const_cast<H*>(h)->FormParams(); }, nullptr);
    p.template Object<TStringRessourceList>(u"Params", [](const H* h) { return const_cast<H*>(h)->Params(); }, nullptr);
    p.template Object<TStringRessourceList>(u"PrivateParams", [](const H* h) { return const_cast<H*>(h)->PrivateParams(); }, nullptr);
    p.Bytes(u"CSRF", &H::CSRF, &H::SetCSRF);
  });
  return &table;
}

THTTPRequestHelper::~THTTPRequestHelper() {
  delete FCookieParams;
  delete FURLParams;
  delete FFormParams;
  delete FParams;
  delete FPrivateParams;
}

String THTTPRequestHelper::FileName() const {
  const String url = URL();
  const size_t q = url.find(u'?');
  return q == String::npos ? url : url.substr(0, q);
}

String THTTPRequestHelper::UserAgent() const { return URLDecodeText(FRequest.FUserAgent); }
String THTTPRequestHelper::Origin() const { return UTF8Decode(FRequest.FRawOrigin); }
String THTTPRequestHelper::ContentType() const { return UTF8Decode(FRequest.FContentType); }

TXStringList* THTTPRequestHelper::Cookies() {
  if (FCookieParams) return FCookieParams;
  FCookieParams = NewXStringList();
  const String header = AnsiToString(FRequest.FCookie);
  for (const String& item : SplitToArray(header, u';')) {
    if (Trim(item).empty()) continue;
    const size_t eq = item.find(u'=');
    const String name = Trim(StringView(item).substr(0, eq == String::npos ? item.size() : eq));
    const String value = eq == String::npos ? String() : item.substr(eq + 1);
    FCookieParams->Add(name + u"=" + value);
  }
  return FCookieParams;
}

TXStringList* THTTPRequestHelper::URLParams() {
  if (FURLParams) return FURLParams;
  FURLParams = NewXStringList();
  const size_t q = FRequest.FRawURL.find('?');
  SplitNonEmptyURLParams(q == RawByteString::npos ? std::string_view() : std::string_view(FRequest.FRawURL).substr(q + 1),
                         FURLParams);
  return FURLParams;
}

TStringRessourceList* THTTPRequestHelper::FormParams() {
  if (FFormParams) return FFormParams;
  FFormParams = new TStringRessourceList();
  if (FRequest.FContentLength > 0) ParseFormData(FRequest.FContentData, FFormParams);
  return FFormParams;
}

TStringRessourceList* THTTPRequestHelper::Params() {
  if (FParams) return FParams;
  FParams = new TStringRessourceList();
  TXStringList* cookies = Cookies();
  for (int i = 0; i < cookies->Count(); ++i)
    FParams->AddNamedRessource(cookies->Names(i), UTF8Encode(cookies->ValueFromIndex(i)));
  // A later list replaces the first entry of each of its names (SetNamedRessource's and SetValues'
  // rule), found through a table of the names rather than a scan of the list for each entry.
  TStringRessourceList* form = FRequest.FContentLength > 0 ? FormParams() : nullptr;
  TXStringList* query = URLParams();
  TFirstIndexOfName names(FParams, static_cast<size_t>((form ? form->Count() : 0) + query->Count()));
  const auto set = [&](const String& name, const RawByteString& data) {
    const RawByteString key = names.Key(name);
    SetFirstOfName(FParams, names, name, key, TFirstIndexOfName::Hash(key), data);
  };
  for (int i = 0; form && i < form->Count(); ++i) set(form->GetNames(i), form->GetData(i));
  for (int i = 0; i < query->Count(); ++i) set(query->Names(i), UTF8Encode(query->ValueFromIndex(i)));
  return FParams;
}

TStringRessourceList* THTTPRequestHelper::PrivateParams() {
  if (!FPrivateParams) FPrivateParams = new TStringRessourceList();
  return FPrivateParams;
}

// ---- TCookie and THTTPReply -------------------------------------------------------------------

RawByteString TCookie::GetHeaderValue() const {
  TBlockStringStream s;
  s.WriteBytes("Set-Cookie: ");
  s.WriteBytes(URLEncodeText(Name, 0));
  s.WriteBytes("=");
  s.WriteBytes(URLEncodeText(Value, 0));
  s.WriteBytes("; ");
  if (HttpOnly) s.WriteBytes("HttpOnly; ");
  if (Secure) s.WriteBytes("Secure; ");
  if (SameSite == cssStrict) s.WriteBytes("SameSite=Strict; ");
  if (SameSite == cssLax) s.WriteBytes("SameSite=Lax; ");
  if (!Comment.empty()) {
    s.WriteBytes("Comment=");
    s.WriteBytes(URLEncodeText(Comment, 0));
    s.WriteBytes("; ");
  }
  // Domain and path go unencoded: a line break in them would end the header line.
  if (!Domain.empty()) {
    s.WriteBytes("Domain=");
    s.WriteBytes(WithoutLineBreaks(StringToAnsi(Domain)));
    s.WriteBytes("; ");
  }
  if (!Path.empty()) {
    s.WriteBytes("Path=");
    s.WriteBytes(WithoutLineBreaks(StringToAnsi(Path)));
    s.WriteBytes("; ");
  }
  if (MaxAgeInSecond >= 0) {
    s.WriteBytes("Expires=");
    s.WriteBytes(HTTPDateFromLocal(Now() + MaxAgeInSecond / 86400.0));
    s.WriteBytes("; ");
  }
  s.WriteBytes("Version=1\r\n");
  return s.ToRawByteString();
}

const TPropertyTable* TCookie::PublishedProperties() {
  static const TPropertyTable table = TPropertyTable::Of<TCookie>([](auto& p) {
    p.Text(u"Name", &TCookie::Name, &TCookie::Name);
    p.Text(u"Value", &TCookie::Value, &TCookie::Value);
    p.Text(u"Path", &TCookie::Path, &TCookie::Path);
    p.Text(u"Domain", &TCookie::Domain, &TCookie::Domain);
    p.Text(u"Comment", &TCookie::Comment, &TCookie::Comment);
    p.Integer(u"MaxAgeInSecond", &TCookie::MaxAgeInSecond, &TCookie::MaxAgeInSecond);
    p.Enumeration(u"HttpOnly", &TCookie::HttpOnly, &TCookie::HttpOnly);
    p.Enumeration(u"Secure", &TCookie::Secure, &TCookie::Secure);
    p.Enumeration(u"SameSite", &TCookie::SameSite, &TCookie::SameSite);
  });
  return &table;
}

THTTPReply::THTTPReply() : FProperties(std::make_unique<TQVNPropertiesPublisher>(this, TQVNPropertiesPublisherModes{ppmRead, ppmWrite})) {}

const TPropertyTable* THTTPReply::PublishedProperties() {
  static const TPropertyTable table = TPropertyTable::Of<THTTPReply>([](auto& p) {
    p.Integer(u"StatusCode", &THTTPReply::StatusCode, &THTTPReply::SetStatusCode);
    p.Bytes(u"ContentType", &THTTPReply::ContentType, &THTTPReply::SetContentType);
    p.Text(u"ContentDisposition", &THTTPReply::ContentDisposition, &THTTPReply::SetContentDisposition);
    p.Text(u"AdditionalHeader", &THTTPReply::AdditionalHeader, &THTTPReply::SetAdditionalHeader);
  });
  return &table;
}

THTTPReply::~THTTPReply() {
  if (FCookies) {
    FCookies->Clean();
    delete FCookies;
  }
}

String THTTPReply::ContentDisposition() const { return UTF8Decode(FContentDispositionUTF8); }
void THTTPReply::SetContentDisposition(const String& v) { FContentDispositionUTF8 = UTF8Encode(v); }
String THTTPReply::AdditionalHeader() const { return UTF8Decode(FAdditionalHeaderUTF8); }
void THTTPReply::SetAdditionalHeader(const String& v) { FAdditionalHeaderUTF8 = UTF8Encode(v); }

void THTTPReply::AddCookie(TCookie* aCookie) {
  if (!FCookies) FCookies = new TObjectList();
  for (int i = FCookies->Count() - 1; i >= 0; --i) {
    auto* cookie = static_cast<TCookie*>(FCookies->Items(i));
    if (cookie != aCookie && CompareTextFast(cookie->Name, aCookie->Name) == 0) FCookies->DeleteAndFree(i);
  }
  if (FCookies->IndexOf(aCookie) < 0) FCookies->Add(aCookie);
}

bool THTTPReply::SetPropertyAsVariant(const String& name, const Variant& value) {
  if (!name.starts_with(u"Cookies.")) return FProperties->SetPropertyAsVariant(name, value);
  auto* cookie = new TCookie();
  cookie->Name = name.substr(name.find(u'.') + 1);
  switch (value.VType()) {
    case varUString: case varOleStr: cookie->Value = value.AsString(); break;
    case varString: cookie->Value = AnsiToString(value.AsRawByteString()); break;
    case varEmpty: case varNull: break;
    case varBoolean: cookie->Value = value.AsBoolean() ? u"True" : u"False"; break;
    case varSingle: case varDouble: case varCurrency: case varDate: cookie->Value = FloatToStr(value.AsDouble()); break;
    default: cookie->Value = IntToStr(value.AsInt64());
  }
  cookie->MaxAgeInSecond = 7776000;
  cookie->Path = u"/";
  cookie->Domain = FCookieDomain;
  AddCookie(cookie);
  return true;
}

// ---- HTTP dates -------------------------------------------------------------------------------

String HTTPDateText(TDateTime dateTime) {
  static const char16_t* const kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  static const char16_t* const kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                            u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  int year, month, day, hour, minute, second, msec;
  DecodeDate(dateTime, year, month, day);
  DecodeTime(dateTime, hour, minute, second, msec);
  const int dow = DayOfWeek(dateTime);
  const char16_t* dayName = dow >= 1 && dow <= 7 ? kDays[dow - 1] : u"Sun";
  const char16_t* monthName = month >= 1 && month <= 12 ? kMonths[month - 1] : u"Jan";
  return Format(u"%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", {dayName, day, monthName, year, hour, minute, second});
}

RawByteString HTTPDate(TDateTime dateTime) { return UTF8Encode(HTTPDateText(dateTime)); }

TDateTime LocalToGMT(TDateTime dateTime) { return LocalTimeToUniversal(dateTime); }

RawByteString HTTPDateFromLocal(TDateTime localDateTime) { return HTTPDate(LocalToGMT(localDateTime)); }

}  // namespace vt
