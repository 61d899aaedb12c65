// Parsing of --feed and --capture options into what the run sets up.
#include "tools/vcam/run_options.h"

#include <algorithm>
#include <cctype>

#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

[[noreturn]] void Refuse(std::string_view Option, std::string_view Text, const std::string& Why) {
    throw InputError(std::string(Option) + " " + Quote(Text) + ": " + Why);
}

bool EndsWithNoCase(std::string_view Text, std::string_view Suffix) {
    if (Text.size() < Suffix.size()) return false;
    for (size_t I = 0; I < Suffix.size(); ++I) {
        if (std::tolower(static_cast<unsigned char>(Text[Text.size() - Suffix.size() + I])) !=
            Suffix[I])
            return false;
    }
    return true;
}

// Where a %d or %0Nd sits in Name: its start and length, or npos.
std::pair<size_t, size_t> FindFrameNumber(const std::string& Name) {
    for (size_t I = 0; I + 1 < Name.size(); ++I) {
        if (Name[I] != '%') continue;
        size_t J = I + 1;
        if (Name[J] == '0') {
            ++J;
            while (J < Name.size() && std::isdigit(static_cast<unsigned char>(Name[J]))) ++J;
        }
        if (J < Name.size() && Name[J] == 'd') return {I, J + 1 - I};
    }
    return {std::string::npos, 0};
}

}  // namespace

std::optional<FrameRate> ParseFrameRate(std::string_view Text) {
    FrameRate Rate;
    if (const size_t Slash = Text.find('/'); Slash != std::string_view::npos) {
        const auto Num = ParseInteger(Text.substr(0, Slash), 1, 1000000);
        const auto Den = ParseInteger(Text.substr(Slash + 1), 1, 1000000);
        if (!Num || !Den) return std::nullopt;
        Rate = {*Num, *Den};
    } else {
        // "29.97" is 2997/100: the digits after the point, exactly.
        const size_t Point = Text.find('.');
        const std::string_view Whole = Text.substr(0, Point);
        const std::string_view Part =
            Point == std::string_view::npos ? std::string_view() : Text.substr(Point + 1);
        if (Whole.empty() || Part.size() > 6 || (Point != std::string_view::npos && Part.empty()))
            return std::nullopt;
        const auto W = ParseInteger(Whole, 0, 1000);
        if (!W || Whole.starts_with("0x")) return std::nullopt;
        int64_t Num = *W, Den = 1;
        for (char C : Part) {
            if (!std::isdigit(static_cast<unsigned char>(C))) return std::nullopt;
            Num = Num * 10 + (C - '0');
            Den *= 10;
        }
        Rate = {Num, Den};
    }
    if (Rate.Num <= 0 || Rate.Num > 1000 * Rate.Den) return std::nullopt;
    return Rate;
}

namespace {

// Whether the text after a comma of a --feed is one of its settings: a lower-case word,
// alone (a flag: loop) or before '='. Anything else belongs to a file name or a name.
bool StartsSetting(std::string_view After) {
    size_t I = 0;
    while (I < After.size() && ((After[I] >= 'a' && After[I] <= 'z') || After[I] == '_')) ++I;
    return I > 0 && (I == After.size() || After[I] == '=' || After[I] == ',');
}

const char* SourceName(SourceKind Kind) {
    switch (Kind) {
        case SourceKind::Pattern: return "pattern";
        case SourceKind::None: return "none";
        case SourceKind::Image: return "image:";
        case SourceKind::Raw: return "raw:";
        case SourceKind::Video: return "video:";
        case SourceKind::Y4m: return "y4m:";
    }
    return "";
}

// The settings each source takes, as the error lists them.
std::string_view SettingsOf(SourceKind Kind) {
    switch (Kind) {
        case SourceKind::Pattern: return "name, slot";
        case SourceKind::None: return "none";
        case SourceKind::Image: return "name, slot, fit";
        case SourceKind::Raw: return "name, slot, fit, fps";
        case SourceKind::Video: return "name, slot, fit, loop";
        case SourceKind::Y4m: return "name, slot, fit";
    }
    return "";
}

}  // namespace

