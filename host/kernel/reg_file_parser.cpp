// Parser of registry export text into hive operations, and the host calls that load it.
#include "host/kernel/reg_file_parser.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "host/kernel/registry_hive.h"
#include "host/kernel/text.h"

namespace host::impl {
namespace {

// Turns registry export text into a list of key operations and applies them to the hive. Bytes
// pass through a size check, decoding to UTF-8 and the joining of continued lines; a single pass
// then reads header, key lines and value lines, each value line being added to the operation of
// the key line above it. Helpers report a fault by filling a shared error slot and returning
// nothing or false, and the first fault ends the parse with no operations left. The loading calls
// touch the hive only once the whole text has parsed, so bad text changes nothing.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Line counts physical lines from 1; 0 stands for a fault of the text as a whole, which Message()
// prints without a line number.
struct ParseError {
    int Line;
    std::string Reason;
};

// Strips spaces and tabs only. The result is a view into the caller's storage, so it lives no
// longer than that text does.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The length test comes first so that a text shorter than the prefix is a plain mismatch.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Takes either case and gives 0 to 15, or -1 for any other character; callers must test for -1
// before shifting the result into a value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text as UTF-8: UTF-16LE when it starts with its byte-order mark, else UTF-8 (a UTF-8 mark
// is dropped).
std::optional<std::string> DecodeText(std::string_view bytes, std::string& error) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // A half code unit at the end means cut or damaged text, so it is refused rather than
        // dropped.
        if (bytes.size() % 2 != 0) {
            error = "UTF-16 text of an odd number of bytes";
            return std::nullopt;
        }
        std::u16string wide;
        // Starts past the two mark bytes and pairs low byte first: 41 00 becomes 0x0041, "A".
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
        }
        return Utf16ToUtf8(wide);
    }
    // Tested apart so that this encoding gets its own message instead of being read as UTF-8 and
    // failing at the header.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        error = "big-endian UTF-16 text is not supported";
        return std::nullopt;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
}

// Reads a quoted text at the start of `text` (which begins with '"'), undoing \\ and \".
// Leaves `text` after the closing quote.
std::optional<std::string> ReadQuoted(std::string_view& text, int line,
                                      std::optional<ParseError>& error) {
    std::string out;
    size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
            if (i + 1 >= text.size()) break;
            // Steps over the escaped character too, so an escaped quote does not end the loop:
            // a\"b yields a"b.
            const char next = text[++i];
            if (next != '\\' && next != '"') {
                error =
                    ParseError{line, std::string("unknown escape \\") + next + " in a quoted text"};
                return std::nullopt;
            }
            out += next;
        } else {
            out += text[i];
        }
    }
    if (i >= text.size()) {
        error = ParseError{line, "unterminated quoted text"};
        return std::nullopt;
    }
    // The caller's view moves on only when the read succeeds; what remains is the '=' part after a
    // name, or whatever trails a string value.
    text.remove_prefix(i + 1);
    return out;
}

// Maps an export root to the hive's own root and keeps the rest: HKLM\Software becomes
// \Registry\Machine\Software. Only the local machine and users roots are known, in any letter
// case; others fail rather than being skipped.
std::optional<std::string> KeyPathOf(std::string_view name, int line,
                                     std::optional<ParseError>& error) {
    // Without a backslash the result is npos, so root becomes the whole name and the path below is
    // the bare prefix.
    const size_t slash = name.find('\\');
    const std::string_view root = name.substr(0, slash);
    std::string prefix;
    if (EqualsIgnoringCase(root, "HKEY_LOCAL_MACHINE") || EqualsIgnoringCase(root, "HKLM")) {
        prefix = "\\Registry\\Machine";
    } else if (EqualsIgnoringCase(root, "HKEY_USERS")) {
        prefix = "\\Registry\\User";
    } else {
        error = ParseError{line, "unsupported root key \"" + std::string(root) + "\""};
        return std::nullopt;
    }
    const std::string full =
        slash == std::string_view::npos ? prefix : prefix + std::string(name.substr(slash));
    auto normalised = NormaliseKeyPath(full);
    if (!normalised) {
        error = ParseError{line, "empty name inside the key path"};
        return std::nullopt;
    }
    // Checked here, while the line number is known; LoadRegistryText relies on it when it applies
    // the operations without looking for a refusal.
    if (auto fault = KeyPathLimitFault(*normalised)) {
        error = ParseError{line, *fault};
        return std::nullopt;
    }
    return normalised;
}

