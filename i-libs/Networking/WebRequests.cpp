/*
 * Implements the parts of a request and a response that need no server: a header lookup and lazily
 * built query fields, both resting on virtuals a concrete request supplies, and the response's
 * hint bits.
 */
#include "Networking/WebRequests.h"

namespace vt {

VT_IMPLEMENT_CLASS(TWebRequest, TObject)
VT_IMPLEMENT_CLASS(TWebResponse, TObject)
VT_IMPLEMENT_CLASS(TWebEnvironment, TObject)

const char16_t* const WebRequestMethodVerbNames[kWebRequestMethodVerbCount] = {
    u"?",    u"OPTIONS", u"GET",      u"HEAD",      u"POST",  u"PUT",  u"DELETE", u"TRACE",  u"CONNECT",
    u"TRACK", u"MOVE",   u"COPY",     u"PROPFIND",  u"PROPPATCH", u"MKCOL", u"LOCK", u"UNLOCK", u"SEARCH",
};

TWebRequest::~TWebRequest() = default;

String TWebRequest::Header(const String& name) {
  TXStringList* headers = GetHeaders();
  return headers ? headers->GetValue(name) : String();
}

// A null from PrepareQueryFields is not remembered, so the next call asks again.
TXStringList* TWebRequest::QueryFields() {
  if (!FQueryFields) FQueryFields.reset(PrepareQueryFields());
  return FQueryFields.get();
}

TWebResponse::TWebResponse() : FCustomHeaders(std::make_unique<TRawByteStringList>()) {}

TWebResponse::~TWebResponse() = default;

// The enumerator is a bit position, not a mask: shLogAsException is 0 and so sets bit value 1.
void TWebResponse::SetHint(TWebResponseHint h, bool on) {
  if (on)
    FHints |= 1u << h;
  else
    FHints &= ~(1u << h);
}

}  // namespace vt
