#include "Libraries/CoreLibrary.h"

#include "Libraries/Strings.h"
#include "Libraries/UBase64.h"
#include "Libraries/UCRC32.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UResList.h"
#include "Libraries/lzrw1kh.h"
#include "Misc/UDynamicBinding.h"
#include "Misc/USystemUtils.h"
#include "Libraries/LibTurboJPEG.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UVariantTools.h"
#include "platform/rtl/InitList.h"

namespace vt {

namespace {

// One line per unit with a start-up or shut-down step, in the order the units start.
const TInitStep kCoreSteps[] = {
    // First, so that its shut-down (unloading the bound libraries) runs after every user of them.
    {"UDynamicBinding", nullptr, FiniDynamicBinding},
    {"Strings", InitStringsModule, FiniStringsModule},
    {"XLists", InitXLists, FiniXLists},
    {"UBase64", InitBase64, FiniBase64},
    {"USystemUtils", nullptr, FiniSystemUtils},
    {"UCRC32", nullptr, FiniCRC32},
    {"UDateTime", SetFixedDateTimeFormats, nullptr},
    {"UFileUtils", nullptr, FinalizeFileUtils},
    {"lzrw1kh", nullptr, LZRW1KHFinalize},
    {"UCompressor", nullptr, FinalizeCompressor},
    {"LibTurboJPEG", nullptr, FinalizeLibTurboJPEG},
    {"XClasses", InitXClasses, FiniXClasses},
    {"UResList", InitResList, nullptr},
    {"UHTMLTools", InitHTMLTools, FiniHTMLTools},
    {"UVariantTools", InitVariantTools, FiniVariantTools},
};

}  // namespace

void InitCoreLibrary() { RunInitSteps(kCoreSteps); }
void FiniCoreLibrary() { RunFiniSteps(kCoreSteps); }

}  // namespace vt
