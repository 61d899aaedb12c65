// Writes the seed corpus of every fuzz target: small valid inputs that reach each target's main
// paths. Run once by hand (`fuzz_seed_corpus fuzz/corpus`); the files it writes are committed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/data_ranges.h"
#include "platform/ks.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before the seed functions run, because Write builds each output path from it. A
// relative folder is resolved against the working directory.
fs::path Root;

// A seed of the same name is replaced, but nothing is deleted, so a renamed seed leaves its old
// file behind in the corpus folder.
void Write(const std::string& Target, const std::string& Name, const Bytes& Data) {
    const fs::path Folder = Root / Target;
    fs::create_directories(Folder);
    // Binary mode keeps a 0x0A byte from being turned into two bytes on Windows, which would shift
    // what follows it in the seed.
    std::ofstream Out(Folder / Name, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data.data()),
              static_cast<std::streamsize>(Data.size()));
}

void WriteText(const std::string& Target, const std::string& Name, const std::string& Text) {
    Write(Target, Name, Bytes(Text.begin(), Text.end()));
}

// Appends bytes in the order a target's InputReader takes them.
struct Encoder {
    // The finished seed. The append methods return the object so calls can be chained, and a chain
    // ends by reading Out.
    Bytes Out;
    Encoder& U8(unsigned Value) {
        Out.push_back(static_cast<uint8_t>(Value));
        return *this;
    }
    // Low byte first: 300 (0x012C) is written as 2C 01. The cast in U8 drops higher bits, so a
    // value above 0xFFFF loses its upper part.
    Encoder& U16(unsigned Value) { return U8(Value & 0xFF).U8(Value >> 8); }
    // Low half first, so 0x00010001 becomes 01 00 01 00.
    Encoder& U32(uint32_t Value) { return U16(Value & 0xFFFF).U16(Value >> 16); }
    // Copies the object's memory as it stands, so numbers keep the host's byte order and struct
    // padding goes into the seed too.
    Encoder& Raw(const void* Data, size_t Size) {
        const auto* Begin = static_cast<const uint8_t*>(Data);
        Out.insert(Out.end(), Begin, Begin + Size);
        return *this;
    }
    // Writes neither a length nor a terminator. A caller whose target expects a length writes it
    // first, as RegistrySeed::Round does.
    Encoder& Text(const std::string& Value) { return Raw(Value.data(), Value.size()); }
    Encoder& Zeros(size_t Count) {
        Out.insert(Out.end(), Count, 0);
        return *this;
    }
};

// ---- property_request
// ---------------------------------------------------------------------------- Filter roles,
// operation codes and table positions as the target decodes them.

constexpr unsigned kFeeder = 1;
// Slot must be 0..3, since SetUp reads it from bits 2-3. Slot 1 gives 1 | 4 = 5.
unsigned FeederRole(unsigned Slot) {
    return kFeeder | (Slot << 2);
}
// Consumer formats: 0 RGB24 160x120, 1 RGB24 320x240, 2 RGB24 176x144, 3 I420 160x120,
// 4 I420 320x240, 5 I420 176x144, 6 RGB24 800x600, 7 I420 384x288.
unsigned ConsumerRole(unsigned Format, unsigned State) {
    // The low bits 2 select the consumer branch of SetUp, which reads the state from bits 2-3 and
    // the format from bits 4-6. Format 4 in state 3 (RUN) gives 2 | 12 | 64 = 0x4E.
    return 2 | (State << 2) | (Format << 4);
}
// The values are the case numbers of the switch in the target's Operate, with Reshape (7) as its
// default. Reordering one side alone would silently turn each seed into different operations.
enum Op : unsigned {
    FeedProp = 0,
    VideoProp,
    AnyRequest,
    FeedMethod,
    Step,
    Queue,
    Advance,
    Reshape
};
// Packs one operation byte: filter in bits 0-1, kind in bits 2-4, then the three switches. Code(1,
// Reshape) is 1 | 28 = 0x1D. AdvanceAfter moves time by one frame interval once the operation is
// done, and ToPin has an effect only when that filter has a pin.
unsigned Code(unsigned Filter, Op Kind, bool AdvanceAfter = false, bool ToPin = false,
              bool NoFilter = false) {
    return Filter | (Kind << 2) | (ToPin ? 0x20 : 0) | (NoFilter ? 0x40 : 0) |
           (AdvanceAfter ? 0x80 : 0);
}
// Positions in the target's kPropertyFlags table, not KSPROPERTY_TYPE values. The table's last two
// entries have no name here.
enum PropertyFlag : unsigned {
    Get = 0,
    Set = 1,
    GetSet = 2,
    NoFlags = 3,
    SetSupport = 4,
    BasicSupport = 5
};
// Positions in kMethodFlags, whose first two entries are the send and source types.
enum MethodFlag : unsigned { Send = 0, Source = 1 };

