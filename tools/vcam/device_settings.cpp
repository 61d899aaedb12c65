// The settings key and its values, taken from the driver's own tables so the two cannot part.
#include "tools/vcam/device_settings.h"

#include <strings.h>

#include "device/filter_lifecycle.h"
#include "host/kernel/reg_file_parser.h"
#include "image/format_table.h"

namespace vcam {
namespace {

// The closing backslash makes a match end at a whole key name.
constexpr std::string_view kMachinePrefix = "\\Registry\\Machine\\";

// The key as the host names it, "\Registry\Machine\SOFTWARE\...".
std::string SettingsKeyPath() {
    std::string Path;
    // Keeps one byte of each wide character, which is exact only while the key path is plain
    // ASCII.
    for (const WCHAR* C = kSettingsKeyPath; *C; ++C) Path += static_cast<char>(*C);
    return Path;
}

// "\Registry\Machine\X" as a .reg file writes it, "HKEY_LOCAL_MACHINE\X".
std::string RegFileName(const std::string& HostPath) {
    // The prefix matches in any case; a path under another root comes back unchanged.
    if (HostPath.size() >= kMachinePrefix.size() &&
        ::strncasecmp(HostPath.c_str(), kMachinePrefix.data(), kMachinePrefix.size()) == 0)
        return "HKEY_LOCAL_MACHINE\\" + HostPath.substr(kMachinePrefix.size());
    return HostPath;
}

// Registry names ignore case, so "160X120" equals "160x120". Comparing the lengths first rules out
// mere prefixes and keeps the comparison inside both views, which need no terminator.
bool SameName(std::string_view A, std::string_view B) {
    return A.size() == B.size() && ::strncasecmp(A.data(), B.data(), A.size()) == 0;
}

// Whether Key is the settings key or one of its parents (deleting a parent clears the settings).
bool HoldsSettings(const std::string& Key, const std::string& Settings) {
    // The character after the shared part must be a backslash: for settings at \A\BC, the key \A
    // is a parent but \A\B is not. The length test comes first so that the index stays inside
    // Settings.
    return Key.size() <= Settings.size() && SameName(Key, Settings.substr(0, Key.size())) &&
           (Key.size() == Settings.size() || Settings[Key.size()] == '\\');
}

std::string SettingNamesText() {
    std::string Text;
    for (const std::string& Name : SizeSettingNames()) Text += Name + ", ";
    return Text + "PATH";
}

}  // namespace

std::string SettingsKeyName() {
    return RegFileName(SettingsKeyPath());
}

// Entry N is built from row N of the format table, so a position in the result is also a format
// index.
std::vector<std::string> SizeSettingNames() {
    std::vector<std::string> Names;
    for (ULONG N = 0; N < kFormatCount; ++N)
        Names.push_back(std::to_string(FormatSizeRow(N).Width) + "x" +
                        std::to_string(FormatSizeRow(N).Height));
    return Names;
}

// Gives advice only for RGB24 at a size in the format table; another kind or size yields an empty
// text, which OfferHint passes on without its leading "; ".
std::string HowToOffer(CaptureKind Kind, int Width, int Height, const std::string& Command) {
    const std::string Name = std::to_string(Width) + "x" + std::to_string(Height);
    bool Known = false;
    for (const std::string& Size : SizeSettingNames()) Known = Known || Size == Name;
    if (Kind != CaptureKind::Rgb24 || !Known) return "";
    return "to offer it, set \"" + Name + "\"=dword:00000001 under [" + SettingsKeyName() +
           "] in a .reg file and give that file: " + Command + " --registry settings.reg";
}

std::string OfferHint(const CaptureSpec& Capture, const std::string& Command) {
    const std::string How = HowToOffer(Capture.Kind, Capture.Width, Capture.Height, Command);
    return How.empty() ? How : "; " + How;
}

// Parses the text itself, apart from the load that applies it. Text that does not parse gives no
// warnings here; DeviceSession has by then refused such a file with its own error.
std::vector<std::string> SettingsWarnings(std::string_view RegText) {
    std::vector<std::string> Warnings;
    const host::impl::RegParseOutcome Parsed = host::impl::ParseRegText(RegText);
    if (!Parsed.Result.Ok) return Warnings;
    const std::string Settings = SettingsKeyPath();
    const std::vector<std::string> Sizes = SizeSettingNames();
    for (const host::impl::RegOperation& Operation : Parsed.Operations) {
        // Deleting the settings key or a parent does affect what the driver reads, so it passes
        // silently. Deleting any other key, even one below the settings key, gets the warning that
        // follows.
        if (Operation.What == host::impl::RegOperation::Kind::DeleteKey &&
            HoldsSettings(Operation.Key, Settings))
            continue;
        if (!SameName(Operation.Key, Settings)) {
            Warnings.push_back("key " + RegFileName(Operation.Key) + " is not the settings key " +
                               SettingsKeyName() + "; the driver does not read it");
            // One warning covers the whole key; its values are not looked at one by one.
            continue;
        }
        for (const host::impl::HiveValueChange& Value : Operation.Values) {
            bool Size = false;
            for (const std::string& Name : Sizes) Size = Size || SameName(Value.Name, Name);
            const bool Path = SameName(Value.Name, "PATH");
            // The name is checked before the deletion, so a line that deletes an unknown value is
            // still reported.
            if (!Size && !Path) {
                Warnings.push_back("\"" + Value.Name + "\" is not a setting (the settings are " +
                                   SettingNamesText() + "); the driver does not read it");
            } else if (Value.Delete) {
                // Deleting a known setting carries no data whose type could be wrong, so it must
                // leave before the type tests below.
                continue;
            } else if (Size && Value.Type != REG_DWORD) {
                Warnings.push_back("\"" + Value.Name +
                                   "\" is not a dword; with it the driver offers the default "
                                   "sizes, whatever the other size values say");
            } else if (Path && Value.Type != REG_SZ && Value.Type != REG_EXPAND_SZ &&
                       Value.Type != REG_MULTI_SZ) {
                Warnings.push_back(
                    "\"PATH\" is not a string; the driver then shows no custom picture");
            }
        }
    }
    return Warnings;
}

}  // namespace vcam