// Reads comma-separated pairs, with blanks allowed around each: "0a, ff" gives 10 and 255. Blank
// text is valid and gives no bytes.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, int line,
                                                  std::optional<ParseError>& error) {
    std::vector<uint8_t> bytes;
    text = Trim(text);
    if (text.empty()) return bytes;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        // An empty item fails here as well, so a trailing or doubled comma is an error.
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) {
            error = ParseError{
                line, "bad hex byte \"" + std::string(item) + "\" (two hex digits expected)"};
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(HexDigit(item[0]) << 4 | HexDigit(item[1])));
        if (comma == std::string_view::npos) return bytes;
        text.remove_prefix(comma + 1);
    }
}

// Parses the data after '=' into Operation (type and data, or a deletion).
bool ParseData(std::string_view data, int line, HiveValueChange& operation,
               std::optional<ParseError>& error) {
    data = Trim(data);
    // Only a bare minus deletes the value; a quoted one is a string and goes to the next case.
    if (data == "-") {
        operation.Delete = true;
        return true;
    }
    if (!data.empty() && data.front() == '"') {
        auto text = ReadQuoted(data, line, error);
        if (!text) return false;
        // ReadQuoted has moved data past the closing quote, so anything but blanks left here, even
        // a ; comment, is refused.
        if (!Trim(data).empty()) {
            error = ParseError{line, "unexpected text after the quoted value"};
            return false;
        }
        operation.Type = REG_SZ;
        // Stored as UTF-16LE with a two-byte terminator, whatever the encoding of the input: "A"
        // becomes 41 00 00 00.
        for (char16_t unit : Utf8ToUtf16(*text)) {
            operation.Data.push_back(static_cast<uint8_t>(unit & 0xFF));
            operation.Data.push_back(static_cast<uint8_t>(unit >> 8));
        }
        operation.Data.push_back(0);
        operation.Data.push_back(0);
        return true;
    }
    if (StartsWithIgnoringCase(data, "dword:")) {
        const std::string_view digits = data.substr(6);
        // Eight digits fill the 32 bits exactly, so the shifts below cannot push a digit out.
        if (digits.empty() || digits.size() > 8) {
            error = ParseError{line, "bad dword value (1 to 8 hex digits expected)"};
            return false;
        }
        ULONG value = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) {
                error = ParseError{line, "bad dword value (1 to 8 hex digits expected)"};
                return false;
            }
            value = value << 4 | static_cast<ULONG>(HexDigit(c));
        }
        operation.Type = REG_DWORD;
        // Lowest byte first: dword:1f gives the value 31, stored as 1F 00 00 00.
        for (int i = 0; i < 4; ++i)
            operation.Data.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return true;
    }
    if (StartsWithIgnoringCase(data, "hex")) {
        std::string_view rest = data.substr(3);
        ULONG type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            // For "(7):" close is 2 and digits is "7". A missing ')' leaves digits empty and fails
            // below, so close is a real position when the prefix is removed.
            const size_t close = rest.find(')');
            const std::string_view digits =
                close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
            if (digits.empty() || digits.size() > 8) {
                error = ParseError{line, "bad value type in hex(...)"};
                return false;
            }
            type = 0;
            for (char c : digits) {
                if (HexDigit(c) < 0) {
                    error = ParseError{line, "bad value type in hex(...)"};
                    return false;
                }
                // The type is read as hex, so hex(10) means type 16, not 10.
                type = type << 4 | static_cast<ULONG>(HexDigit(c));
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            error = ParseError{line, "':' expected after hex"};
            return false;
        }
        // Plain hex: and hex(n): share this path; only the type differs.
        auto bytes = ParseHexBytes(rest.substr(1), line, error);
        if (!bytes) return false;
        operation.Type = type;
        operation.Data = std::move(*bytes);
        return true;
    }
    error = ParseError{line, "unrecognised value data (a quoted text, dword:, hex: or - expected)"};
    return false;
}

