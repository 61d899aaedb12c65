// Parsing of --feed and --capture options into what the run sets up.
#include "tools/vcam/run_options.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// Throws and never returns, so callers need no return of their own after it: code below a failed
// check can dereference its optional at once.
[[noreturn]] void Refuse(std::string_view Option, std::string_view Text, const std::string& Why) {
    throw InputError(std::string(Option) + " " + Quote(Text) + ": " + Why);
}

// Only Text is lowered, so Suffix has to be passed in lower case: ".PNG" matches ".png", but a
// suffix given as ".PNG" would match nothing with letters in it. The size test comes first because
// the index below counts back from the end of Text.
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
    // The first match wins. A width counts only when it starts with 0, so "%5d" is not a frame
    // number and stays literal text, while "%0d" is one.
    for (size_t I = 0; I + 1 < Name.size(); ++I) {
        if (Name[I] != '%') continue;
        size_t J = I + 1;
        if (Name[J] == '0') {
            ++J;
            while (J < Name.size() && std::isdigit(static_cast<unsigned char>(Name[J]))) ++J;
        }
        // For "f-%04d.png" the percent sign is at 2 and the d at 5, which gives start 2 and length
        // 4.
        if (J < Name.size() && Name[J] == 'd') return {I, J + 1 - I};
    }
    return {std::string::npos, 0};
}

// Plain decimal digits (no sign, no 0x), at most 12 of them.
std::optional<int64_t> Digits(std::string_view Text) {
    // Twelve digits keep Value below 10^12, so neither this loop nor the small multiplications
    // callers do on the result can overflow int64_t. Refusing empty text is what rejects rates
    // such as "7.", ".5" or "/2".
    if (Text.empty() || Text.size() > 12) return std::nullopt;
    int64_t Value = 0;
    for (char C : Text) {
        if (!std::isdigit(static_cast<unsigned char>(C))) return std::nullopt;
        Value = Value * 10 + (C - '0');
    }
    return Value;
}

constexpr int64_t kSecond = 10000000;

}  // namespace

// An unset or non-positive rate gives 0, which also keeps the divisions below from dividing by
// zero.
int64_t FrameRate::Interval() const {
    if (Numerator <= 0 || Denominator <= 0) return 0;
    if (Denominator == 1) return kSecond / Numerator;
    // Half the numerator is added first so that the integer division rounds to the nearest unit:
    // 30000/1001 gives 10010015000 / 30000 = 333667, where plain truncation would give 333666.
    return (kSecond * Denominator + Numerator / 2) / Numerator;
}

std::string FrameRate::Text() const {
    if (Denominator == 1) return std::to_string(Numerator);
    // A fraction that ends as a short decimal (15/2, 25/4) reads as one; others as written.
    for (int64_t Scale = 10; Scale <= 1000; Scale *= 10) {
        // The denominator has to divide 10, 100 or 1000, and the smallest that works is used. 25/4
        // fails at 10 and passes at 100, where 25 * 25 = 625 reads as "6.25". 1001 divides none of
        // them, so 30000/1001 leaves the loop and is written as a fraction.
        if (Scale % Denominator != 0) continue;
        const int64_t Scaled = Numerator * (Scale / Denominator);
        std::string Fraction = std::to_string(Scaled % Scale);
        // The remainder loses its leading zeros as a number, so they are put back: 201/20 scales
        // to 1005, the remainder is 5, and padding to two digits makes "10.05". The trimming that
        // follows relies on the fraction being reduced: with a denominator above 1 the remainder
        // is then not zero, so some digit stops the loop.
        Fraction.insert(0, std::to_string(Scale).size() - 1 - Fraction.size(), '0');
        while (Fraction.back() == '0') Fraction.pop_back();
        return std::to_string(Scaled / Scale) + "." + Fraction;
    }
    return std::to_string(Numerator) + "/" + std::to_string(Denominator);
}

