// The capture sinks: y4m and raw streams to a file or standard output, BMP and PNG pictures.
#include "tools/vcam/capture_sinks.h"

#include <fcntl.h>
#include <libyuv/convert_argb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

#include "tools/vcam/image_files.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

namespace fs = std::filesystem;

// Creates the folder that will hold Path; InputError when it cannot be made or written.
void PrepareFolder(const std::string& Path, const std::string& SpecText) {
    fs::path Folder = fs::path(Path).parent_path();
    if (Folder.empty()) Folder = ".";
    std::error_code Error;
    fs::create_directories(Folder, Error);
    if (!fs::is_directory(Folder, Error)) {
        throw InputError("--capture " + Quote(SpecText) + ": cannot create folder " +
                         Quote(Folder.string()));
    }
    if (::access(Folder.c_str(), W_OK) != 0) {
        throw InputError("--capture " + Quote(SpecText) + ": folder " + Quote(Folder.string()) +
                         " is not writable");
    }
}

// A byte stream: a file, or standard output (where a vanished reader ends the capture).
class ByteStream {
public:
    ByteStream(const CaptureSpec& Spec)
        : name_(Spec.ToStdout ? "standard output" : Quote(Spec.Path)) {
        if (Spec.ToStdout) {
            fd_ = STDOUT_FILENO;
            return;
        }
        PrepareFolder(Spec.Path, Spec.Text);
        fd_ = ::open(Spec.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw InputError("--capture " + Quote(Spec.Text) + ": cannot create " + name_ + " (" +
                             std::strerror(errno) + ")");
        owned_ = true;
    }
    ~ByteStream() {
        if (owned_) ::close(fd_);
    }
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // False when the reader of a pipe has gone away.
    bool Write(const void* Data, size_t Size) {
        const auto* P = static_cast<const uint8_t*>(Data);
        while (Size) {
            const ssize_t Done = ::write(fd_, P, Size);
            if (Done < 0 && errno == EINTR) continue;
            if (Done < 0 && errno == EPIPE) return false;
            if (Done <= 0)
                throw RunError("cannot write " + name_ + " (" + std::strerror(errno) + ")");
            P += Done;
            Size -= static_cast<size_t>(Done);
        }
        return true;
    }
    void Close() {
        if (owned_ && ::close(fd_) != 0) {
            owned_ = false;
            throw RunError("cannot write " + name_ + " (" + std::strerror(errno) + ")");
        }
        owned_ = false;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
};

class Y4mSink final : public CaptureSink {
public:
    explicit Y4mSink(const CaptureSpec& Spec) : stream_(Spec) {}
    void Begin(const NegotiatedFormat& Format) override {
        // C420jpeg: chroma sited between the 2x2 luma block it averages, as the device does.
        const std::string Header = "YUV4MPEG2 W" + std::to_string(Format.Width) + " H" +
                                   std::to_string(Format.Height) + " " + Y4mRate(Format.Interval) +
                                   " Ip A1:1 C420jpeg\n";
        open_ = stream_.Write(Header.data(), Header.size());
        begun_ = true;
    }
    bool Write(const uint8_t* Data, size_t Size) override {
        static constexpr char kFrame[] = "FRAME\n";
        open_ = open_ && stream_.Write(kFrame, sizeof(kFrame) - 1) && stream_.Write(Data, Size);
        return open_;
    }
    void Finish() override { stream_.Close(); }
    uint64_t FilesWritten() const override { return begun_ ? 1 : 0; }

private:
    ByteStream stream_;
    bool open_ = true;
    bool begun_ = false;
};

class RawSink final : public CaptureSink {
public:
    explicit RawSink(const CaptureSpec& Spec) : stream_(Spec) {}
    void Begin(const NegotiatedFormat&) override { begun_ = true; }
    bool Write(const uint8_t* Data, size_t Size) override {
        open_ = open_ && stream_.Write(Data, Size);
        return open_;
    }
    void Finish() override { stream_.Close(); }
    uint64_t FilesWritten() const override { return begun_ ? 1 : 0; }

private:
    ByteStream stream_;
    bool open_ = true;
    bool begun_ = false;
};

// BMP or PNG: every frame to its own numbered file, or the last frame to one file at the end.
class PictureSink final : public CaptureSink {
public:
    explicit PictureSink(const CaptureSpec& Spec) : spec_(Spec) {
        PrepareFolder(Spec.Path, Spec.Text);
    }
    void Begin(const NegotiatedFormat& Format) override { format_ = Format; }
    bool Write(const uint8_t* Data, size_t Size) override {
        ToPicture(Data, Size);
        if (spec_.EveryFrame) Save(FrameFileName(spec_.Path, frames_));
        ++frames_;
        return true;
    }
    void Finish() override {
        if (!spec_.EveryFrame && frames_ > 0) Save(spec_.Path);
    }
    uint64_t FilesWritten() const override { return files_; }

private:
    void ToPicture(const uint8_t* Data, size_t Size) {
        last_.Width = format_.Width;
        last_.Height = format_.Height;
        last_.Pixels.resize(size_t{3} * format_.Width * format_.Height);
        if (format_.Kind == CaptureKind::Rgb24) {
            // The device's RGB24 is already a DIB: bottom-up rows of blue, green, red.
            last_.BottomUp = true;
            std::memcpy(last_.Pixels.data(), Data, std::min(Size, last_.Pixels.size()));
            return;
        }
        // I420 to BGR with the BT.601 studio-range matrix the device's conversion uses.
        const int W = format_.Width, H = format_.Height;
        const uint8_t* Y = Data;
        const uint8_t* U = Y + size_t(W) * H;
        const uint8_t* V = U + size_t(W / 2) * (H / 2);
        last_.BottomUp = false;
        libyuv::I420ToRGB24(Y, W, U, W / 2, V, W / 2, last_.Pixels.data(), 3 * W, W, H);
    }
    void Save(const std::string& File) {
        if (spec_.Sink == SinkKind::Bmp) {
            WriteBmp(File, last_);
        } else {
            WritePng(File, last_);
        }
        ++files_;
    }

    CaptureSpec spec_;
    NegotiatedFormat format_;
    Picture last_;
    uint64_t frames_ = 0;
    uint64_t files_ = 0;
};

}  // namespace

std::string Y4mRate(int64_t Interval) {
    constexpr int64_t kSecond = 10000000;
    if (Interval <= 0) return "F0:0";
    const int64_t Nominal = (kSecond + Interval / 2) / Interval;
    if (Nominal > 0 && kSecond / Nominal == Interval) return "F" + std::to_string(Nominal) + ":1";
    const int64_t Divisor = std::gcd(kSecond, Interval);
    return "F" + std::to_string(kSecond / Divisor) + ":" + std::to_string(Interval / Divisor);
}

std::unique_ptr<CaptureSink> MakeCaptureSink(const CaptureSpec& Spec) {
    switch (Spec.Sink) {
        case SinkKind::Y4m: return std::make_unique<Y4mSink>(Spec);
        case SinkKind::Raw: return std::make_unique<RawSink>(Spec);
        case SinkKind::Bmp:
        case SinkKind::Png: break;
    }
    return std::make_unique<PictureSink>(Spec);
}

}  // namespace vcam