FeedSpec ParseFeedSpec(std::string_view Text) {
    constexpr std::string_view kOption = "--feed";
    FeedSpec Spec;
    Spec.Text = std::string(Text);
    // The source is everything before the first comma that starts a setting (",fit=crop",
    // ",loop"); a comma followed by anything else belongs to the file name or the name.
    std::vector<std::string> Pieces;
    size_t Start = 0;
    for (size_t I = 0; I <= Text.size(); ++I) {
        if (I == Text.size() || (Text[I] == ',' && StartsSetting(Text.substr(I + 1)))) {
            Pieces.emplace_back(Text.substr(Start, I - Start));
            Start = I + 1;
        }
    }
    const std::string Source = Pieces[0];
    auto FileOf = [&](size_t Prefix) {
        std::string Path = Source.substr(Prefix);
        if (Path.empty()) Refuse(kOption, Text, Source.substr(0, Prefix) + " needs a file name");
        return Path;
    };
    if (Source == "pattern") {
        Spec.Kind = SourceKind::Pattern;
    } else if (Source == "none") {
        Spec.Kind = SourceKind::None;
    } else if (Source.starts_with("image:")) {
        Spec.Kind = SourceKind::Image;
        Spec.Path = FileOf(6);
    } else if (Source.starts_with("video:")) {
        Spec.Kind = SourceKind::Video;
        Spec.Path = FileOf(6);
        if (Spec.Path == "-")
            Refuse(kOption, Text, "video: reads a file; give standard input as y4m:- or raw:-");
    } else if (Source.starts_with("y4m:")) {
        Spec.Kind = SourceKind::Y4m;
        Spec.Path = FileOf(4);
    } else if (Source.starts_with("raw:")) {
        Spec.Kind = SourceKind::Raw;
        const std::string Rest = Source.substr(4);
        const size_t Colon = Rest.rfind(':');
        if (Colon == std::string::npos || Colon == 0) {
            Refuse(kOption, Text,
                   "raw input needs a file and a size, as raw:FILE:WxH or raw:-:WxH");
        }
        Spec.Path = Rest.substr(0, Colon);
        const auto Size = ParseFrameSize(std::string_view(Rest).substr(Colon + 1));
        if (!Size)
            Refuse(kOption, Text,
                   "bad frame size " + Quote(Rest.substr(Colon + 1)) +
                       " (expected WxH, e.g. 640x480)");
        Spec.RawWidth = Size->Width;
        Spec.RawHeight = Size->Height;
    } else {
        Refuse(kOption, Text,
               "unknown source " + Quote(Source) +
                   " (expected pattern, none, image:FILE, video:FILE, y4m:FILE or raw:FILE:WxH)");
    }
    bool Seen[5] = {};  // name, slot, fit, fps, loop: each at most once
    for (size_t I = 1; I < Pieces.size(); ++I) {
        const std::string& Piece = Pieces[I];
        const size_t Equals = Piece.find('=');
        const std::string Key = Piece.substr(0, Equals);
        const std::string Value = Equals == std::string::npos ? "" : Piece.substr(Equals + 1);
        static constexpr std::string_view kKeys[] = {"name", "slot", "fit", "fps", "loop"};
        const auto Known = std::find(std::begin(kKeys), std::end(kKeys), Key);
        if (Known == std::end(kKeys) || SettingsOf(Spec.Kind).find(Key) == std::string_view::npos) {
            Refuse(kOption, Text,
                   "unknown setting " + Quote(Key) + " for " + SourceName(Spec.Kind) +
                       (Spec.Kind == SourceKind::None
                            ? std::string(" (it takes no settings)")
                            : " (it takes " + std::string(SettingsOf(Spec.Kind)) + ")"));
        }
        bool& Again = Seen[Known - std::begin(kKeys)];
        if (Again) Refuse(kOption, Text, Quote(Key) + " is given twice");
        Again = true;
        if (Key == "loop") {
            if (Equals != std::string::npos)
                Refuse(kOption, Text, "loop takes no value: " + Quote(Piece) + " (write ,loop)");
            Spec.Loop = true;
            continue;
        }
        if (Equals == std::string::npos)
            Refuse(kOption, Text, Quote(Key) + " needs a value, as " + Key + "=...");
        if (Key == "name") {
            Spec.Name = Value;
            if (Spec.Name.size() > 63)
                Refuse(kOption, Text, "name " + Quote(Value) + " is longer than 63 characters");
        } else if (Key == "slot") {
            const auto Slot = ParseInteger(Value, 0, 3);
            if (!Slot) Refuse(kOption, Text, "slot " + Quote(Value) + " is not 0, 1, 2 or 3");
            Spec.Slot = static_cast<int>(*Slot);
        } else if (Key == "fit") {
            if (Value == "stretch") {
                Spec.Fit = FitMode::Stretch;
            } else if (Value == "letterbox") {
                Spec.Fit = FitMode::Letterbox;
            } else if (Value == "crop") {
                Spec.Fit = FitMode::Crop;
            } else {
                Refuse(kOption, Text, "fit " + Quote(Value) + " is not stretch, letterbox or crop");
            }
        } else {
            Spec.Fps = ParseFrameRate(Value);
            if (!Spec.Fps)
                Refuse(kOption, Text,
                       "fps " + Quote(Value) +
                           " is not a frame rate above 0 and at most 1000 (e.g. 30, 29.97 or "
                           "30000/1001)");
        }
    }
    return Spec;
}

