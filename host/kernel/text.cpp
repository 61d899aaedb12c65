// UTF-16/UTF-8 conversion and case folding.
#include "host/kernel/text.h"

namespace host::impl {
namespace {

// Converts text between UTF-16 and UTF-8 and folds case for comparing names. Each conversion
// decodes one code point at a time and passes it to an appender for the other encoding. Input that
// does not decode never fails the call: this character is put in its place and decoding goes on.
// Two wrappers take counted and terminated platform strings and treat null as empty text.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Six bits go in each following byte and the rest in the lead byte: U+20AC becomes E2 82
        // AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // The 20 bits left after the subtraction are split into two tens. U+1F600 leaves 0xF600,
        // which gives D83D and DE00. The split holds for c up to 0x10FFFF, which Utf8ToUtf16
        // checks before it calls.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view Text) {
    std::string out;
    for (size_t i = 0; i < Text.size(); ++i) {
        char32_t c = Text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
            Text[i + 1] < 0xE000) {
            // Undoes the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            // The index then skips the second unit, or it would be read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view Text) {
    std::u16string out;
    size_t i = 0;
    while (i < Text.size()) {
        const auto lead = static_cast<unsigned char>(Text[i]);
        // The high bits of the lead byte give the length. 0 marks a byte that cannot start a
        // sequence, such as a stray continuation byte.
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        char32_t c = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
        // The length is checked against the end of the text first, so the loop below cannot read
        // past it.
        bool valid = length != 0 && i + length <= Text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(Text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            AppendUtf16(out, kReplacement);
            // Steps over one byte and not the whole sequence, so a good character after a broken
            // one is kept. A text cut off after E2 82 gives two replacements, one for each byte.
            ++i;
            continue;
        }
        AppendUtf16(out, c);
        i += length;
    }
    return out;
}

std::string CountedToUtf8(PCUNICODE_STRING Text) {
    if (!Text || !Text->Buffer) return {};
    // Length is in bytes, hence the division. No terminator is needed, and zero characters inside
    // the text are kept.
    return Utf16ToUtf8(std::u16string_view(Text->Buffer, Text->Length / sizeof(WCHAR)));
}

std::string TerminatedToUtf8(PCWSTR Text) {
    // The view below searches for the terminator, which it cannot do from a null pointer.
    if (!Text) return {};
    return Utf16ToUtf8(std::u16string_view(Text));
}

// Folds only A to Z, so "É" and "é" stay different names. Bytes of multi-byte UTF-8 sequences are
// 0x80 or above and pass unchanged.
std::string FoldCase(std::string_view Text) {
    std::string out(Text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool EqualsIgnoringCase(std::string_view A, std::string_view B) {
    // Folding keeps the length, so texts of different sizes cannot match and are turned away
    // before any copy is made.
    return A.size() == B.size() && FoldCase(A) == FoldCase(B);
}

}  // namespace host::impl
