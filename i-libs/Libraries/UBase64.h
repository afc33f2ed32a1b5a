// UBase64: the base64 codec of byte strings (RFC 4648 alphabet, '=' padding), with an optional line
// break after every 76 output characters. The protected settings file stores its body with CR LF
// breaks; the database layer ships binary values and reads coded parameters through it.
//
// The two tables are built by the unit's start-up step (InitBase64) and freed by its shut-down
// step; a call outside that span is a programming error (assertion). Reentrant otherwise.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// The line break callers pass: the bytes CR then LF (the low byte is written first).
constexpr uint16_t kBase64CRLF = 0x0A0D;

// Base64 of the bytes; with a non-zero lineBreak its two bytes follow every 76 characters except
// at the very end. Never fails.
RawByteString Base64Encode(const RawByteString& data, uint16_t lineBreak = 0);
RawByteString Base64EncodeBuffer(const void* data, size_t length, uint16_t lineBreak = 0);

// The bytes of base64 text. Bytes outside the alphabet are skipped where a group would begin
// (line breaks, blanks); trailing '=' drop one or two bytes. Nothing is validated: a bad group
// gives wrong bytes, never an error. Fewer than four bytes give an empty result; a final group cut
// short decodes as far as it goes. Never reads beyond the input.
RawByteString Base64Decode(const RawByteString& text);
// Base64Decode of the text converted to the ANSI code page.
RawByteString Base64DecodeUnicode(const String& text);

void InitBase64();
void FiniBase64();

}  // namespace vt