// A chain for one property_request input. Methods inherited from Encoder return Encoder&, which
// has no Feed or Push, so a chain that starts with them cannot go on with the methods below.
struct PropertySeed : Encoder {
    PropertySeed(std::initializer_list<unsigned> Roles) {
        // The target creates 1 + (byte & 3) filters, so the count is stored less one and a seed
        // takes one to four roles. The position of a role in the list is the Filter number used by
        // later operations.
        U8(static_cast<unsigned>(Roles.size() - 1));
        for (unsigned Role : Roles) U8(Role);
    }
    // Writes the bytes in the order FeedProperty reads them: code, id, flag position, length,
    // data. No request bytes follow, because a bare KSPROPERTY is just the identifier that the
    // target fills in itself.
    PropertySeed& Feed(unsigned Filter, unsigned Id, PropertyFlag Flags, Bytes Data,
                       unsigned Size = 0, bool NoFilter = false) {
        U8(Code(Filter, FeedProp, false, false, NoFilter)).U8(Id).U8(Flags);
        // Size 0 means the length of Data. The target takes this byte modulo 72, so a length must
        // stay below 72 to arrive unchanged. A Size above Data's length would make the target read
        // the next operation's bytes as data.
        U8(Size ? Size : static_cast<unsigned>(Data.size()));
        Raw(Data.data(), Data.size());
        return *this;
    }
    // Dropped frames (Dropped) or a compression property, request and data of their own size.
    PropertySeed& Video(unsigned Filter, bool Dropped, unsigned Id, PropertyFlag Flags,
                        int32_t Value = 0, bool ToPin = false) {
        // Bit 0 picks the property set and bits 1-3 the id. Bits 4-7 stay 0, which selects the
        // structure's exact size for both request and data.
        U8(Code(Filter, VideoProp, false, ToPin)).U8((Dropped ? 1 : 0) | (Id << 1)).U8(Flags);
        // These must equal the structure sizes the target computes: 48 for dropped frames and for
        // the information structure (id 0), 32 for the other compression properties. A wrong
        // number would shift the operations after it.
        const size_t Size = Dropped ? 48 : Id == 0 ? 48 : 32;
        Bytes Data(Size, 0);
        // Offset 28 is the Value field: 24 bytes of KSPROPERTY, then the 4-byte stream index.
        if (!Dropped && Id == 3) std::memcpy(Data.data() + 28, &Value, 4);
        Raw(Data.data(), Data.size());
        // The target reads the data first and the request's tail after it. The tail is what
        // follows the 24-byte identifier, so id 3 takes 32 data bytes and then 8 zeros. The cast
        // restores the type that Zeros loses.
        return static_cast<PropertySeed&>(Zeros(Size - 24));
    }
    // For a push, bits 4-5 of SizeChoice select the exact size (0x00), one byte short (0x10),
    // seven bytes more (0x20) or a length from the low four bits (0x30). For other ids the low
    // four bits are the length. Fill is the one value that the whole data buffer is set to.
    PropertySeed& Method(unsigned Filter, unsigned Id, unsigned SizeChoice, unsigned Fill,
                         bool AdvanceAfter = false, bool NoFilter = false) {
        U8(Code(Filter, FeedMethod, AdvanceAfter, false, NoFilter))
            .U8(Id)
            .U8(Source)
            .U8(SizeChoice)
            .U8(Fill);
        return *this;
    }
    // Sends a frame of exact size and then lets one frame interval pass. The fill depends on the
    // format, so format 1 is filled with 0x41 and frames of different formats can be told apart.
    PropertySeed& Push(unsigned Filter, unsigned Format) {
        return Method(Filter, Format, 0x00, 0x40 + Format, true);
    }
    // Size choice 4 gives a four-byte buffer, just enough for the status word the target checks.
    PropertySeed& Status(unsigned Filter) { return Method(Filter, 20, 4, 0); }
    PropertySeed& StepTo(unsigned Filter, unsigned State) {
        U8(Code(Filter, Step)).U8(State);
        return *this;
    }
    // The target multiplies the byte by 100000 units of 100 ns, so Wait(10) is 100 ms. One byte
    // ends at 255, or 2.55 s, and longer waits need several calls.
    PropertySeed& Wait(unsigned TensOfMs) {
        U8(Code(0, Advance)).U8(TensOfMs);
        return *this;
    }
    // Bit 0 queues two buffers instead of one. Bits 1-2 choose the size: exact, one byte short,
    // one byte more, or 1 + Choice % 64, so 0x06 queues a single buffer of 7 bytes.
    PropertySeed& Buffers(unsigned Filter, unsigned Choice) {
        U8(Code(Filter, Queue)).U8(Choice);
        return *this;
    }
    // The low two bits of Choice decide: 0 reads and checks the completed frames, 1 also closes
    // the pin, 2 makes a pin with the format in bits 2-4 if there is none, 3 closes the filter and
    // opens a new one.
    PropertySeed& Frames(unsigned Filter, unsigned Choice = 0) {
        U8(Code(Filter, Reshape)).U8(Choice);
        return *this;
    }
};

Bytes U32Bytes(uint32_t Value) {
    Bytes Out(4);
    std::memcpy(Out.data(), &Value, 4);
    return Out;
}

// Name must be shorter than 64 characters: the copy has no check of its own, and the zero left at
// the end is the terminator.
Bytes NameBytes(const std::string& Name) {
    Bytes Out(64, 0);
    std::memcpy(Out.data(), Name.data(), Name.size());
    return Out;
}

