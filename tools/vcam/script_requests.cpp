// The script console's property and method requests: get, set and method, with their decoding.
#include <zlib.h>

#include <cstring>
#include <span>

#include "control/feed_interface.h"
#include "image/format_table.h"
#include "platform/ks.h"
#include "tools/vcam/feed_sources.h"
#include "tools/vcam/picture_ops.h"
#include "tools/vcam/script_context.h"
#include "tools/vcam/script_values.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/status_view.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam::script {
namespace {

// Turns the words of get, set and method into raw requests on an open filter and the answers into
// result lines. Tables of names resolve ids and also supply the help and the error texts. Each
// command first parses its words and sizes or fills a data buffer, throwing LineError before
// anything is sent; then the filter works on that buffer, and its status, byte count and decoded
// fields form the line. A refusal by the driver is thus a normal result. The only state kept
// between commands is the filter's PatternFrames.
enum class SetName { Feed, Compression, Dropped };

// Pairs the set's GUID for the request with the enum that the size, name and decoding choices
// switch on. Guid points to a global constant and is not owned.
struct PropertySet {
    SetName Name;
    const GUID* Guid;
};

// Matches exactly, case included. The set has to be known before the id, because the same id
// number means different properties in different sets.
PropertySet ParseSet(const std::string& Word) {
    if (Word == "feed") return {SetName::Feed, &PROPSETID_FEED_CONTROL};
    if (Word == "compression") return {SetName::Compression, &PROPSETID_VIDCAP_VIDEOCOMPRESSION};
    if (Word == "dropped") return {SetName::Dropped, &PROPSETID_VIDCAP_DROPPEDFRAMES};
    throw LineError("unknown property set " + Quote(Word) +
                    " (expected feed, compression or dropped)");
}

// A property or method by name, and the type a value without one takes ("" none).
struct NamedId {
    // Several names may share one id, as slot and claim-slot do; the first match in table order
    // wins, and both give the same request.
    const char* Name;
    ULONG Id;
    // Put in front of a bare value with a colon, so this must be a type that AppendValue knows.
    const char* ValueType;
};

// clang-format off
constexpr NamedId kFeedProperties[] = {
    {"channel", KSPROPERTY_FEED_CHANNEL, "i32"},
    {"free-slot", KSPROPERTY_FEED_FREE_SLOT, "u32"},
    {"active-slots", KSPROPERTY_FEED_ACTIVE_SLOTS, "u32"},
    {"slot", KSPROPERTY_FEED_CLAIM_SLOT, "u32"},
    {"claim-slot", KSPROPERTY_FEED_CLAIM_SLOT, "u32"},
    {"heartbeat", KSPROPERTY_FEED_HEARTBEAT, "u32"},
    {"release-slot", KSPROPERTY_FEED_RELEASE_SLOT, "u32"},
    {"name", KSPROPERTY_FEED_NAME, "text"},
    {"name-select", KSPROPERTY_FEED_NAME_SELECT, "u8"},
    {"publish-name", KSPROPERTY_FEED_PUBLISH_NAME, "u8"},
};
// Every entry takes i32, which matches the LONG that DecodeProperty reads back as value=.
constexpr NamedId kCompressionProperties[] = {
    {"getinfo", KSPROPERTY_VIDEOCOMPRESSION_GETINFO, "i32"},
    {"keyframe-rate", KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE, "i32"},
    {"pframes-per-keyframe", KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME, "i32"},
    {"quality", KSPROPERTY_VIDEOCOMPRESSION_QUALITY, "i32"},
    {"override-keyframe", KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_KEYFRAME, "i32"},
    {"override-frame-size", KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_FRAME_SIZE, "i32"},
    {"window-size", KSPROPERTY_VIDEOCOMPRESSION_WINDOWSIZE, "i32"},
};
constexpr NamedId kDroppedProperties[] = {
    {"current", KSPROPERTY_DROPPEDFRAMES_CURRENT, "i32"},
};
// The value types are empty because a method's payload is parsed by MethodCommand itself. The push
// methods are left out here, as their names are made from the format table.
constexpr NamedId kFeedMethods[] = {
    {"status", KSMETHOD_FEED_STATUS, ""},
    {"show-idle", KSMETHOD_FEED_SHOW_IDLE, ""},
};
// clang-format on

template <size_t N>
std::string NameList(const NamedId (&Names)[N]) {
    // The comma is added in front of every name but the first, so the list needs no trimming.
    std::string Text;
    for (const NamedId& Entry : Names) Text += std::string(Text.empty() ? "" : ", ") + Entry.Name;
    return Text;
}

// Gives tables of different lengths one type, so that PropertyNames can return any of them. The
// spans stay valid because the arrays have static storage.
template <size_t N>
std::span<const NamedId> Table(const NamedId (&Names)[N]) {
    return {Names, N};
}

// Dropped leaves the switch and is handled by the last return, so every path returns a table.
std::span<const NamedId> PropertyNames(SetName Set) {
    switch (Set) {
        case SetName::Feed: return Table(kFeedProperties);
        case SetName::Compression: return Table(kCompressionProperties);
        case SetName::Dropped: break;
    }
    return Table(kDroppedProperties);
}

// "push-640x480" names the push of that size's format index.
std::string PushName(ULONG FormatIndex) {
    // FormatIndex must be below kFormatCount. As the name is built from the table's row, a changed
    // size changes the method's name and the help with it.
    return "push-" + std::to_string(FormatSizeRow(FormatIndex).Width) + "x" +
           std::to_string(FormatSizeRow(FormatIndex).Height);
}

// An id by number, or by one of Names; Named is then the entry.
ULONG ParseId(const std::string& Word, std::span<const NamedId> Names,
              const NamedId** Named = nullptr) {
    // Names are tried before numbers. Named is written only on a match, so callers set it to null
    // first and can tell from it whether the id came by name.
    for (const NamedId& Entry : Names) {
        if (Word != Entry.Name) continue;
        if (Named) *Named = &Entry;
        return Entry.Id;
    }
    // Ids missing from the tables are accepted over the whole 32-bit range, which lets a script
    // see how the driver answers an unknown one.
    const auto Id = ParseInteger(Word, 0, UINT32_MAX);
    if (!Id) {
        std::string Known;
        for (const NamedId& Entry : Names) Known += std::string(", ") + Entry.Name;
        // Known starts with ", ", which substr(2) removes; with no names at all, the parentheses
        // are dropped as well.
        throw LineError("id " + Quote(Word) + " is neither a number in 0..4294967295 nor a name" +
                        (Known.empty() ? "" : " (" + Known.substr(2) + ")"));
    }
    return static_cast<ULONG>(*Id);
}

ULONG ParseMethodId(const std::string& Word) {
    // Push names are built and compared one by one. A word that matches none falls through to the
    // table and then to plain numbers.
    for (ULONG N = 0; N < kFormatCount; ++N)
        if (Word == PushName(N)) return KSMETHOD_FEED_PUSH_FRAME + N;
    try {
        return ParseId(Word, Table(kFeedMethods));
    } catch (const LineError&) {
        // Replaces ParseId's message, which would list only the names in the table and not the
        // push-WxH form.
        throw LineError("method " + Quote(Word) + " is neither a number in 0..4294967295 nor a " +
                        "name (push-WxH, " + NameList(kFeedMethods) + ")");
    }
}

ULONG ParseLength(const std::string& Word) {
    // A request larger than the host's 1 MiB limit is still sent, so its refusal shows; the
    // console keeps its own buffers to the largest frame and then some.
    const auto Length = ParseInteger(Word, 0, 16 * 1024 * 1024);
    // Zero is a valid length and gives an empty buffer, which is not the same as leaving the
    // length out.
    if (!Length) throw LineError("length " + Quote(Word) + " is not a number in 0..16777216");
    return static_cast<ULONG>(*Length);
}

// The data size each property naturally carries: its structure, or its value's width.
ULONG NaturalLength(SetName Set, ULONG Id) {
    switch (Set) {
        // Used only when get has no LEN. An id that is not in the table also gets its set's usual
        // size, 4 bytes for feed, so the request can still be sent.
        case SetName::Feed: return Id == KSPROPERTY_FEED_NAME ? 64 : 4;
        case SetName::Compression:
            return Id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO
                       ? sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S)
                       : sizeof(KSPROPERTY_VIDEOCOMPRESSION_S);
        case SetName::Dropped: break;
    }
    return sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
}

