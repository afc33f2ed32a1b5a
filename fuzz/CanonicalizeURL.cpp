// Fuzz target: the downloader's URL canonicalisation on outside input (the input's bytes taken
// as UTF-16 units, so lone surrogates come too). Before the first '?' or '#' the result holds only
// printable ASCII, the text from there on is the input's own, and a second pass changes nothing.
#include <cstdint>
#include <cstdlib>

#include "Libraries/CInternetClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::String url;
  for (size_t i = 0; i + 1 < size && url.size() < 4096; i += 2) url += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const vt::String out = vt::CanonicalizeURL(url);
  const size_t tailIn = std::min(url.find(u'?'), url.find(u'#'));
  const size_t tailOut = std::min(out.find(u'?'), out.find(u'#'));
  for (size_t i = 0; i < std::min(tailOut, out.size()); ++i)
    if (out[i] <= 0x20 || out[i] >= 0x7F) std::abort();
  if ((tailIn == vt::String::npos) != (tailOut == vt::String::npos)) std::abort();
  if (tailIn != vt::String::npos && out.substr(tailOut) != url.substr(tailIn)) std::abort();
  if (vt::CanonicalizeURL(out) != out) std::abort();
  return 0;
}
