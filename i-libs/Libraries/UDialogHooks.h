// UDialogHooks: the error box and the question box for units below the dialogs' layer (the
// database layer's objects ask before they cut a text). The dialogs unit fills the hooks at its
// start-up; until then, and in programs without windows, the calls answer like the dialogs'
// silent mode: a log line, and the default answer for a question.
#pragma once

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Types.h"

namespace vt {

using TShowErrorMessageHook = void (*)(const String& text);
using TAskQuestionHook = bool (*)(const String& text, bool defaultAnswer);

// Null for either puts back the silent answer.
void SetDialogHooks(TShowErrorMessageHook showError, TAskQuestionHook askQuestion);

void HookedShowErrorMessage(const String& text);
bool HookedAskQuestion(const String& text, bool defaultAnswer = true);
// The format translated and filled (TranslatedFormatApp), shown with "!" in front so that the
// dialog does not translate it again.
void HookedShowErrorMessageFmt(const String& format, TVarRecs values);
bool HookedAskQuestionFmt(const String& format, TVarRecs values, bool defaultAnswer = true);

}  // namespace vt