KSPROPERTY Header(const GUID& Set, ULONG Id, ULONG Flags) {
    KSPROPERTY Property;
    // Clears the whole structure first, because it is copied byte by byte into the request and no
    // part of it may be left undefined.
    std::memset(&Property, 0, sizeof(Property));
    Property.Set = Set;
    Property.Id = Id;
    Property.Flags = Flags;
    return Property;
}

// The standard video sets take their structure as both the request and the data, with the
// KSPROPERTY at its head; the feed set takes a plain KSPROPERTY and its value as the data.
host::client::RequestResult SendProperty(NamedFilter& Target, const PropertySet& Set, ULONG Id,
                                         ULONG Flags, std::vector<uint8_t>& Data) {
    const KSPROPERTY Property = Header(*Set.Guid, Id, Flags);
    // Starts as a bare KSPROPERTY, which is all that the feed set sends as its request.
    std::vector<uint8_t> Request(sizeof(Property));
    std::memcpy(Request.data(), &Property, sizeof(Property));
    if (Set.Name != SetName::Feed) {
        // The header is written into Data before Data is copied into Request, so both carry it.
        // Data shorter than a KSPROPERTY is left alone and the request stays a bare header, which
        // lets a script try lengths that are too small.
        if (Data.size() >= sizeof(Property)) std::memcpy(Data.data(), &Property, sizeof(Property));
        if (Data.size() > Request.size()) Request = Data;
    }
    // Data serves both ways: it carries the value for a set and holds the answer after a get.
    return Target.Filter.RawProperty(Request, Data);
}