CaptureSpec ParseCaptureSpec(std::string_view Text) {
    constexpr std::string_view kOption = "--capture";
    constexpr std::string_view kForm =
        " (expected KIND:WxH[@FPS][,ch=N]=PATH, e.g. i420:320x240@15=out.y4m)";
    CaptureSpec Spec;
    Spec.Text = std::string(Text);
    const size_t Colon = Text.find(':');
    if (Colon == std::string_view::npos)
        Refuse(kOption, Text, std::string("missing KIND:") + std::string(kForm));
    std::string Kind(Text.substr(0, Colon));
    for (char& C : Kind) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Kind == "rgb24") {
        Spec.Kind = CaptureKind::Rgb24;
    } else if (Kind == "i420") {
        Spec.Kind = CaptureKind::I420;
    } else {
        Refuse(kOption, Text, "unknown kind " + Quote(Kind) + " (expected rgb24 or i420)");
    }
    std::string_view Rest = Text.substr(Colon + 1);
    // The first '=' that does not belong to ",ch=" ends the format part.
    size_t Equals = std::string_view::npos;
    for (size_t I = 0; I < Rest.size(); ++I) {
        if (Rest[I] != '=') continue;
        if (I >= 3 && Rest.substr(I - 3, 3) == ",ch") continue;
        Equals = I;
        break;
    }
    if (Equals == std::string_view::npos)
        Refuse(kOption, Text, std::string("missing =PATH") + std::string(kForm));
    std::string_view Format = Rest.substr(0, Equals);
    Spec.Path = std::string(Rest.substr(Equals + 1));
    if (Spec.Path.empty()) Refuse(kOption, Text, std::string("missing =PATH") + std::string(kForm));

    if (const size_t Comma = Format.find(','); Comma != std::string_view::npos) {
        const std::string_view Extra = Format.substr(Comma + 1);
        if (!Extra.starts_with("ch="))
            Refuse(kOption, Text, "unknown setting " + Quote(Extra) + " (expected ch=N)");
        const auto Channel = ParseInteger(Extra.substr(3), 0, 3);
        if (!Channel) Refuse(kOption, Text, "channel must be 0, 1, 2 or 3");
        Spec.Channel = static_cast<int>(*Channel);
        Format = Format.substr(0, Comma);
    }
    if (const size_t At = Format.find('@'); At != std::string_view::npos) {
        const auto Fps = ParseInteger(Format.substr(At + 1), 1, 1000);
        if (!Fps)
            Refuse(kOption, Text,
                   "bad frame rate " + Quote(Format.substr(At + 1)) + " (whole frames per second)");
        Spec.Fps = static_cast<int>(*Fps);
        Format = Format.substr(0, At);
    }
    const auto Size = ParseFrameSize(Format);
    if (!Size)
        Refuse(kOption, Text, "bad frame size " + Quote(Format) + " (expected WxH, e.g. 640x480)");
    Spec.Width = Size->Width;
    Spec.Height = Size->Height;

    const bool I420 = Spec.Kind == CaptureKind::I420;
    if (Spec.Path == "-") {
        Spec.ToStdout = true;
        Spec.Sink = I420 ? SinkKind::Y4m : SinkKind::Raw;
        return Spec;
    }
    if (EndsWithNoCase(Spec.Path, ".y4m")) {
        Spec.Sink = SinkKind::Y4m;
        if (!I420) Refuse(kOption, Text, ".y4m holds I420 only; write RGB24 as .raw, .bmp or .png");
    } else if (EndsWithNoCase(Spec.Path, ".raw")) {
        Spec.Sink = SinkKind::Raw;
    } else if (EndsWithNoCase(Spec.Path, ".bmp")) {
        Spec.Sink = SinkKind::Bmp;
        if (I420) Refuse(kOption, Text, ".bmp holds RGB24 only; write I420 as .y4m, .raw or .png");
    } else if (EndsWithNoCase(Spec.Path, ".png")) {
        Spec.Sink = SinkKind::Png;
    } else {
        Refuse(kOption, Text,
               "unknown file type (the name must end in .y4m, .raw, .bmp or .png, or be -)");
    }
    Spec.EveryFrame = FindFrameNumber(Spec.Path).first != std::string::npos;
    if (Spec.EveryFrame && (Spec.Sink == SinkKind::Y4m || Spec.Sink == SinkKind::Raw)) {
        Refuse(kOption, Text,
               "%d numbers .bmp and .png files only; .y4m and .raw hold every frame already");
    }
    return Spec;
}

