// Fuzz target: property and method requests of any set, id, flags, lengths and bytes, sent to
// feeder filters and to consumer filters whose pin is in any state, with time moving in between.
//
// Input: one byte for the number of filters (1..4), one set-up byte per filter (a plain filter,
// a feeder holding a slot, or a consumer with a format and a pin state), then operations of one
// code byte each (target filter, kind, to the pin, without a filter, advance afterwards) and the
// bytes that kind reads.
#include <algorithm>
#include <cstring>
#include <vector>

#include "control/feed_interface.h"
#include "fuzz/fuzz_support.h"
#include "host/kernel/host_kernel.h"

namespace {

using host::ks::Handle;
using host::ks::kNoHandle;

constexpr LONGLONG kInterval = 333333;  // 30 frames a second
constexpr size_t kMostOperations = 64;

// Sizes in the table, I420 sizes, a size of no row and an I420 size without an I420 form.
constexpr fuzz::ConsumerFormat kConsumerFormats[] = {
    // clang-format off
    {true, 160, 120},  {true, 320, 240},  {true, 176, 144},  {false, 160, 120},
    {false, 320, 240}, {false, 176, 144}, {true, 800, 600},  {false, 384, 288},
    // clang-format on
};

constexpr ULONG kPropertyFlags[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    0,
    KSPROPERTY_TYPE_SETSUPPORT,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_DEFAULTVALUES,
};
constexpr ULONG kMethodFlags[] = {
    KSMETHOD_TYPE_SEND,   KSMETHOD_TYPE_SOURCE,     KSMETHOD_TYPE_NONE,
    KSMETHOD_TYPE_MODIFY, KSMETHOD_TYPE_SETSUPPORT, KSMETHOD_TYPE_BASICSUPPORT,
};

// What a quality get reads back: the value of one of the four levels.
constexpr LONG kQualityValues[] = {0, 2500, 7500, 10000};

struct Endpoint {
    Handle Filter = kNoHandle;
    Handle Pin = kNoHandle;
    fuzz::ConsumerFormat Format{};
    ULONG Delivered = 0;  // bytes of one delivered frame; 0 when the format has none
};

// Data of every request, room for the largest push and a little more; refilled per request.
std::vector<uint8_t>& DataBuffer() {
    static std::vector<uint8_t> Buffer(FeedFrameBytes(kFeedFormatCount - 1) + 64);
    return Buffer;
}

template <typename T>
T ReadAt(const uint8_t* Data, size_t Offset) {
    T Value;
    std::memcpy(&Value, Data + Offset, sizeof(Value));
    return Value;
}

bool IsPlainGet(ULONG Flags) {
    return (Flags & KSPROPERTY_TYPE_GET) != 0 &&
           (Flags &
            (KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_BASICSUPPORT)) == 0;
}

bool IsAllowedAverage(ULONG Size) {
    if (Size == 0) return true;
    for (ULONG n = 0; n < kFeedFormatCount; ++n) {
        const fuzz::ConsumerFormat Rgb24{true, kFeedFrameSizes[n].Width, kFeedFrameSizes[n].Height};
        const fuzz::ConsumerFormat I420{false, kFeedFrameSizes[n].Width, kFeedFrameSizes[n].Height};
        if (Size == fuzz::ImageSize(Rgb24) || Size == fuzz::DeliveredSize(I420)) return true;
    }
    return false;
}

class Session {
public:
    explicit Session(fuzz::InputReader& Input) : in_(Input) {}

    void Run() {
        const size_t Count = 1 + (in_.Byte() & 3);
        for (size_t I = 0; I < Count; ++I) SetUp(in_.Byte());
        for (size_t Done = 0; !in_.Empty() && Done < kMostOperations; ++Done) Operate(in_.Byte());
        for (Endpoint& E : endpoints_) {
            if (E.Pin != kNoHandle) fuzz::CheckCompletedFrames(E.Pin, E.Delivered, kInterval);
        }
    }

private:
    void SetUp(uint8_t Role) {
        Endpoint E;
        E.Filter = fuzz::OpenFilter();
        switch (Role & 3) {
            case 0: break;
            case 1: {
                // A feeder: claims a slot (which may fail when another filter holds it).
                ULONG Slot = (Role >> 2) & 3;
                Property(E.Filter, PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CLAIM_SLOT,
                         KSPROPERTY_TYPE_SET, sizeof(KSPROPERTY), &Slot, sizeof(Slot), false);
                break;
            }
            default:
                CreatePin(E, kConsumerFormats[(Role >> 4) & 7]);
                StepPin(E, static_cast<KSSTATE>((Role >> 2) & 3));
                break;
        }
        endpoints_.push_back(E);
    }