void PropertySeeds() {
    const std::string T = "property_request";
    // The consumer needs no Buffers call: StepPin tops the queue up to two buffers when the pin
    // has left STOP during set-up.
    Write(T, "push_and_deliver",
          PropertySeed{FeederRole(0), ConsumerRole(0, 3)}
              .Status(0)
              .Push(0, 0)
              .Frames(1)
              .Video(1, true, 0, Get)
              .Push(0, 0)
              .Wait(10)
              .Frames(1)
              .Out);
    // Filter 2 starts in PAUSE and is stepped to RUN only between the pushes. The quality is set
    // to 5000, which is none of the four values the target accepts from a get, so the read after
    // it shows that a level's value comes back and not the number sent.
    Write(T, "i420_consumers",
          PropertySeed{FeederRole(0), ConsumerRole(4, 3), ConsumerRole(1, 2)}
              .Push(0, 1)
              .Status(0)
              .StepTo(2, 3)
              .Push(0, 1)
              .Wait(255)
              .Frames(1)
              .Frames(2)
              .Video(1, false, 3, Get)
              .Video(1, false, 3, Set, 5000)
              .Video(1, false, 3, Get)
              .Video(2, false, 0, Get)
              .Out);
    // Both filters start plain, so a slot is claimed only by the requests themselves. Braces and
    // parentheses differ in the data: {1} is one byte of value 1, while Bytes(70, 0) is 70 zeros,
    // longer than a 64-byte name yet still below the target's limit of 72.
    Write(T, "feed_control",
          PropertySeed{0, 0}
              .Feed(0, 1, Get, U32Bytes(0))
              .Feed(0, 3, Set, U32Bytes(2))
              .Feed(0, 2, Get, U32Bytes(0))
              .Feed(0, 6, Set, NameBytes("cam one"))
              .Feed(0, 8, Set, {1})
              .Feed(1, 7, Set, {2})
              .Feed(1, 6, Get, NameBytes(""))
              .Feed(1, 0, Set, U32Bytes(2))
              .Feed(1, 0, Get, U32Bytes(0))
              .Feed(0, 4, Set, U32Bytes(9))
              .Status(0)
              .Feed(0, 5, Set, U32Bytes(2))
              .Feed(0, 8, Get, {0})
              .Feed(0, 9, Get, U32Bytes(0))
              .Feed(1, 6, Get, Bytes(70, 0))
              .Out);
    // The pin starts in STOP and so gets no buffers until the first step. Later it is closed, made
    // again as format 3 (I420 160x120) and run. Frames(0, 3) then replaces the filter, so the last
    // request reaches a new filter that has no pin.
    Write(T, "state_walk",
          PropertySeed{ConsumerRole(2, 0)}
              .StepTo(0, 1)
              .Buffers(0, 0x01)
              .StepTo(0, 2)
              .Wait(5)
              .StepTo(0, 3)
              .Wait(5)
              .StepTo(0, 1)
              .StepTo(0, 0)
              .Frames(0)
              .Frames(0, 1)
              .Frames(0, 2 | (3 << 2))
              .StepTo(0, 3)
              .Wait(7)
              .Frames(0, 3)
              .Video(0, true, 0, Get)
              .Out);
    {
        // The AnyRequest operations are spelled out byte by byte: choice, 16 GUID bytes, id,
        // flags, request length, data length, data. Each starts again from S.
        PropertySeed S{0};
        const GUID Random{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
        // A property of an unknown set, a feed property of an unknown id, a feed method beyond
        // the set, and the status method with a short request.
        S.U8(Code(0, AnyRequest))
            .U8(0)
            .Raw(&Random, sizeof(Random))
            .U32(0)
            .U32(1)
            .U8(24)
            .U16(16)
            .Zeros(16);
        // Choice 6 replaces the set with the feed property set. The 16 zeros are still needed,
        // because the target reads the GUID bytes before it looks at that bit.
        S.U8(Code(0, AnyRequest)).U8(6).Zeros(16).U32(40).U32(1).U8(24).U16(4).Zeros(4);
        // Choice 3 means a method (bit 0) of the feed method set (bit 1, with bit 2 clear).
        S.U8(Code(0, AnyRequest)).U8(3).Zeros(16).U32(22).U32(4).U8(24).U16(0);
        // The request length of 16 is shorter than the 24-byte identifier. The target still builds
        // the full identifier in its buffer and only passes the shorter length on.
        S.U8(Code(0, AnyRequest)).U8(3).Zeros(16).U32(20).U32(4).U8(16).U16(4).Zeros(4);
        S.Feed(0, 0, SetSupport, U32Bytes(0)).Feed(0, 6, BasicSupport, NameBytes(""));
        Write(T, "any_sets", S.Out);
    }
    // The target fails if a request marked as having no filter succeeds, set-support queries
    // aside. The normal push and read at the end run after those requests, on the same filters.
    Write(T, "no_filter_and_pin",
          PropertySeed{FeederRole(0), ConsumerRole(0, 3)}
              .Method(0, 0, 0x00, 1, false, true)
              .Feed(0, 2, Get, U32Bytes(0), 0, true)
              .Video(1, true, 0, Get, 0, true)
              .Method(0, 20, 4, 0, false, true)
              .Push(0, 0)
              .Frames(1)
              .Out);
    // Both feeders ask for slot 1 at set-up, so the second asks while the first may hold it. The
    // three waits add up to 7.65 s before filter 1 looks again and repeats its claim.
    Write(T, "slot_expiry",
          PropertySeed{FeederRole(1), FeederRole(1)}
              .Feed(0, 4, Set, U32Bytes(1))
              .Wait(255)
              .Wait(255)
              .Wait(255)
              .Feed(1, 2, Get, U32Bytes(0))
              .Feed(1, 3, Set, U32Bytes(1))
              .Feed(1, 1, Get, U32Bytes(0))
              .Out);
    // Property 0 is set first to 1, the slot the feeder asked for, and later to 4, one past the
    // last slot number 3.
    Write(T, "channel_switch",
          PropertySeed{FeederRole(1), ConsumerRole(0, 3)}
              .Feed(1, 0, Set, U32Bytes(1))
              .Push(0, 0)
              .Wait(4)
              .Frames(1)
              .Feed(1, 0, Set, U32Bytes(4))
              .Method(0, 21, 0, 0, true)
              .Status(0)
              .Frames(1)
              .Out);
    // The consumer's extra buffers are one byte short, one byte long and 7 bytes. The pushes are
    // one byte short and seven bytes long.
    Write(T, "wrong_sizes",
          PropertySeed{FeederRole(0), ConsumerRole(1, 3)}
              .Buffers(1, 0x02)
              .Buffers(1, 0x04)
              .Buffers(1, 0x06)
              .Method(0, 1, 0x10, 1)
              .Method(0, 1, 0x20, 2, true)
              .Wait(20)
              .Frames(1)
              .Out);
    // The feeder comes last in the list, so both consumers already exist when it claims its slot,
    // and its operations use filter number 2.
    Write(T, "unmatched_formats",
          PropertySeed{ConsumerRole(6, 1), ConsumerRole(7, 3), FeederRole(0)}
              .Video(0, true, 0, Get)
              .Video(1, true, 0, Get)
              .Status(2)
              .Push(2, 2)
              .Wait(3)
              .Frames(1)
              .Out);
}

// ---- intersection
// --------------------------------------------------------------------------------- Choice: bits
// 0-1 buffer size (0, 151, 152, or a U16), bit 2 patched range, bit 3 pin id, bit 4 create a pin
// from the caller's bytes, bit 5 with FormatSize set to their length, bits 6-7 state. Offered list
// without settings: 0 RGB24 320x240, 1 RGB24 160x120, 9 I420 320x240, 10 I420 160x120.

struct IntersectionSeed : Encoder {
    // The buffer size and the pin id are written only when Choice announces them. A field written
    // without its bit would be read as Base or Extra and shift everything after it.
    IntersectionSeed(unsigned Choice, unsigned Base, unsigned Extra = 0, int BufferSize = -1) {
        U8(Choice);
        if ((Choice & 3) == 3) U16(static_cast<unsigned>(BufferSize));
        if (Choice & 8) U8(1);
        U8(Base).U8(Extra);
    }
    // Patches carry at most 8 bytes each; a longer one goes as several.
    IntersectionSeed& Patch(unsigned Offset, const void* Data, size_t Size) {
        const auto* Bytes = static_cast<const uint8_t*>(Data);
        // A 16-byte GUID at offset 32, for example, becomes two records of 8 bytes at offsets 32
        // and 40.
        for (size_t Done = 0; Done < Size; Done += 8) {
            const size_t Count = std::min<size_t>(8, Size - Done);
            // The count is stored less one, so 1..8 bytes become 0..7.
            U16(static_cast<unsigned>(Offset + Done)).U8(static_cast<unsigned>(Count - 1));
            Raw(Bytes + Done, Count);
        }
        return *this;
    }
    // The type of Value decides how many bytes are patched: 640 patches four, int64_t{0} eight and
    // uint8_t{7} one. Changing a literal's type therefore changes the seed.
    template <typename T>
    IntersectionSeed& Patch(unsigned Offset, T Value) {
        return Patch(Offset, &Value, sizeof(Value));
    }
};

constexpr unsigned kRun = 3u << 6;
constexpr unsigned kPatched = 4;
constexpr unsigned kBuffer152 = 2;
constexpr unsigned kBitmapOffset = 256;  // biSize in a KS_DATARANGE_VIDEO
constexpr unsigned kWidthOffset = 260;
constexpr unsigned kHeightOffset = 264;
// The average time per frame, eight bytes in units of 100 ns, which end where the bitmap header
// begins.
constexpr unsigned kIntervalOffset = 248;

void IntersectionSeeds() {
    const std::string T = "intersection";
    Write(T, "offered_range_runs", IntersectionSeed(kRun | kPatched | kBuffer152, 0).Out);
    Write(T, "size_query", IntersectionSeed(kPatched, 1).Out);
    Write(T, "buffer_one_short", IntersectionSeed(kPatched | 1, 9).Out);
    Write(T, "i420_large_buffer", IntersectionSeed(kRun | kPatched | 3, 10, 0, 4096).Out);
    Write(T, "bitmap_header_too_long",
          IntersectionSeed(kRun | kPatched | kBuffer152, 0).Patch(kBitmapOffset, 1000u).Out);
    // The numbers belong together: a bitmap header of 44 bytes is 4 longer than the usual 40,
    // Extra is 4, and FormatSize at offset 0 becomes 296 + 4 = 300. Change one and the others must
    // follow.
    Write(T, "bitmap_header_44",
          IntersectionSeed(kRun | kPatched | 3, 0, 4, 512)
              .Patch(kBitmapOffset, 44u)
              .Patch(0, 300u)
              .Out);
    Write(T, "other_size_in_range",
          IntersectionSeed(kRun | kPatched | kBuffer152, 0)
              .Patch(kWidthOffset, 640)
              .Patch(kHeightOffset, 480)
              .Out);
    Write(T, "negative_height",
          IntersectionSeed(kRun | kPatched | kBuffer152, 1).Patch(kHeightOffset, -120).Out);
    Write(T, "zero_interval",
          IntersectionSeed(kRun | kPatched | kBuffer152, 1).Patch(kIntervalOffset, int64_t{0}).Out);
    // 20000000 units of 100 ns are 2 seconds per frame.
    Write(T, "long_interval",
          IntersectionSeed(kRun | kPatched | kBuffer152, 1)
              .Patch(kIntervalOffset, int64_t{20000000})
              .Out);
    // Offset 100 lies in the range's configuration caps, ahead of its video info header.
    Write(T, "caps_differ", IntersectionSeed(kPatched | kBuffer152, 0).Patch(100, uint8_t{7}).Out);
    Write(T, "wildcard_subformat",
          IntersectionSeed(kRun | kPatched | kBuffer152, 9)
              .Patch(offsetof(KSDATARANGE, SubFormat), KSDATAFORMAT_SUBTYPE_WILDCARD)
              .Out);
    Write(T, "other_pin", IntersectionSeed(kPatched | 8, 0).Out);
    Write(T, "format_from_range", IntersectionSeed(kRun | kPatched | 0x30, 1).Out);

    Encoder Raw;
    // Without the patched bit the bytes after the choice are the range itself, so no base or extra
    // byte is written.
    Raw.U8(kBuffer152).Raw(&CaptureRanges[0], sizeof(KS_DATARANGE_VIDEO));
    Write(T, "raw_range", Raw.Out);
    KSDATARANGE Head;
    std::memcpy(&Head, &CaptureRanges[0], sizeof(Head));
    // The copied head still carries the length of the whole video range. It is cut to the 64 bytes
    // sent so that length and content agree.
    Head.FormatSize = sizeof(Head);
    Encoder Short;
    Short.U8(3).U16(256).Raw(&Head, sizeof(Head));
    Write(T, "bare_data_range", Short.Out);

    // A connection format as the caller's bytes: no match, then a pin made from it.
    KS_DATAFORMAT_VIDEOINFOHEADER Format;
    // The structure is written out as raw memory, so unset fields and padding must be zero for the
    // seed to be the same on every run.
    std::memset(&Format, 0, sizeof(Format));
    Format.DataFormat.FormatSize = sizeof(Format);
    // 160 * 120 * 3 bytes. It must match biSizeImage and the sides below.
    Format.DataFormat.SampleSize = 57600;
    Format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    Format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    Format.VideoInfoHeader.AvgTimePerFrame = 333333;
    Format.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    Format.VideoInfoHeader.bmiHeader.biWidth = 160;
    Format.VideoInfoHeader.bmiHeader.biHeight = 120;
    Format.VideoInfoHeader.bmiHeader.biPlanes = 1;
    Format.VideoInfoHeader.bmiHeader.biBitCount = 24;
    Format.VideoInfoHeader.bmiHeader.biSizeImage = 57600;
    Encoder Connection;
    // Bit 4 is set without bit 5, so the FormatSize filled in above is the one used.
    Connection.U8(kRun | 0x10 | kBuffer152).Raw(&Format, sizeof(Format));
    Write(T, "connection_format", Connection.Out);
}

// ---- custom_picture
// --------------------------------------------------------------------------------- Choice: bits
// 0-2 value type (SZ, EXPAND_SZ, MULTI_SZ, BINARY, DWORD, NONE, QWORD, or a U32), bit 3 raw value
// bytes, bit 4 no value, bits 5-6 file folder (root, cam, Cam/Sub, none), bit 7 built file. Built
// file: shape byte, pixel seed, length choice.

enum ValueType : unsigned { Sz = 0, ExpandSz, MultiSz, Binary, Dword, None, Qword, RawType };
constexpr unsigned kRawValue = 8;
constexpr unsigned kNoValue = 0x10;
constexpr unsigned kBuilt = 0x80;
// Places the folder choice in bits 5-6: In(1) is 0x20 for cam, In(3) is 0x60 for no file.
unsigned In(unsigned Where) {
    return Where << 5;
}

// The value's length is a single byte, so a value may have at most 255 bytes; the longest one here
// has 3 + 250 = 253. The length byte is written even for an empty value.
Bytes PictureSeed(unsigned Choice, const Bytes& Value, unsigned Consumers, const Bytes& File) {
    Encoder E;
    E.U8(Choice);
    if ((Choice & 7) == RawType) E.U32(0x00010001);
    E.U8(static_cast<unsigned>(Value.size())).Raw(Value.data(), Value.size()).U8(Consumers);
    E.Raw(File.data(), File.size());
    return E.Out;
}

Bytes Text(const std::string& Value) {
    return Bytes(Value.begin(), Value.end());
}

// Right for ASCII only, since each character just gets a zero high byte. No terminator is added,
// so callers put the NULs in the string and pass its length, or the string would end at the first
// NUL.
Bytes Utf16(const std::string& Value) {
    Bytes Out;
    for (char C : Value) Out.insert(Out.end(), {static_cast<uint8_t>(C), 0});
    return Out;
}

// Shape bits: 0 magic "BA", 1-2 sides (160x120, 160x-120, 320x240, 161x120), 3-4 bit count
// (24, 32, 8, 0), 5-6 compression (0, 3, 1, I420), 7 a 124-byte info header. Lengths: 0 whole,
// 1 short pixels, 2 nine bytes more, 3 one byte short.
Bytes Built(unsigned Shape, unsigned Seed, unsigned Length = 0) {
    // Only three bytes are stored, and the target builds the picture from them. Callers shift each
    // choice into place: 2 << 1 asks for 320x240 and 1 << 3 for 32 bits.
    return {static_cast<uint8_t>(Shape), static_cast<uint8_t>(Seed), static_cast<uint8_t>(Length)};
}

void CustomPictureSeeds() {
    const std::string T = "custom_picture";
    Write(T, "valid_at_root", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 1, Built(0, 0x21)));
    Write(T, "expand_sz_folder",
          PictureSeed(kBuilt | In(1) | ExpandSz, Text("P:\\cam"), 0, Built(0, 0x42)));
    Write(T, "multi_sz_first_string",
          PictureSeed(kBuilt | In(2) | kRawValue | MultiSz,
                      Utf16(std::string("P:\\Cam\\Sub\0other\0\0", 19)), 1, Built(0, 0x63)));
    Write(T, "dword_path", PictureSeed(kBuilt | In(0) | Dword, Text("P:"), 0, Built(0, 1)));
    Write(T, "binary_path", PictureSeed(kBuilt | In(0) | Binary, Text("P:"), 0, Built(0, 2)));
    Write(T, "top_down_rows", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(1 << 1, 3)));
    Write(T, "wrong_magic", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(1, 4)));
    Write(T, "size_320x240", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(2 << 1, 5)));
    Write(T, "bits_32", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(1 << 3, 6)));
    Write(T, "compression_3", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(1 << 5, 7)));
    Write(T, "large_info_header",
          PictureSeed(kBuilt | In(1) | Sz, Text("P:\\cam"), 1, Built(0x80, 8)));
    Write(T, "short_pixels", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(0, 9, 1)));
    Write(T, "longer_file", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 1, Built(0, 10, 2)));
    Write(T, "one_byte_short", PictureSeed(kBuilt | In(0) | Sz, Text("P:"), 0, Built(0, 11, 3)));
    // Without kBuilt the bytes are the file itself: the right magic, then 62 bytes of 0x11.
    Bytes Small = Text("BM");
    Small.resize(64, 0x11);
    Write(T, "raw_small_file", PictureSeed(In(0) | Sz, Text("P:"), 0, Small));
    Write(T, "climbs_above_root",
          PictureSeed(kBuilt | In(0) | Sz, Text("P:\\..\\.."), 0, Built(0, 12)));
    Write(T, "climbs_to_outside",
          PictureSeed(kBuilt | In(3) | Sz, Text("P:\\..\\outside"), 0, Built(0, 13)));
    Write(T, "trailing_backslash",
          PictureSeed(kBuilt | In(1) | Sz, Text("P:\\cam\\"), 0, Built(0, 14)));
    Write(T, "path_too_long",
          PictureSeed(kBuilt | In(0) | Sz, Text("P:\\" + std::string(250, 'a')), 0, Built(0, 15)));
    Write(T, "no_value", PictureSeed(kBuilt | kNoValue | In(0), {}, 0, Built(0, 16)));
    Write(T, "qword_path", PictureSeed(kBuilt | In(0) | Qword, Text("P:"), 0, Built(0, 17)));
    Write(T, "other_type", PictureSeed(kBuilt | In(0) | RawType, Text("P:"), 0, Built(0, 18)));
    Write(T, "case_differs", PictureSeed(kBuilt | In(1) | Sz, Text("p:\\CAM"), 1, Built(0, 19)));
    Write(T, "unmapped_drive", PictureSeed(kBuilt | In(0) | Sz, Text("Q:"), 0, Built(0, 20)));
}