std::string_view KindName(CaptureKind Kind) {
    return Kind == CaptureKind::Rgb24 ? "rgb24" : "i420";
}

std::string DescribeKindAndSize(CaptureKind Kind, int Width, int Height) {
    return std::string(Kind == CaptureKind::Rgb24 ? "RGB24 " : "I420 ") +
           FormatFrameSize(Width, Height);
}

std::string FrameFileName(const std::string& Pattern, uint64_t Index) {
    const auto [At, Length] = FindFrameNumber(Pattern);
    if (At == std::string::npos) return Pattern;
    // "%d" has Length 2; "%05d" pads to 5 digits (at most 20, the widest 64-bit number).
    size_t Width = 0;
    for (size_t I = At + 1; I + 1 < At + Length; ++I)
        Width = std::min<size_t>(Width * 10 + (Pattern[I] - '0'), 20);
    std::string Number = std::to_string(Index);
    if (Number.size() < Width) Number.insert(0, Width - Number.size(), '0');
    return Pattern.substr(0, At) + Number + Pattern.substr(At + Length);
}

void AddDemo(RunOptions& Options, const std::string& OutputFolder) {
    Options.Feeds.push_back(ParseFeedSpec("pattern,name=vcam demo"));
    Options.Captures.push_back(
        ParseCaptureSpec("rgb24:640x480@30=" + OutputFolder + "/rgb24-640x480-%04d.png"));
    Options.Captures.push_back(
        ParseCaptureSpec("i420:320x240@15=" + OutputFolder + "/i420-320x240.y4m"));
}

}  // namespace vcam