template <typename T>
T ReadAt(const std::vector<uint8_t>& Data, size_t Offset) {
    // Copied with memcpy since Offset need not be aligned for T. A read past the end of the buffer
    // gives zero; whether the driver really filled those bytes is for the caller to check first.
    T Value{};
    if (Offset + sizeof(T) <= Data.size()) std::memcpy(&Value, Data.data() + Offset, sizeof(T));
    return Value;
}

std::string DecodeProperty(SetName Set, ULONG Id, const std::vector<uint8_t>& Data,
                           size_t Returned) {
    // Returned must not exceed Data.size(). A field is decoded only when enough bytes came back,
    // so a short answer yields no field instead of the zeros the buffer was filled with.
    auto Has = [&](size_t Bytes) { return Returned >= Bytes; };
    switch (Set) {
        case SetName::Feed:
            // The name ends at the first zero byte or, if there is none, at Returned. An answer of
            // 64 bytes that starts with "Cam" and a zero gives End = 3 and name="Cam".
            if (Id == KSPROPERTY_FEED_NAME && Has(1)) {
                const size_t End =
                    std::find(Data.begin(), Data.begin() + Returned, 0) - Data.begin();
                return " name=\"" + std::string(Data.begin(), Data.begin() + End) + "\"";
            }
            // The remaining feed properties are 4-byte values. Ids without a field of their own
            // add nothing here, and their bytes are still shown in data=.
            if (!Has(4)) return "";
            if (Id == KSPROPERTY_FEED_CHANNEL)
                return " channel=" + std::to_string(ReadAt<int32_t>(Data, 0));
            if (Id == KSPROPERTY_FEED_FREE_SLOT)
                return " slot=" + std::to_string(ReadAt<uint32_t>(Data, 0));
            if (Id == KSPROPERTY_FEED_ACTIVE_SLOTS)
                return " mask=" + std::to_string(ReadAt<uint32_t>(Data, 0));
            return "";
        case SetName::Compression:
            if (Id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO &&
                Has(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S))) {
                using S = KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S;
                return " quality=" +
                       std::to_string(ReadAt<LONG>(Data, offsetof(S, DefaultQuality))) +
                       " settings=" +
                       std::to_string(ReadAt<LONG>(Data, offsetof(S, NumberOfQualitySettings))) +
                       " caps=" + std::to_string(ReadAt<LONG>(Data, offsetof(S, Capabilities)));
            }
            // All compression properties but GETINFO share one structure, so a single test of its
            // size covers them.
            if (Id != KSPROPERTY_VIDEOCOMPRESSION_GETINFO &&
                Has(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S))) {
                return " value=" + std::to_string(ReadAt<LONG>(
                                       Data, offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value)));
            }
            return "";
        case SetName::Dropped: break;
    }
    if (!Has(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))) return "";
    using D = KSPROPERTY_DROPPEDFRAMES_CURRENT_S;
    return " pictures=" + std::to_string(ReadAt<LONGLONG>(Data, offsetof(D, PictureNumber))) +
           " drops=" + std::to_string(ReadAt<LONGLONG>(Data, offsetof(D, DropCount))) +
           " average=" + std::to_string(ReadAt<ULONG>(Data, offsetof(D, AverageFrameSize)));
}