// Reads one of three forms, chosen by the first separator found, into a numerator and denominator,
// then reduces and range-checks them in one place for all forms. The slash is looked for first, so
// "7.5/2" is taken as a fraction and refused because "7.5" is not plain digits.
std::optional<FrameRate> ParseFrameRate(std::string_view Text) {
    FrameRate Rate;
    if (const size_t Slash = Text.find('/'); Slash != std::string_view::npos) {
        const auto Top = Digits(Text.substr(0, Slash)), Bottom = Digits(Text.substr(Slash + 1));
        // The cap on the bottom number bounds the later products, such as 1000 * Denominator here
        // and 10^7 * Denominator in Interval.
        if (!Top || !Bottom || *Top == 0 || *Bottom == 0 || *Bottom > 1000000) return std::nullopt;
        Rate = {*Top, *Bottom};
    } else if (const size_t Dot = Text.find('.'); Dot != std::string_view::npos) {
        const std::string_view Fraction = Text.substr(Dot + 1);
        const auto Whole = Digits(Text.substr(0, Dot)), Part = Digits(Fraction);
        // Six decimals limit Scale to 10^6, and together with the cap on Whole they keep Written *
        // 1001 * 1000-sized products far inside int64_t.
        if (!Whole || !Part || *Whole > 1000 || Fraction.size() > 6) return std::nullopt;
        int64_t Scale = 1;
        for (size_t I = 0; I < Fraction.size(); ++I) Scale *= 10;
        const int64_t Written = *Whole * Scale + *Part;  // the rate is Written / Scale
        Rate = {Written, Scale};
        // 29.97 is 30000/1001: the whole rate N nearest Written * 1001/1000 / Scale, when
        // N * 1000/1001 rounds to the very decimals written.
        const int64_t Whole1001 = (Written * 1001 + Scale * 500) / (Scale * 1000);
        // For 29.97, Written is 2997 and Scale 100, so Whole1001 is 3049997 / 100000 = 30; going
        // back, 3000500 / 1001 = 2997 matches and the rate becomes 30000/1001. 29.95 also finds 30
        // but 2997 is not 2995, so it stays 599/20. The remainder test keeps whole rates whole:
        // without it "1.00" would pass the same check and turn into 1000/1001.
        if (Fraction.size() >= 2 && Written % Scale != 0 && Whole1001 > 0 &&
            (Whole1001 * 1000 * Scale + 500) / 1001 == Written)
            Rate = {Whole1001 * 1000, 1001};
    } else {
        const auto Whole = Digits(Text);
        if (!Whole || *Whole == 0) return std::nullopt;
        Rate = {*Whole, 1};
    }
    // 7.5 arrives as 75/10 and leaves as 15/2, the reduced form that Text depends on. "0.00"
    // arrives as 0/100, becomes 0/1 and is then refused by the lower bound.
    const int64_t Divisor = std::gcd(Rate.Numerator, Rate.Denominator);
    if (Divisor == 0) return std::nullopt;
    Rate.Numerator /= Divisor;
    Rate.Denominator /= Divisor;
    // 0.01 to 1000 frames per second.
    if (Rate.Numerator * 100 < Rate.Denominator || Rate.Numerator > 1000 * Rate.Denominator)
        return std::nullopt;
    return Rate;
}