// ---- registry_text
// ------------------------------------------------------------------------------------ Per round:
// code (bit 0 text, bit 1 values), U16 text length and text, then a value count and values: name
// (0..19 sizes, 20 PATH, 21 a name given), kind (bits 0-2 type: DWORD, SZ, BINARY, QWORD, NONE,
// EXPAND_SZ, MULTI_SZ or a U32; bit 7 a length byte follows; 0xFF deletes), data.

constexpr char kRegHead[] =
    "Windows Registry Editor Version "
    "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\r\n";

struct RegistrySeed : Encoder {
    RegistrySeed& Round(const std::string& RegText, std::vector<Bytes> Values = {}) {
        // An empty text or list clears its bit and writes nothing more. The target runs at most
        // three rounds, so later ones would be ignored.
        U8((RegText.empty() ? 0 : 1) | (Values.empty() ? 0 : 2));
        if (!RegText.empty()) U16(static_cast<unsigned>(RegText.size())).Text(RegText);
        if (!Values.empty()) {
            // The target takes the count modulo 32, so a round can hold at most 31 values.
            U8(static_cast<unsigned>(Values.size()));
            for (const Bytes& V : Values) Raw(V.data(), V.size());
        }
        return *this;
    }
};

Bytes DwordValue(unsigned Name, int32_t Value) {
    // Kind 0 is a REG_DWORD with bit 7 clear, so four data bytes follow without a length.
    // DwordValue(5, 2) is 05 00 02 00 00 00 and sets 640x480 to 2.
    Bytes Out{static_cast<uint8_t>(Name), 0};
    Out.resize(6);
    std::memcpy(Out.data() + 2, &Value, 4);
    return Out;
}

