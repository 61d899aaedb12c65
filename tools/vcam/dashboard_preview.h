// The dashboard's previews: for each slot whose picture a page shows, a consumer of that channel
// in the server's own process, its latest frame kept as a JPEG.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/feed_interface.h"

namespace vcam {

class PreviewChannels {
public:
    // The consumer's size and rate; a page asks for new frames as they come.
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kRate = 10;
    // A channel nobody asked about for this long closes its consumer: the slot's feeder then
    // stops drawing the preview's size for it.
    static constexpr std::chrono::seconds kIdleClose{5};

    PreviewChannels();
    ~PreviewChannels();  // Stop()
    PreviewChannels(const PreviewChannels&) = delete;
    PreviewChannels& operator=(const PreviewChannels&) = delete;

    // Starts the thread that opens, reads and closes the consumers. Stop closes every consumer
    // (before the driver unloads). Idempotent.
    void Start();
    void Stop();

    struct Picture {
        std::shared_ptr<const std::string> Jpeg;  // null: no frame yet
        uint64_t Sequence = 0;                    // counts the channel's frames, from 1
    };
    // The slot's latest frame newer than After, waiting up to Wait for one (its consumer is
    // opened when none runs). The latest frame, however old, when none newer came in time.
    Picture Latest(int Slot, uint64_t After, std::chrono::milliseconds Wait);
    // How many channels have a consumer open now.
    int OpenCount() const;

private:
    struct Channel;
    void Loop();

    mutable std::mutex Lock_;  // guards Channels_' requests and pictures, and Stopping_
    std::condition_variable Changed_;
    std::unique_ptr<Channel> Channels_[kFeedSlotCount];
    bool Stopping_ = false;
    std::thread Worker_;
};

// A JPEG of Pixels: Width x Height, 3 bytes a pixel in blue, green, red order, rows of
// Stride bytes, bottom-up when BottomUp. Empty when the encoder fails.
std::string EncodeJpeg(const uint8_t* Pixels, int Width, int Height, int Stride, bool BottomUp);

}  // namespace vcam