namespace {

// Whether the text after a comma of a --feed is one of its settings: a lower-case word,
// alone (a flag: loop) or before '='. Anything else belongs to a file name or a name.
bool StartsSetting(std::string_view After) {
    size_t I = 0;
    while (I < After.size() && ((After[I] >= 'a' && After[I] <= 'z') || After[I] == '_')) ++I;
    // The word is not compared with the known settings here. A misspelt ",lop" is therefore still
    // split off, and ParseFeedSpec refuses it by name instead of taking it as part of the file
    // name. In ",b.png" the word stops at the dot, so that comma stays in the path.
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
    // These strings are more than message text: ParseFeedSpec searches them to decide whether a
    // key is allowed for the source, so editing the wording changes what is accepted.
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
    // Runs one step past the last character so that the final piece is closed too, which also
    // means Pieces has at least one element even for empty text. "image:a,b.png,fit=crop" becomes
    // "image:a,b.png" and "fit=crop".
    for (size_t I = 0; I <= Text.size(); ++I) {
        if (I == Text.size() || (Text[I] == ',' && StartsSetting(Text.substr(I + 1)))) {
            Pieces.emplace_back(Text.substr(Start, I - Start));
            Start = I + 1;
        }
    }
    const std::string Source = Pieces[0];
    // Prefix is the length of the source word with its colon, and must match the starts_with test
    // of the branch that calls this.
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
        // The last colon separates the size, so the file name may contain colons itself:
        // "a:b.rgb:640x480" gives the path "a:b.rgb".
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
        // Without '=' the position is npos and substr returns the whole piece, so a bare "loop" is
        // its own key. The split is at the first '=', so "name=a=b" keeps "a=b" as the value.
        const std::string Key = Piece.substr(0, Equals);
        const std::string Value = Equals == std::string::npos ? "" : Piece.substr(Equals + 1);
        static constexpr std::string_view kKeys[] = {"name", "slot", "fit", "fps", "loop"};
        const auto Known = std::find(std::begin(kKeys), std::end(kKeys), Key);
        // The exact match against kKeys has to come first: the search in SettingsOf is a substring
        // search and would accept "s" because it occurs in "slot".
        if (Known == std::end(kKeys) || SettingsOf(Spec.Kind).find(Key) == std::string_view::npos) {
            Refuse(kOption, Text,
                   "unknown setting " + Quote(Key) + " for " + SourceName(Spec.Kind) +
                       (Spec.Kind == SourceKind::None
                            ? std::string(" (it takes no settings)")
                            : " (it takes " + std::string(SettingsOf(Spec.Kind)) + ")"));
        }
        // Indexed by the key's place in kKeys, so a key added there needs Seen to grow with it.
        bool& Again = Seen[Known - std::begin(kKeys)];
        if (Again) Refuse(kOption, Text, Quote(Key) + " is given twice");
        Again = true;
        if (Key == "loop") {
            if (Equals != std::string::npos)
                Refuse(kOption, Text, "loop takes no value: " + Quote(Piece) + " (write ,loop)");
            Spec.Loop = true;
            continue;
        }
        // Only a missing '=' is refused here. "name=" passes and leaves the name empty, while an
        // empty fit or fps is refused by its own branch.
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
            // Only fps is left at this point, and only for a raw source, since no other kind lists
            // it in SettingsOf.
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

// Cuts the text from the outside in: the kind before the first colon, the path after the '=' that
// ends the format, then ",ch=N" and "@FPS" off the end of the format, until only the size is left.
// "i420:320x240@15,ch=1=out.y4m" yields i420, out.y4m, channel 1, rate 15 and 320x240 in that
// order. The channel therefore has to follow the rate.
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
    // The kind is matched in any case. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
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
        // In "320x240,ch=1=out.y4m" the '=' at 10 follows ",ch" and is skipped, and the one at 12
        // ends the format. Stopping at the first that qualifies lets the path contain '=' too.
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
        // The channel has to be gone before the rate is read, or the text after '@' would be
        // "15,ch=1" and fail as a rate.
        Format = Format.substr(0, Comma);
    }
    if (const size_t At = Format.find('@'); At != std::string_view::npos) {
        // An '@' with nothing after it is refused, because ParseFrameRate rejects empty text; Fps
        // stays empty only when there is no '@' at all.
        const auto Fps = ParseFrameRate(Format.substr(At + 1));
        if (!Fps)
            Refuse(kOption, Text,
                   "bad frame rate " + Quote(Format.substr(At + 1)) +
                       " (frames per second, 0.01 to 1000: 30, 7.5, 29.97 or 30000/1001)");
        Spec.Fps = *Fps;
        Format = Format.substr(0, At);
    }
    const auto Size = ParseFrameSize(Format);
    if (!Size)
        Refuse(kOption, Text, "bad frame size " + Quote(Format) + " (expected WxH, e.g. 640x480)");
    Spec.Width = Size->Width;
    Spec.Height = Size->Height;

