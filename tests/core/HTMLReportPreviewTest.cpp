// The process-wide report preview hook.
#include <gtest/gtest.h>

#include "Libraries/UHTMLReportPreview.h"
#include "Libraries/UResList.h"
#include "platform/rtl/Exceptions.h"

namespace vt {
namespace {

// A copy of one call's arguments. Resources is only borrowed, so it may be compared but not
// followed once the caller's list is gone.
struct TCall {
  String Caption;
  RawByteString HTML;
  TWebRessourceList* Resources = nullptr;
};
TCall gLastCall;

// The result hangs on the HTML alone: "ok" gives true and anything else false, so a test can
// choose the answer it expects to get back.
bool RecordingPreview(const String& caption, const RawByteString& html, TWebRessourceList* resources) {
  gLastCall = {caption, html, resources};
  return html == "ok";
}

TEST(HTMLReportPreviewHook, WithoutAFunctionAnAssertionOfTheUnitFails) {
  // The hook outlives a single test, so it is cleared first whatever ran before.
  RegisterHTMLReportPreview(nullptr);
  try {
    ShowHTMLReportPreview(u"T", "<p>x</p>", nullptr);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"UHTMLReportPreview");
  }
}

TEST(HTMLReportPreviewHook, PassesItsArgumentsAndTheResultThrough) {
  RegisterHTMLReportPreview(&RecordingPreview);
  TWebRessourceList resources;
  EXPECT_TRUE(ShowHTMLReportPreview(u"Caption", "ok", &resources));
  EXPECT_EQ(gLastCall.Caption, u"Caption");
  EXPECT_EQ(gLastCall.Resources, &resources);
  // This second call also overwrites the recorded pointer to the local list with null.
  EXPECT_FALSE(ShowHTMLReportPreview(u"", "\xC3\xA9", nullptr));
  EXPECT_EQ(gLastCall.HTML, "\xC3\xA9");
  RegisterHTMLReportPreview(nullptr);
}

}  // namespace
}  // namespace vt