// Owns its text, since a joined line exists nowhere in the input. The parser's views point into
// it, so the list must outlive them.
struct LogicalLine {
    int Number;  // of its first physical line
    std::string Text;
};

// Splits into lines and joins value lines continued with a final backslash.
std::optional<std::vector<LogicalLine>> JoinLines(const std::string& text,
                                                  std::optional<ParseError>& error) {
    std::vector<std::string> physical;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // getline removes only the newline, so the carriage return of a CRLF ending is dropped
        // here; otherwise it would hide a final backslash or ']'.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        physical.push_back(std::move(line));
    }
    std::vector<LogicalLine> lines;
    for (size_t i = 0; i < physical.size(); ++i) {
        // The number is taken before joining moves i on, so later faults name the line where the
        // value starts.
        LogicalLine logical{static_cast<int>(i + 1), std::string(Trim(physical[i]))};
        // Judged on the first physical line alone. A key or comment line that ends in a backslash
        // is left as it is and does not swallow the next line.
        const bool valueLine =
            !logical.Text.empty() && (logical.Text.front() == '"' || logical.Text.front() == '@');
        while (valueLine && !logical.Text.empty() && logical.Text.back() == '\\') {
            if (i + 1 >= physical.size()) {
                error =
                    ParseError{static_cast<int>(i + 1), "line continued past the end of the text"};
                return std::nullopt;
            }
            logical.Text.pop_back();
            // Both the backslash and the next line's indent go, so "hex:01,\" followed by "  02"
            // becomes "hex:01,02". The loop then tests the new ending, which allows any number of
            // continuations.
            logical.Text += Trim(physical[++i]);
        }
        lines.push_back(std::move(logical));
    }
    return lines;
}

}  // namespace

// Result is assigned only on failure; on success it keeps the defaults of RegLoadResult, whose Ok
// the loader then tests.
RegParseOutcome ParseRegText(std::string_view Bytes) {
    RegParseOutcome outcome;
    std::optional<ParseError> error;
    // Reads error without a test, so each path must set it before calling. Clearing the operations
    // keeps a half-parsed list from reaching a caller.
    auto fail = [&]() {
        outcome.Result = RegLoadResult{false, error->Line, error->Reason};
        outcome.Operations.clear();
        return outcome;
    };

    // Comes before decoding, so oversized input is never copied or split.
    if (Bytes.size() > kMaxRegTextBytes) {
        error = ParseError{0, "registry text of " + std::to_string(Bytes.size()) +
                                  " bytes, at most " + std::to_string(kMaxRegTextBytes)};
        return fail();
    }
    std::string decodeError;
    const auto text = DecodeText(Bytes, decodeError);
    if (!text) {
        error = ParseError{1, decodeError};
        return fail();
    }
    const auto lines = JoinLines(*text, error);
    if (!lines) return fail();

    bool headerSeen = false;
    // Whether the last operation is a created key, which the value lines that follow change.
    bool inKey = false;
    bool keyDeleted = false;
    for (const LogicalLine& line : *lines) {
        std::string_view content = line.Text;
        if (content.empty()) continue;
        if (!headerSeen) {
            // The match is exact, including case, after trimming. Blank lines may come first, but
            // a comment may not, since comments are recognised only once the header is seen.
            if (content != kHeader) {
                error = ParseError{line.Number,
                                   "\"" + std::string(kHeader) + "\" expected as the first line"};
                return fail();
            }
            headerSeen = true;
            continue;
        }
        if (content.front() == ';') continue;
        if (content.front() == '[') {
            // A lone "[" fails here too, so the content has at least two characters when both
            // brackets are cut off below.
            if (content.back() != ']') {
                error = ParseError{line.Number, "key line without its closing ']'"};
                return fail();
            }
            std::string_view name = content.substr(1, content.size() - 2);
            const bool remove = !name.empty() && name.front() == '-';
            if (remove) name.remove_prefix(1);
            auto path = KeyPathOf(Trim(name), line.Number, error);
            if (!path) return fail();
            // Each key line adds its own operation, even for a key named before. Their order
            // matters: deleting a key and then creating it again empties it first.
            outcome.Operations.push_back(
                {remove ? RegOperation::Kind::DeleteKey : RegOperation::Kind::CreateKey,
                 std::move(*path),
                 {}});
            inKey = !remove;
            // Only picks the message for a stray value line; inKey alone decides whether one is
            // allowed.
            keyDeleted = remove;
            continue;
        }
        if (content.front() == '"' || content.front() == '@') {
            if (!inKey) {
                error = ParseError{line.Number, keyDeleted ? "value line under a deleted key"
                                                           : "value line before any key"};
                return fail();
            }
            HiveValueChange operation;
            // '@' stands for the key's default value, so no name is read and Name stays as
            // constructed.
            if (content.front() == '@') {
                content.remove_prefix(1);
            } else {
                auto name = ReadQuoted(content, line.Number, error);
                if (!name) return fail();
                operation.Name = *name;
            }
            content = Trim(content);
            if (content.empty() || content.front() != '=') {
                error = ParseError{line.Number, "'=' expected after the value name"};
                return fail();
            }
            if (!ParseData(content.substr(1), line.Number, operation, error)) return fail();
            // back() is the key these values belong to, because inKey is true only while the last
            // operation is a created key.
            outcome.Operations.back().Values.push_back(std::move(operation));
            continue;
        }
        error = ParseError{line.Number,
                           "unrecognised line (a [key], a \"value\"=data or a ; comment expected)"};
        return fail();
    }
    // Reached with no header when the text is empty or holds nothing but blank lines.
    if (!headerSeen) {
        error = ParseError{1, "\"" + std::string(kHeader) + "\" expected as the first line"};
        return fail();
    }
    return outcome;
}

}  // namespace host::impl

