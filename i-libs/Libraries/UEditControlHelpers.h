// UEditControlHelpers: points and characters of an edit control, and the word under a point. The
// spell-checking edits use them to find the word that was right-clicked (and to replace it with a
// suggestion) and to place the underline of misspelled words. Main thread only.
#pragma once

#include "platform/gui/StdCtrls.h"

namespace vt {

// The client position of the 0-based character (EM_POSFROMCHAR): x is the low 16 bits of the
// answer as a signed value, y the high 16 bits as an unsigned one. An index at or past the end of
// the text gives the all-ones answer, (-1, 65535), which callers test for.
TPoint EditPosFromChar(TCustomEdit* edit, int32_t charIndex);

// The 0-based index of the character whose cell holds the client point (EM_CHARFROMPOS; the
// text's length past its end), at full width.
int32_t EditCharFromPos(TCustomEdit* edit, TPoint point);

// An apostrophe, an underscore, or a letter or digit by the Unicode categories: the word rule of
// the word iterator, so the spelling marks and the context menu see the same words.
bool IsWordChar(Char ch);

// The 1-based positions of the first and last character of the word at the point: the character
// at the point, extended over the word characters on both sides. The character at the point is
// taken without a test, so a point on a separator between two words joins them with it. True when
// the word has more than one character. A point past the end of the text counts as its last
// character's neighbour: last never passes the text's length.
bool GetWordBoundsAt(TCustomEdit* edit, TPoint point, int32_t& first, int32_t& last);

// The characters first .. last of the edit's text when GetWordBoundsAt is true, else empty.
String GetWordAt(TCustomEdit* edit, TPoint point);

}  // namespace vt