Bytes TypedValue(unsigned Name, unsigned Type, const Bytes& Data) {
    // Bit 7 announces the length byte, which the target takes modulo 24, so Data may have at most
    // 23 bytes.
    Bytes Out{static_cast<uint8_t>(Name), static_cast<uint8_t>(Type | 0x80),
              static_cast<uint8_t>(Data.size())};
    Out.insert(Out.end(), Data.begin(), Data.end());
    return Out;
}

// A value whose name is given in full (name choice 21).
Bytes NamedValue(const std::string& Name, unsigned Type, const Bytes& Data) {
    // The target takes the name's length modulo 16, so a name may have at most 15 characters.
    Bytes Out{21, static_cast<uint8_t>(Name.size())};
    Out.insert(Out.end(), Name.begin(), Name.end());
    Out.insert(Out.end(), {static_cast<uint8_t>(Type | 0x80), static_cast<uint8_t>(Data.size())});
    Out.insert(Out.end(), Data.begin(), Data.end());
    return Out;
}

Bytes DeleteValue(unsigned Name) {
    return {static_cast<uint8_t>(Name), 0xFF};
}

void RegistrySeeds() {
    const std::string T = "registry_text";
    const std::string Head = kRegHead;
    Write(T, "one_preferred", RegistrySeed{}.Round(Head + "\"1280x720\"=dword:00000002\r\n").Out);
    {
        std::string Zeros = Head;
        // These nine names sit at positions 0, 1, 5, 7, 10, 11, 14, 15 and 17 of the target's size
        // table, the same numbers as the RGB24 entries of its default list. The target still
        // demands at least one RGB24 range when they are off.
        for (const char* Name : {"160x120", "320x240", "640x480", "1024x768", "176x144", "352x288",
                                 "720x576", "1280x1024", "852x480"}) {
            Zeros += std::string("\"") + Name + "\"=dword:00000000\r\n";
        }
        Write(T, "every_size_off", RegistrySeed{}.Round(Zeros).Out);
    }
    {
        std::vector<Bytes> All;
        for (unsigned N = 0; N < 20; ++N) All.push_back(DwordValue(N, 1));
        Write(T, "every_size_on", RegistrySeed{}.Round("", All).Out);
    }
    {
        std::vector<Bytes> Only;
        for (unsigned N = 0; N < 20; ++N) Only.push_back(DwordValue(N, N == 0 ? 2 : 0));
        Write(T, "only_160x120", RegistrySeed{}.Round("", Only).Out);
    }
    // ffffffff is -1 as a signed value. Of the nine sizes switched off in the seed above, only
    // 640x480 stays at 1 and the other seven are 0.
    Write(T, "negative_320x240",
          RegistrySeed{}
              .Round(Head +
                     "\"320x240\"=dword:ffffffff\r\n\"640x480\"=dword:1\r\n\"160x120\"=dword:0\r\n"
                     "\"1024x768\"=dword:0\r\n\"176x144\"=dword:0\r\n\"352x288\"=dword:0\r\n"
                     "\"720x576\"=dword:0\r\n\"1280x1024\"=dword:0\r\n\"852x480\"=dword:0\r\n")
              .Out);
    // Two bytes of REG_BINARY, then in the next seed eight of REG_QWORD: both hold a 2 but neither
    // is the four-byte REG_DWORD that enables a size.
    Write(T, "binary_enable", RegistrySeed{}.Round("", {TypedValue(5, 2, {2, 0})}).Out);
    Write(T, "qword_enable",
          RegistrySeed{}.Round("", {TypedValue(5, 3, {2, 0, 0, 0, 0, 0, 0, 0})}).Out);
    Write(T, "string_enable", RegistrySeed{}.Round(Head + "\"640x480\"=\"2\"\r\n").Out);
    // The first line is valid and the second is not a number. The target requires that a refused
    // text leaves the settings as they were, so the first line must not take effect either.
    Write(T, "refused_text",
          RegistrySeed{}.Round(Head + "\"640x480\"=dword:2\r\n\"720x540\"=dword:zz\r\n").Out);
    // Uses all three rounds. The values of a round are set after its text, so 640x480 joins
    // 1280x720 in the first, is deleted in the second, and the whole key goes in the third.
    Write(T, "deletions",
          RegistrySeed{}
              .Round(Head + "\"1280x720\"=dword:2\r\n", {DwordValue(5, 2)})
              .Round("", {DeleteValue(5)})
              .Round("Windows Registry Editor Version 5.00\r\n\r\n"
                     "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\r\n")
              .Out);
    Write(
        T, "path_and_hex",
        RegistrySeed{}
            .Round(Head + "\"PATH\"=hex(2):50,00,3a,00,00,00\r\n\"852x480\"=hex(4):02,00,00,00\r\n",
                   {NamedValue("Other", 0, {1, 0, 0, 0}),
                    TypedValue(20, 6, Utf16(std::string("P:\0\0", 4)))})
            .Out);
    {
        // The same settings as UTF-16 with its byte-order mark.
        const std::string Utf8 = Head + "\"352x288\"=dword:00000002\r\n";
        // FF FE marks little-endian UTF-16, which is why the zero byte follows each character.
        Bytes Wide{0xFF, 0xFE};
        for (char C : Utf8) Wide.insert(Wide.end(), {static_cast<uint8_t>(C), 0});
        RegistrySeed S;
        // Code 1 means text without values. The length counts bytes, the two of the mark included.
        S.U8(1).U16(static_cast<unsigned>(Wide.size())).Raw(Wide.data(), Wide.size());
        Write(T, "utf16_text", S.Out);
    }
}

