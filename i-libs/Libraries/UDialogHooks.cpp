/*
 * Sends error and question texts to the installed hooks, or to the log when there is none; the Fmt
 * calls build their text and then pass through the plain calls, so the choice between hook and log
 * is made in one place.
 */
#include "Libraries/UDialogHooks.h"

#include <atomic>

#include "Libraries/UCrashTools.h"
#include "Libraries/UMultiLang.h"

namespace vt {

namespace {

std::atomic<TShowErrorMessageHook> gShowError{nullptr};
std::atomic<TAskQuestionHook> gAskQuestion{nullptr};

}  // namespace

void SetDialogHooks(TShowErrorMessageHook showError, TAskQuestionHook askQuestion) {
  gShowError.store(showError);
  gAskQuestion.store(askQuestion);
}

void HookedShowErrorMessage(const String& text) {
  if (TShowErrorMessageHook hook = gShowError.load()) {
    hook(text);
    return;
  }
  LogText(u"ERRMSG: " + text);
}

bool HookedAskQuestion(const String& text, bool defaultAnswer) {
  // Loaded once, so the pointer tested is the one called.
  if (TAskQuestionHook hook = gAskQuestion.load()) return hook(text, defaultAnswer);
  LogText(u"QUEMSG: " + text);
  return defaultAnswer;
}

void HookedShowErrorMessageFmt(const String& format, TVarRecs values) {
  HookedShowErrorMessage(u"!" + TranslatedFormatApp(format, values));
}

bool HookedAskQuestionFmt(const String& format, TVarRecs values, bool defaultAnswer) {
  return HookedAskQuestion(u"!" + TranslatedFormatApp(format, values), defaultAnswer);
}

}  // namespace vt