namespace host {

std::string RegLoadResult::Message() const {
    if (Ok) return "ok";
    if (Line == 0) return Reason;  // a fault of the whole text or file, not of one line
    return "line " + std::to_string(Line) + ": " + Reason;
}

// Parses everything first, then makes one hive call per key line in text order.
RegLoadResult LoadRegistryText(std::string_view Text) {
    impl::RegParseOutcome outcome = impl::ParseRegText(Text);
    if (!outcome.Result.Ok) return outcome.Result;
    impl::Hive& hive = impl::TheHive();
    for (impl::RegOperation& operation : outcome.Operations) {
        // The parser kept every key path within the limits, so nothing here is refused.
        if (operation.What == impl::RegOperation::Kind::DeleteKey) {
            hive.DeleteKey(operation.Key);
        } else {
            // Also called for a key line without values; the empty list still carries the request
            // to create the key.
            hive.ChangeValues(operation.Key, operation.Values);
        }
    }
    return outcome.Result;
}

RegLoadResult LoadRegistryFile(const std::filesystem::path& File) {
    // Binary mode keeps the bytes as they are on disk, which UTF-16 decoding depends on.
    std::ifstream stream(File, std::ios::binary);
    if (!stream) return RegLoadResult{false, 0, "cannot read " + File.string()};
    // Read in pieces and no further than the limit, so an endless input cannot exhaust memory.
    std::string bytes;
    std::vector<char> piece(64 * 1024);
    // The last, short piece makes read() fail although it delivered bytes, so gcount() decides
    // whether to go on. A 100 KiB file gives 65536 bytes, then 36864, then none.
    while (stream.read(piece.data(), static_cast<std::streamsize>(piece.size())) ||
           stream.gcount() > 0) {
        bytes.append(piece.data(), static_cast<size_t>(stream.gcount()));
        // Tested after each piece, so at most one piece beyond the limit is held; a file of
        // exactly the limit passes.
        if (bytes.size() > impl::kMaxRegTextBytes) {
            return RegLoadResult{false, 0,
                                 File.string() + " is larger than " +
                                     std::to_string(impl::kMaxRegTextBytes) + " bytes"};
        }
    }
    // Reaching the end sets the eof and fail bits as a matter of course, so only bad() tells a
    // real read error from a finished file.
    if (stream.bad()) return RegLoadResult{false, 0, "cannot read " + File.string()};
    return LoadRegistryText(bytes);
}

}  // namespace host