// ---- script_console
// -----------------------------------------------------------------------------------

void ScriptSeeds() {
    // A script seed must stay within 4096 bytes, because the target returns at once on a longer
    // one.
    const std::string T = "script_console";
    WriteText(
        T, "stream_a_pushed_frame",
        "open cam\npin cam rgb24 320x240\nstate cam RUN\nopen feeder\nset feeder feed 3 u32:0\n"
        "method feeder 20\nbuffers cam 2\nmethod feeder 1 pattern\nadvance 100ms\nframes cam\n"
        "get cam dropped 0\nstate cam STOP\nframes cam\nclose cam\nclose feeder\n");
    // The pin's interval is 40 ms, so the first advance of 80 ms covers two frames.
    WriteText(T, "i420_and_states",
              "open c\npin c i420 160x120 40ms\nstate c PAUSE\nbuffers c 1\nstate c RUN\nadvance "
              "80ms\nframes c\n"
              "state c ACQUIRE\nstate c RUN\nadvance 40ms\nget c compression 3\nset c compression "
              "3 i32:0 i32:7000\n"
              "get c compression 0\nclose c pin\npool\n");
    WriteText(T, "registry_and_ranges",
              "reg 640x480=dword:2\nreg 1920x1080=dword:1\nreg 320x240=dword:-1\nopen f\nranges f\n"
              "reg -640x480\nreg PATH=expand:%ROOT%\\x\nreg M=multi:a;bc\nreg "
              "B=binary:01,02,ff\nopen g\nranges g\n");
    // The target's scratch folder holds a 160x120 picture under cam, so the pin uses that size and
    // the drive is mapped to the scratch folder.
    WriteText(
        T, "custom_picture",
        "drive P .\nreg PATH=sz:P:\\cam\nopen c\npin c rgb24 160x120\nstate c RUN\nbuffers c 1\n"
        "advance 40ms\nframes c\nclose c\npool\n");
    // pic.bmp (12x9) and pic.png (7x5) are made by the target and have other sides than the pin.
    // missing.bmp is not made there.
    WriteText(
        T, "picture_files",
        "open f\nset f feed 3 u32:1\nopen c\nset c feed 0 i32:1\npin c rgb24 160x120\nstate c RUN\n"
        "buffers c 2\nmethod f 0 image:pic.bmp\nadvance 34ms\nmethod f 0 image:pic.png\nadvance "
        "34ms\n"
        "frames c\nmethod f 21\nmethod f 0 image:missing.bmp\n");
    WriteText(
        T, "names",
        "open a\nopen b\nset a feed 3 u32:2\nset a feed 6 text:\"front door\"\nset a feed 8 u8:1\n"
        "set b feed 7 u8:2\nget b feed 6\nset a feed 4 i32:9\nmethod a 20 8\nset a feed 5 u32:2\n"
        "get b feed 6 63\nclose a\nget b feed 1\n");
    // A line that does not parse is an accepted result for the target, which fails only on a
    // verifier finding.
    WriteText(
        T, "bad_lines",
        "# a comment\nfrobnicate\nopen\nopen bad-name\nget nobody feed 0\nopen f\npin f rgb24 12x\n"
        "state f RUN\nadvance forever\nset f feed 0 \"u32:1\nbuffers f 0\nmethod f 0 "
        "image:../x.bmp\n"
        "drive P /tmp\nreg =dword:1\n");
    WriteText(T, "other_sizes",
              "open c\npin c rgb24 800x600\nstate c ACQUIRE\nget c dropped 0\nclose c pin\npin c "
              "i420 384x288\n"
              "state c RUN\nbuffers c 1 1000\nadvance 40ms\nframes c\n");
}

}  // namespace

// Exits with 2 before anything is written unless exactly one folder is given. The seed functions
// write to separate subfolders, so their order does not matter.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    Root = argv[1];
    PropertySeeds();
    IntersectionSeeds();
    CustomPictureSeeds();
    RegistrySeeds();
    ScriptSeeds();
    return 0;
}