    void CreatePin(Endpoint& E, const fuzz::ConsumerFormat& Format) {
        const std::vector<uint8_t> Bytes = fuzz::MakeFormat(Format, kInterval);
        if (NT_SUCCESS(host::ks::CreatePin(E.Filter, 0, Bytes.data(), Bytes.size(), &E.Pin))) {
            E.Format = Format;
            E.Delivered = fuzz::DeliveredSize(Format);
        } else {
            E.Pin = kNoHandle;
        }
    }

    // Steps the pin and, once it has left STOP, gives it two buffers of one image each.
    void StepPin(Endpoint& E, KSSTATE Target) {
        if (E.Pin == kNoHandle) return;
        host::ks::SetPinState(E.Pin, Target);
        KSSTATE Now = KSSTATE_STOP;
        host::ks::GetPinState(E.Pin, &Now);
        if (Now != KSSTATE_STOP && E.Delivered != 0) {
            size_t Queued = 0;
            host::ks::GetQueuedBufferCount(E.Pin, &Queued);
            for (; Queued < 2; ++Queued) host::ks::QueueBuffer(E.Pin, E.Delivered);
        }
    }

    void Operate(uint8_t Code) {
        Endpoint& E = endpoints_[(Code & 3) % endpoints_.size()];
        const bool ToPin = (Code & 0x20) != 0 && E.Pin != kNoHandle;
        const Handle Target = ToPin ? E.Pin : E.Filter;
        const bool NoFilter = (Code & 0x40) != 0;
        switch ((Code >> 2) & 7) {
            case 0: FeedProperty(Target, ToPin, NoFilter); break;
            case 1: VideoProperty(Target, ToPin, NoFilter); break;
            case 2: AnyRequest(Target, NoFilter); break;
            case 3: FeedMethod(Target, ToPin, NoFilter); break;
            case 4: StepPin(E, static_cast<KSSTATE>(in_.Byte() & 3)); break;
            case 5: QueueBuffers(E); break;
            case 6: host::AdvanceTime(static_cast<LONGLONG>(in_.Byte()) * 100000); break;
            default: Reshape(E); break;
        }
        if (Code & 0x80) host::AdvanceTime(kInterval);
    }

    // Sends Request (its first RequestSize bytes, the head filled in) with DataSize bytes of Data.
    host::ks::RequestResult Property(Handle Target, const GUID& Set, ULONG Id, ULONG Flags,
                                     size_t RequestSize, void* Data, ULONG DataSize,
                                     bool NoFilter) {
        return Send(false, Target, Set, Id, Flags, RequestSize, Data, DataSize, NoFilter);
    }

    host::ks::RequestResult Send(bool Method, Handle Target, const GUID& Set, ULONG Id, ULONG Flags,
                                 size_t RequestSize, void* Data, ULONG DataSize, bool NoFilter) {
        request_.assign(std::max(RequestSize, sizeof(KSIDENTIFIER)), 0);
        // Bytes after the identifier come from the input.
        const std::vector<uint8_t> Tail = in_.Bytes(request_.size() - sizeof(KSIDENTIFIER));
        std::copy(Tail.begin(), Tail.end(), request_.begin() + sizeof(KSIDENTIFIER));
        KSIDENTIFIER Head{};
        Head.Set = Set;
        Head.Id = Id;
        Head.Flags = Flags;
        std::memcpy(request_.data(), &Head, sizeof(Head));
        host::ks::RequestOptions Options;
        Options.IrpNamesNoFilter = NoFilter;
        const host::ks::RequestResult R =
            Method ? host::ks::SendMethod(Target, request_.data(), RequestSize, Data, DataSize,
                                          Options)
                   : host::ks::SendProperty(Target, request_.data(), RequestSize, Data, DataSize,
                                            Options);
        // Every handler of the device finds its filter first; none can succeed without one. A
        // set-support query is answered by the class driver alone.
        if (NoFilter && NT_SUCCESS(R.Status) && (Flags & KSPROPERTY_TYPE_SETSUPPORT) == 0) {
            fuzz::Fail("a request whose filter cannot be found succeeded");
        }
        return R;
    }

    // Data of DataSize bytes, from the input and then zeros.
    uint8_t* FillData(ULONG DataSize) {
        std::vector<uint8_t>& Buffer = DataBuffer();
        const std::vector<uint8_t> Given = in_.Bytes(std::min<size_t>(DataSize, 256));
        std::memset(Buffer.data(), 0, DataSize);
        std::copy(Given.begin(), Given.end(), Buffer.begin());
        return Buffer.data();
    }

