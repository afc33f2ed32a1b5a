#include "Libraries/CoreLibrary.h"

#include "Libraries/CInternetClient.h"
#include "Libraries/CTimer.h"
#include "Libraries/LibTurboJPEG.h"
#include "Libraries/lzrw1kh.h"
#include "Libraries/Strings.h"
#include "Libraries/UBase64.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashReport.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UCRC32.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UResList.h"
#include "Libraries/UPolygonRasterizer.h"
#include "Libraries/USFSObject.h"
#include "Libraries/UWinInet.h"
#include "Libraries/UWorkerThreadPool.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UVariantTools.h"
#include "Misc/UDynamicBinding.h"
#include "Misc/USystemUtils.h"
#include "SpellCheck/USpellCheck.h"
#include "platform/rtl/InitList.h"

namespace vt {

namespace {

// One line per unit with a start-up or shut-down step, in the order the units start. The order
// is the documented one with one exception: the string module comes first, so that its character
// tables and the process-wide comparison and list rules are in force before any other step runs.
const TInitStep kCoreSteps[] = {
    // First, so that its shut-down (unloading the bound libraries) runs after every user of them.
    {"UDynamicBinding", nullptr, FiniDynamicBinding},
    {"Strings", InitStringsModule, FiniStringsModule},
    {"XLists", InitXLists, FiniXLists},
    {"UBase64", InitBase64, FiniBase64},
    {"USystemUtils", nullptr, FiniSystemUtils},
    {"UCRC32", nullptr, FiniCRC32},
    {"UWorkerThreadPool", [] { CreateGlobalWorkerPool(); }, FreeGlobalWorkerPool},
    {"UWinInet", InitUWinInet, FiniUWinInet},
    // After the HTTP client, so that its workers have ended before that unit stops.
    {"CInternetClient", InitCInternetClient, FiniCInternetClient},
    {"UMultiLang", InitUMultiLang, FiniUMultiLang},
    {"UDateTime", SetFixedDateTimeFormats, nullptr},
    {"XClasses", InitXClasses, FiniXClasses},
    {"UResList", InitResList, nullptr},
    {"USFSObject", InitSFSObject, nullptr},
    {"UPolygonRasterizer", InitPolygonRasterizer, nullptr},
    {"UHTMLTools", InitHTMLTools, FiniHTMLTools},
    {"UFileUtils", nullptr, FinalizeFileUtils},
    {"lzrw1kh", nullptr, LZRW1KHFinalize},
    {"UCompressor", nullptr, FinalizeCompressor},
    {"LibTurboJPEG", nullptr, FinalizeLibTurboJPEG},
    {"CTimer", InitCTimer, FiniCTimer},
    {"USpellCheck", InitSpellCheck, FiniSpellCheck},
    {"UVariantTools", InitVariantTools, FiniVariantTools},
    // The process error log and crash reports start after the core runtime's units.
    {"UCrashLogging", InitCrashLogging, FiniCrashLogging},
    {"UCrashReport", InitCrashReport, FiniCrashReport},
    {"UCrashTools", InitCrashTools, FiniCrashTools},
    // The translation dictionaries are written back before the error log stops, so that one that
    // cannot be written is reported there (the translation layer's own shut-down writes any that
    // changed after this step).
    {"UMultiLang.Dictionaries", nullptr, ClearDictionaryCache},
};

}  // namespace

void InitCoreLibrary() { RunInitSteps(kCoreSteps); }
void FiniCoreLibrary() { RunFiniSteps(kCoreSteps); }

}  // namespace vt
