// Video files decoded through libavformat and libavcodec into BGR pictures, one frame at a time,
// each with its timestamp.
#pragma once

#include <cstdint>
#include <memory>

#include "tools/vcam/image_files.h"
#include "tools/vcam/input_files.h"

namespace vcam {

class VideoDecoder {
public:
    // Reads the container through File's own descriptor (a regular file, checked when it was
    // opened), so that no other file or protocol is ever opened: a container that refers to
    // others (a playlist, a concat list) is refused. Throws InputError naming the file when it
    // is no video file libavformat reads, has no video stream, or no decoder for it.
    explicit VideoDecoder(InputFile File);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // The next frame into Out (top-down BGR at the file's size) and its timestamp in 100-ns
    // units from the file's first frame; false at the end. Throws RunError naming the file
    // when a frame cannot be decoded.
    bool Read(Picture& Out, int64_t& Timestamp);
    // Back to the first frame; false when the file cannot seek.
    bool Rewind();
    // One frame's time at the stream's rate, in 100-ns units (1/25 s when it states none).
    int64_t FrameInterval() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vcam