    void FeedProperty(Handle Target, bool ToPin, bool NoFilter) {
        const ULONG Id = in_.Byte() % (kFeedPropertyCount + 1);
        const ULONG Flags = in_.Pick(kPropertyFlags);
        const ULONG DataSize = in_.Byte() % 72;
        uint8_t* Data = FillData(DataSize);
        const auto R = Property(Target, PROPSETID_FEED_CONTROL, Id, Flags, sizeof(KSPROPERTY), Data,
                                DataSize, NoFilter);
        if (ToPin || !NT_SUCCESS(R.Status) || !IsPlainGet(Flags)) return;
        switch (Id) {
            case KSPROPERTY_FEED_CHANNEL:
                fuzz::Require(R.Information == 4 && ReadAt<ULONG>(Data, 0) < kFeedSlotCount,
                              "the channel read is not 0..3 in 4 bytes");
                break;
            case KSPROPERTY_FEED_FREE_SLOT:
                fuzz::Require(R.Information == 4 && ReadAt<ULONG>(Data, 0) <= kFeedSlotCount,
                              "the free slot read is not 0..4 in 4 bytes");
                break;
            case KSPROPERTY_FEED_ACTIVE_SLOTS:
                fuzz::Require(R.Information == 4 && ReadAt<ULONG>(Data, 0) <= 0xF,
                              "the active slot mask has bits above 3");
                break;
            case KSPROPERTY_FEED_NAME:
                fuzz::Require(
                    (R.Information == 1 && Data[0] == 0) ||
                        (R.Information == kFeedNameSize && std::memchr(Data, 0, kFeedNameSize)),
                    "a name read is neither one zero byte nor 64 bytes with a NUL");
                break;
            case KSPROPERTY_FEED_PUBLISH_NAME:
                fuzz::Require(R.Information == 0, "the get of publish returned data");
                break;
            default: break;
        }
    }