std::string ResultFields(const host::client::RequestResult& R, const std::vector<uint8_t>& Data,
                         bool ShowData) {
    std::string Line = StatusLine(R.Status) + " info=" + std::to_string(R.Information);
    // Shown only after success, as the buffer may otherwise still hold what was sent. The count is
    // clamped because Information comes from the driver and may exceed the buffer.
    if (ShowData && NT_SUCCESS(R.Status) && R.Information > 0) {
        Line += " data=" + HexBytes(Data.data(), std::min<size_t>(R.Information, Data.size()));
    }
    return Line;
}

}  // namespace

// Built from the same tables that ParseId searches, so a name added there shows up in the help
// without a change here.
std::string ScriptNamesHelp() {
    return "Names for ids (beside the numbers): feed properties " + NameList(kFeedProperties) +
           "; compression properties " + NameList(kCompressionProperties) +
           "; dropped properties " + NameList(kDroppedProperties) + "; methods push-WxH (" +
           PushName(0) + " .. " + PushName(kFormatCount - 1) + ", the push of that size), " +
           NameList(kFeedMethods) +
           ". A value after a property's name may go without its type: set f feed slot 0.";
}

Result GetCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 2, 3, "get F SET ID [LEN]");
    const PropertySet Set = ParseSet(A[0]);
    const ULONG Id = ParseId(A[1], PropertyNames(Set.Name));
    // The buffer starts as zeros. A given LEN replaces the natural size, larger or smaller, so a
    // script can see how the driver handles either.
    std::vector<uint8_t> Data(A.size() > 2 ? ParseLength(A[2]) : NaturalLength(Set.Name, Id), 0);
    const auto R = SendProperty(Target, Set, Id, KSPROPERTY_TYPE_GET, Data);
    // Clamped here because DecodeProperty forms iterators from it, which must not pass the end of
    // Data.
    const size_t Returned = std::min<size_t>(R.Information, Data.size());
    std::string Line = ResultFields(R, Data, true);
    // The decoded fields follow the raw data=, so an id without a decoder still shows its bytes.
    if (NT_SUCCESS(R.Status)) Line += DecodeProperty(Set.Name, Id, Data, Returned);
    return {Line, {}};
}

Result SetCommand(NamedFilter& Target, const Args& A) {
    // The lower bound of 3 makes at least one value necessary; the words after it are further
    // values.
    RequireArgs(A, 3, 64, "set F SET ID VALUE...");
    const PropertySet Set = ParseSet(A[0]);
    const NamedId* Named = nullptr;
    const ULONG Id = ParseId(A[1], PropertyNames(Set.Name), &Named);
    // The standard sets' values follow the KSPROPERTY at the head of their structure.
    std::vector<uint8_t> Data(Set.Name == SetName::Feed ? 0 : sizeof(KSPROPERTY), 0);
    // Values are appended in the order given, so together they must lay out the data as the
    // property expects it. For the standard sets they land behind the zeroed header, which
    // SendProperty fills in before sending.
    for (size_t I = 2; I < A.size(); ++I) {
        std::string Error;
        // A property given by name types a bare value itself: set f feed slot 0.
        const bool Bare = Named && A[I].find(':') == std::string::npos;
        // With the name slot, the word 0 is parsed as u32:0. Given by number, or with a colon in
        // the value, the word goes in as it is and must carry its own type: a name a:b is written
        // text:a:b.
        if (!AppendValue(Bare ? std::string(Named->ValueType) + ":" + A[I] : A[I], Data, Error))
            throw LineError(Error);
    }
    const auto R = SendProperty(Target, Set, Id, KSPROPERTY_TYPE_SET, Data);
    // The data is not shown, since it is only what the line itself supplied.
    return {ResultFields(R, Data, false), {}};
}

