// UTF-16/UTF-8 conversion and the case folding used for key, value and file names.
#pragma once

#include <string>
#include <string_view>

#include "platform/strings.h"

namespace host::impl {

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view Text);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view Text);
// The counted string's Length bytes as UTF-8 (a null or empty string gives "").
std::string CountedToUtf8(PCUNICODE_STRING Text);
// A zero-terminated UTF-16 text as UTF-8 (null gives "").
std::string TerminatedToUtf8(PCWSTR Text);
// Folds ASCII letters to lower case; other characters compare exactly, as the platform's
// upper-casing table would for the names this system uses.
std::string FoldCase(std::string_view Text);
bool EqualsIgnoringCase(std::string_view A, std::string_view B);

}  // namespace host::impl