    void VideoProperty(Handle Target, bool ToPin, bool NoFilter) {
        const uint8_t Choice = in_.Byte();
        const bool Dropped = (Choice & 1) != 0;
        const GUID& Set =
            Dropped ? PROPSETID_VIDCAP_DROPPEDFRAMES : PROPSETID_VIDCAP_VIDEOCOMPRESSION;
        const ULONG Id = (Choice >> 1) & 7;
        const ULONG Flags = in_.Pick(kPropertyFlags);
        // Request: the structure's size, one byte short, a bare KSPROPERTY, or a little longer.
        // Data: the same, but none (a size query) instead of a bare KSPROPERTY.
        const size_t Natural = Dropped ? sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)
                               : Id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO
                                   ? sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S)
                                   : sizeof(KSPROPERTY_VIDEOCOMPRESSION_S);
        const size_t RequestSizes[] = {Natural, Natural - 1, sizeof(KSPROPERTY), Natural + 8};
        const size_t DataSizes[] = {Natural, Natural - 1, 0, Natural + 8};
        const size_t RequestSize = RequestSizes[(Choice >> 4) & 3];
        const ULONG DataSize = static_cast<ULONG>(DataSizes[(Choice >> 6) & 3]);
        uint8_t* Data = FillData(DataSize);
        const auto R = Property(Target, Set, Id, Flags, RequestSize, Data, DataSize, NoFilter);
        if (ToPin || !NT_SUCCESS(R.Status) || !IsPlainGet(Flags)) return;
        if (Dropped) {
            using S = KSPROPERTY_DROPPEDFRAMES_CURRENT_S;
            fuzz::Require(R.Information == sizeof(S),
                          "the dropped-frames answer is not its whole structure");
            const LONGLONG Pictures = ReadAt<LONGLONG>(Data, offsetof(S, PictureNumber));
            const LONGLONG Drops = ReadAt<LONGLONG>(Data, offsetof(S, DropCount));
            fuzz::Require(Drops >= 0 && Drops <= Pictures, "more frames dropped than asked for");
            fuzz::Require(IsAllowedAverage(ReadAt<ULONG>(Data, offsetof(S, AverageFrameSize))),
                          "the average frame size is no image size");
        } else if (Id == KSPROPERTY_VIDEOCOMPRESSION_QUALITY) {
            using S = KSPROPERTY_VIDEOCOMPRESSION_S;
            fuzz::Require(R.Information == sizeof(S),
                          "the quality answer is not its whole structure");
            const LONG Value = ReadAt<LONG>(Data, offsetof(S, Value));
            bool Known = false;
            for (LONG Q : kQualityValues) Known = Known || Q == Value;
            fuzz::Require(Known, "the quality read is none of the four levels' values");
        } else if (Id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO) {
            fuzz::Require(R.Information == sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S),
                          "the compression information is not its whole structure");
        }
    }

    // A property or method of any set: a GUID, id, flags and both lengths from the input.
    void AnyRequest(Handle Target, bool NoFilter) {
        const uint8_t Choice = in_.Byte();
        GUID Set;
        const std::vector<uint8_t> Bytes = in_.Bytes(sizeof(GUID));
        std::memset(&Set, 0, sizeof(Set));
        std::copy(Bytes.begin(), Bytes.end(), reinterpret_cast<uint8_t*>(&Set));
        if (Choice & 2) Set = (Choice & 4) ? PROPSETID_FEED_CONTROL : METHODSETID_FEED_FRAMES;
        const ULONG Id = in_.U32();
        const ULONG Flags = in_.U32();
        const size_t RequestSize = in_.Byte();
        const ULONG DataSize = in_.U16() % 512;
        uint8_t* Data = FillData(DataSize);
        Send((Choice & 1) != 0, Target, Set, Id, Flags, RequestSize, Data, DataSize, NoFilter);
    }

    void FeedMethod(Handle Target, bool ToPin, bool NoFilter) {
        const ULONG Id = in_.Byte() % (kFeedMethodCount + 1);
        const ULONG Flags = in_.Pick(kMethodFlags);
        const uint8_t Choice = in_.Byte();
        ULONG DataSize = Choice % 16;
        if (Id < kFeedFormatCount) {
            // A push: its exact size, one byte short, a little longer, or a small buffer.
            const ULONG Exact = FeedFrameBytes(Id);
            const ULONG Sizes[] = {Exact, Exact - 1, Exact + 7, Choice % 16u};
            DataSize = Sizes[(Choice >> 4) & 3];
        }
        std::vector<uint8_t>& Buffer = DataBuffer();
        std::memset(Buffer.data(), in_.Byte(), DataSize);
        const auto R = Send(true, Target, METHODSETID_FEED_FRAMES, Id, Flags, sizeof(KSMETHOD),
                            Buffer.data(), DataSize, NoFilter);
        if (ToPin || !NT_SUCCESS(R.Status) ||
            (Flags & (KSMETHOD_TYPE_SETSUPPORT | KSMETHOD_TYPE_BASICSUPPORT)))
            return;
        if (Id == KSMETHOD_FEED_STATUS) {
            const ULONG Word = ReadAt<ULONG>(Buffer.data(), 0);
            fuzz::Require(R.Information == DataSize,
                          "the status read does not return its whole buffer");
            fuzz::Require((Word & 0x00F00000) == 0 && FeedStatusRate(Word) <= 30,
                          "the status word has bits 20..23 set or a rate above 30");
        } else {
            fuzz::Require(R.Information == 0, "a push or idle reset returned data");
        }
    }

    void QueueBuffers(Endpoint& E) {
        const uint8_t Choice = in_.Byte();
        if (E.Pin == kNoHandle) return;
        const ULONG Exact = fuzz::ImageSize(E.Format);
        const ULONG Sizes[] = {Exact, Exact - 1, Exact + 1, 1u + Choice % 64u};
        for (int I = 0; I <= (Choice & 1); ++I)
            host::ks::QueueBuffer(E.Pin, Sizes[(Choice >> 1) & 3]);
    }

    // Frames read and checked, the pin closed or made again, or the filter closed and opened again.
    void Reshape(Endpoint& E) {
        const uint8_t Choice = in_.Byte();
        switch (Choice & 3) {
            case 0:
                if (E.Pin != kNoHandle) fuzz::CheckCompletedFrames(E.Pin, E.Delivered, kInterval);
                break;
            case 1:
                if (E.Pin != kNoHandle) {
                    fuzz::CheckCompletedFrames(E.Pin, E.Delivered, kInterval);
                    host::ks::CloseHandle(E.Pin);
                    E.Pin = kNoHandle;
                }
                break;
            case 2:
                if (E.Pin == kNoHandle) CreatePin(E, kConsumerFormats[(Choice >> 2) & 7]);
                break;
            default:
                if (E.Pin != kNoHandle) fuzz::CheckCompletedFrames(E.Pin, E.Delivered, kInterval);
                host::ks::CloseHandle(E.Filter);
                E = Endpoint{};
                E.Filter = fuzz::OpenFilter();
                break;
        }
    }

    fuzz::InputReader& in_;
    std::vector<Endpoint> endpoints_;
    std::vector<uint8_t> request_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    return fuzz::RunWithLoadedDriver(Data, Size,
                                     [](fuzz::InputReader& Input) { Session(Input).Run(); });
}
