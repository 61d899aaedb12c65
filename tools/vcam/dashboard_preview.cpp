// Preview consumers on the server's own device handle, read by one thread, kept as JPEGs.
#include "tools/vcam/dashboard_preview.h"

#include <libyuv/convert_argb.h>
#include <turbojpeg.h>

#include <vector>

#include "clients/capture/capture.h"

namespace vcam {
namespace {

// How often the thread looks for frames and requests: well inside a frame interval.
constexpr auto kPoll = std::chrono::milliseconds(15);
constexpr int kJpegQuality = 85;

}  // namespace

struct PreviewChannels::Channel {
    // Worker thread only.
    std::unique_ptr<clients::Capture> Pin;
    // Which of the two formats the open Pin delivers. Loop picks both the least frame size and the
    // conversion by it, so it must change together with Pin.
    bool I420 = false;
    // Guarded by Lock_.
    std::chrono::steady_clock::time_point LastAsked{};
    // Mirrors whether Pin is set, published by Loop under Lock_, so that OpenCount never has to
    // touch the worker's Pin.
    bool Open = false;
    Picture Latest;
};

std::string EncodeJpeg(const uint8_t* Pixels, int Width, int Height, int Stride, bool BottomUp) {
    tjhandle Encoder = tjInitCompress();
    if (!Encoder) return {};
    // A null buffer makes TurboJPEG allocate the output itself, which is why tjFree has to release
    // it. After a failed compression Jpeg simply stays empty.
    unsigned char* Out = nullptr;
    unsigned long Size = 0;
    std::string Jpeg;
    // 4:4:4 keeps colours exact to the pixel; a 320x240 picture is small either way.
    if (tjCompress2(Encoder, Pixels, Width, Stride, Height, TJPF_BGR, &Out, &Size, TJSAMP_444,
                    kJpegQuality, BottomUp ? TJFLAG_BOTTOMUP : 0) == 0) {
        Jpeg.assign(reinterpret_cast<const char*>(Out), Size);
    }
    tjFree(Out);
    tjDestroy(Encoder);
    return Jpeg;
}

PreviewChannels::PreviewChannels() {
    for (auto& C : Channels_) C = std::make_unique<Channel>();
}

PreviewChannels::~PreviewChannels() {
    Stop();
}

void PreviewChannels::Start() {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (Worker_.joinable()) return;
    // Stop leaves the flag set. Without this reset, a thread started after a Stop would leave Loop
    // after its first pass.
    Stopping_ = false;
    Worker_ = std::thread([this] { Loop(); });
}

void PreviewChannels::Stop() {
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        if (!Worker_.joinable()) return;
        Stopping_ = true;
    }
    // Wakes the worker from its poll and also callers waiting in Latest, since both conditions
    // test Stopping_. The join comes after Lock_ is released, because Loop takes that lock again
    // in its last pass and would otherwise block for ever.
    Changed_.notify_all();
    Worker_.join();
}

int PreviewChannels::OpenCount() const {
    std::lock_guard<std::mutex> Guard(Lock_);
    int Count = 0;
    for (const auto& C : Channels_) Count += C->Open ? 1 : 0;
    return Count;
}

// Slot indexes Channels_ directly, so it must lie in 0 to kFeedSlotCount - 1. With After = 7 and
// Sequence 7 the call waits for picture 8; with After = 0 it returns any picture already kept. The
// result shares the JPEG text, which stays valid after Loop publishes a newer one.
PreviewChannels::Picture PreviewChannels::Latest(int Slot, uint64_t After,
                                                 std::chrono::milliseconds Wait) {
    std::unique_lock<std::mutex> Guard(Lock_);
    Channel& C = *Channels_[Slot];
    C.LastAsked = std::chrono::steady_clock::now();
    Changed_.notify_all();
    Changed_.wait_for(Guard, Wait, [&] { return Stopping_ || C.Latest.Sequence > After; });
    return C.Latest;
}