    const bool I420 = Spec.Kind == CaptureKind::I420;
    // Standard output has no extension to choose a format by, so the kind decides, and the return
    // skips the extension and %d checks below.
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
    // Finds the first number in the whole path, folders included. In "%d/f-%d.png" that is the one
    // in the folder, and the slash after it triggers the refusal below.
    const size_t Number = FindFrameNumber(Spec.Path).first;
    Spec.EveryFrame = Number != std::string::npos;
    if (Spec.EveryFrame && (Spec.Sink == SinkKind::Y4m || Spec.Sink == SinkKind::Raw)) {
        Refuse(kOption, Text,
               "%d numbers .bmp and .png files only; .y4m and .raw hold every frame already");
    }
    // One folder holds every frame, so that an earlier run's frames can be found and replaced.
    if (Spec.EveryFrame && Spec.Path.find('/', Number) != std::string::npos)
        Refuse(kOption, Text, "%d numbers the file name, not a folder");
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
    // Without a frame number every index gives the same name, the pattern itself.
    if (At == std::string::npos) return Pattern;
    // "%d" has Length 2; "%05d" pads to 5 digits (at most 20, the widest 64-bit number).
    size_t Width = 0;
    // Walks the characters between the percent sign and the d. For "%05d" these are 0 and 5, so
    // Width goes 0, then 5. Capping at every step also keeps a long run of digits from
    // overflowing.
    for (size_t I = At + 1; I + 1 < At + Length; ++I)
        Width = std::min<size_t>(Width * 10 + (Pattern[I] - '0'), 20);
    std::string Number = std::to_string(Index);
    // Width is a minimum: with "%04d" index 7 becomes "0007" and 12345 is written in full.
    if (Number.size() < Width) Number.insert(0, Width - Number.size(), '0');
    // Only the first number is replaced; a second %d in the name is copied as it stands.
    return Pattern.substr(0, At) + Number + Pattern.substr(At + Length);
}

bool IsFrameFileName(const std::string& Pattern, const std::string& Leaf) {
    // Leaf is a bare file name, so the folders of Pattern are dropped before the two are compared.
    const size_t Slash = Pattern.rfind('/');
    const std::string Name = Slash == std::string::npos ? Pattern : Pattern.substr(Slash + 1);
    const auto [At, Length] = FindFrameNumber(Name);
    if (At == std::string::npos) return false;
    const std::string Before = Name.substr(0, At), After = Name.substr(At + Length);
    // Requiring Leaf to be longer than both fixed parts leaves at least one character for the
    // number and keeps the parts from overlapping: for "a%da" the name "a" both starts and ends
    // correctly but holds no number.
    if (Leaf.size() <= Before.size() + After.size() || !Leaf.starts_with(Before) ||
        !Leaf.ends_with(After))
        return false;
    const std::string Digits =
        Leaf.substr(Before.size(), Leaf.size() - Before.size() - After.size());
    // FrameFileName writes at most 20 characters for the number, either as digits of a 64-bit
    // value or as padding, so anything longer is not one of its names.
    if (Digits.size() > 20) return false;
    uint64_t Index = 0;
    for (char C : Digits) {
        if (!std::isdigit(static_cast<unsigned char>(C))) return false;
        // Checked before the multiplication, so that Index * 10 plus a digit of up to 9 cannot
        // wrap around and match a different frame.
        if (Index > (UINT64_MAX - 9) / 10) return false;
        Index = Index * 10 + static_cast<uint64_t>(C - '0');
    }
    // Written back, the number must read the same: no other padding than the pattern's own.
    return FrameFileName(Name, Index) == Leaf;
}

// Appends to whatever Options already holds and builds each entry through the same parsers as the
// command line, so the same checks apply. OutputFolder becomes part of the path after the format's
// '=', so commas and '=' in it are harmless, but a %d in it makes ParseCaptureSpec throw
// InputError.
void AddDemo(RunOptions& Options, const std::string& OutputFolder) {
    Options.Overwrite = true;
    Options.Feeds.push_back(ParseFeedSpec("pattern,name=vcam demo"));
    Options.Captures.push_back(
        ParseCaptureSpec("rgb24:640x480@30=" + OutputFolder + "/rgb24-640x480-%04d.png"));
    Options.Captures.push_back(
        ParseCaptureSpec("i420:320x240@15=" + OutputFolder + "/i420-320x240.y4m"));
}

}  // namespace vcam