Result MethodCommand(NamedFilter& Target, const Args& A) {
    RequireArgs(A, 1, 2, "method F ID [LEN|image:FILE|pattern]");
    const ULONG Id = ParseMethodId(A[0]);
    // A push's id is used directly as its format index, here and in the FormatSizeRow lookups
    // below. This holds as long as the push ids start at 0.
    const bool Push = Id < kFormatCount;
    std::vector<uint8_t> Data;
    const std::string Payload = A.size() > 1 ? A[1] : "";
    const bool Picture = Payload == "pattern" || Payload.starts_with("image:");
    if (Picture) {
        // Checked before the row lookup, because Id is a valid row index only for a push.
        if (!Push)
            throw LineError("pictures are pushed with methods 0.." +
                            std::to_string(kFormatCount - 1));
        const FrameSizeRow& Row = FormatSizeRow(Id);
        vcam::Picture Frame;
        if (Payload == "pattern") {
            // The counter moves on as the picture is drawn, before the outcome of the push is
            // known, so the next pattern has a new number even after a refusal.
            DrawPattern(Frame, Row.Width, Row.Height, Target.PatternFrames++, "script");
        } else {
            try {
                // The file may have any size; it is scaled to the exact size this push carries.
                Frame = ScalePicture(ReadPicture(Payload.substr(6)), Row.Width, Row.Height);
            } catch (const InputError& Error) {
                // Turned into a LineError because that is what the console catches: the script
                // then prints an error line and goes on.
                throw LineError(Error.what());
            }
        }
        Data = DeviceRgb24(Frame);
    } else if (!Payload.empty()) {
        // A number gives that many zero bytes, even for a push whose image needs another size, so
        // wrong lengths can be tried. An empty payload word counts as none.
        Data.assign(ParseLength(Payload), 0);
    } else if (Push) {
        // A push without a payload sends a zeroed image of the size its format asks for.
        Data.assign(static_cast<size_t>(FormatSizeRow(Id).ImageSize), 0);
    } else if (Id == KSMETHOD_FEED_STATUS) {
        Data.assign(4, 0);
    }
    // Push and status work on the data in place (KSMETHOD_TYPE_SOURCE); the request's own
    // flags only say that it is sent.
    std::vector<uint8_t> Request =
        host::client::KsObject::MakeRequest(METHODSETID_FEED_FRAMES, Id, KSMETHOD_TYPE_SEND);
    const auto R = Target.Filter.RawMethod(Request, Data);
    // The bytes are shown for status only; for a push they would put a whole picture into the
    // line.
    std::string Line = ResultFields(R, Data, Id == KSMETHOD_FEED_STATUS);
    // A script may have asked for fewer than 4 bytes, in which case there is no whole status word
    // to decode.
    if (Id == KSMETHOD_FEED_STATUS && NT_SUCCESS(R.Status) && Data.size() >= 4) {
        const uint32_t Word = ReadAt<uint32_t>(Data, 0);
        const std::string Sizes = WatchedSizeList(Word);
        Line += " sizes=" + (Sizes.empty() ? std::string("none") : Sizes) +
                " rate=" + std::to_string(StatusWordRate(Word)) +
                " quality=" + std::to_string(StatusWordQuality(Word)) +
                " attention=" + (StatusWordAttention(Word) ? "1" : "0");
    }
    if (Push) Line += " bytes=" + std::to_string(Data.size());
    if (Picture) {
        char Crc[16];
        // Eight hex digits and the terminator take 9 of the 16 bytes. The checksum covers Data as
        // it stands after the request, in the device's layout and not the file's.
        std::snprintf(Crc, sizeof(Crc), "%08lx",
                      crc32(0L, Data.data(), static_cast<uInt>(Data.size())));
        Line += " crc32=" + std::string(Crc);
    }
    return {Line, {}};
}

}  // namespace vcam::script