// Each pass copies the requests under Lock_, opens, reads and encodes without it, then takes it
// again per slot to publish. Callers of Latest therefore never wait for an encoder.
void PreviewChannels::Loop() {
    // Holds 3 * 320 * 240 = 230400 bytes. Its size is also the measure of a whole RGB24 frame, and
    // half of it, 115200, that of a whole I420 frame.
    std::vector<uint8_t> Rgb(size_t{3} * kWidth * kHeight);
    std::vector<uint8_t> Frame;
    for (;;) {
        bool Stopping;
        bool Wanted[kFeedSlotCount];
        {
            std::unique_lock<std::mutex> Guard(Lock_);
            Changed_.wait_for(Guard, kPoll, [this] { return Stopping_; });
            // The copy serves the whole pass. A stop that arrives later is handled by the next
            // pass, which wants no slot and so closes every Pin before returning.
            Stopping = Stopping_;
            const auto Now = std::chrono::steady_clock::now();
            // A default LastAsked means nobody has asked yet. It is tested by itself because the
            // steady clock may still be within kIdleClose of its zero point, where the age alone
            // would look recent.
            for (ULONG Slot = 0; Slot < kFeedSlotCount; ++Slot)
                Wanted[Slot] = !Stopping && Channels_[Slot]->LastAsked != decltype(Now){} &&
                               Now - Channels_[Slot]->LastAsked < kIdleClose;
        }
        for (ULONG Slot = 0; Slot < kFeedSlotCount; ++Slot) {
            Channel& C = *Channels_[Slot];
            if (Wanted[Slot] && !C.Pin) {
                // What a consumer of the channel sees: RGB24 when a new filter offers it at this
                // size, else I420, which every filter offers.
                auto Pin = std::make_unique<clients::Capture>();
                clients::Capture::Request Ask;
                Ask.Width = kWidth;
                Ask.Height = kHeight;
                Ask.Interval = clients::IntervalOfRate(kRate);
                Ask.Channel = static_cast<LONG>(Slot);
                Ask.Buffers = 2;
                Ask.Kind = clients::Subtype::Rgb24;
                C.I420 = false;
                if (!NT_SUCCESS(Pin->Open(Ask))) {
                    Ask.Kind = clients::Subtype::I420;
                    C.I420 = true;
                    // When both formats are refused Pin stays null, and the next pass tries again
                    // for as long as the slot is wanted.
                    if (!NT_SUCCESS(Pin->Open(Ask))) Pin.reset();
                }
                C.Pin = std::move(Pin);
            } else if (!Wanted[Slot] && C.Pin) {
                // Only the consumer goes: the last picture and its Sequence stay, so numbering
                // continues when the slot is opened again.
                C.Pin.reset();
            }
            if (!C.Pin) {
                std::lock_guard<std::mutex> Guard(Lock_);
                C.Open = false;
                continue;
            }
            // Only the newest frame of the pass is encoded.
            Frame.clear();
            C.Pin->ForEachFrame([&](const host::client::FrameView& View) {
                Frame.assign(View.Bytes, View.Bytes + View.DataUsed);
            });
            std::string Jpeg;
            // An empty or short Frame fails both size tests, leaves Jpeg empty and so keeps the
            // previous picture.
            if (!C.I420 && Frame.size() >= Rgb.size()) {
                Jpeg = EncodeJpeg(Frame.data(), kWidth, kHeight, kWidth * 3, true);
            } else if (C.I420 && Frame.size() >= Rgb.size() / 2) {
                const uint8_t* Y = Frame.data();
                // The planes follow each other without gaps: Y takes 76800 bytes, U starts there,
                // and V starts at 76800 + 19200 = 96000.
                const uint8_t* U = Y + kWidth * kHeight;
                const uint8_t* V = U + kWidth * kHeight / 4;
                // libyuv's RGB24 is blue, green, red in memory.
                libyuv::I420ToRGB24(Y, kWidth, U, kWidth / 2, V, kWidth / 2, Rgb.data(), kWidth * 3,
                                    kWidth, kHeight);
                Jpeg = EncodeJpeg(Rgb.data(), kWidth, kHeight, kWidth * 3, false);
            }
            std::lock_guard<std::mutex> Guard(Lock_);
            C.Open = true;
            if (!Jpeg.empty()) {
                // A new string replaces the pointer, so copies already handed out by Latest are
                // untouched. Sequence moves only together with a new picture.
                C.Latest.Jpeg = std::make_shared<const std::string>(std::move(Jpeg));
                ++C.Latest.Sequence;
            }
        }
        Changed_.notify_all();
        // Tested after the slot loop, so the stopping pass has already closed the consumers.
        if (Stopping) return;
    }
}

}  // namespace vcam
