// The capture sinks: y4m and raw streams to a file or standard output, BMP and PNG pictures.
#include "tools/vcam/capture_sinks.h"

#include <libyuv/convert_argb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "tools/vcam/image_files.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

using Written = OutputFile::Written;

std::string OwnerOf(const CaptureSpec& Spec) {
    return "--capture " + Quote(Spec.Text);
}

// The stream file of Spec, or standard output.
OutputFile OpenStream(const CaptureSpec& Spec, FileLedger& Ledger, CreatedFiles* Created) {
    if (Spec.ToStdout) return OutputFile::StandardOutput();
    PrepareFolder(Spec.Path, OwnerOf(Spec), Created);
    return OutputFile::Open(Spec.Path, Ledger, OwnerOf(Spec), Created, Spec.Overwrite);
}

class Y4mSink final : public CaptureSink {
public:
    Y4mSink(const CaptureSpec& Spec, FileLedger& Ledger, CreatedFiles* Created)
        : stream_(OpenStream(Spec, Ledger, Created)) {}
    Written Begin(const NegotiatedFormat& Format) override {
        // C420jpeg: chroma sited between the 2x2 luma block it averages, as the device does.
        // XCOLORRANGE=LIMITED: the device converts with BT.601 studio range (Y 16..235).
        const std::string Header = "YUV4MPEG2 W" + std::to_string(Format.Width) + " H" +
                                   std::to_string(Format.Height) + " " + Y4mRate(Format) +
                                   " Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n";
        begun_ = true;
        return state_ = stream_.Write(Header.data(), Header.size());
    }
    Written Write(const uint8_t* Data, size_t Size) override {
        static constexpr char kFrame[] = "FRAME\n";
        if (state_ == Written::All) state_ = stream_.Write(kFrame, sizeof(kFrame) - 1);
        if (state_ == Written::All) state_ = stream_.Write(Data, Size);
        if (state_ == Written::All) ++frames_;
        return state_;
    }
    void Finish() override { stream_.Close(); }
    uint64_t FilesWritten() const override { return begun_ ? 1 : 0; }
    uint64_t FramesWritten() const override { return frames_; }

private:
    OutputFile stream_;
    Written state_ = Written::All;
    bool begun_ = false;
    uint64_t frames_ = 0;
};

class RawSink final : public CaptureSink {
public:
    RawSink(const CaptureSpec& Spec, FileLedger& Ledger, CreatedFiles* Created)
        : stream_(OpenStream(Spec, Ledger, Created)) {}
    Written Begin(const NegotiatedFormat&) override {
        begun_ = true;
        return Written::All;
    }
    Written Write(const uint8_t* Data, size_t Size) override {
        if (state_ == Written::All) state_ = stream_.Write(Data, Size);
        if (state_ == Written::All) ++frames_;
        return state_;
    }
    void Finish() override { stream_.Close(); }
    uint64_t FilesWritten() const override { return begun_ ? 1 : 0; }
    uint64_t FramesWritten() const override { return frames_; }

private:
    OutputFile stream_;
    Written state_ = Written::All;
    bool begun_ = false;
    uint64_t frames_ = 0;
};

// BMP or PNG: every frame to its own numbered file, or the last frame to one file at the end.
class PictureSink final : public CaptureSink {
public:
    PictureSink(const CaptureSpec& Spec, FileLedger& Ledger, CreatedFiles* Created)
        : spec_(Spec), ledger_(Ledger) {
        PrepareFolder(Spec.Path, OwnerOf(Spec), Created);
        // The name known now: the file, or the first of the numbered ones. Two captures to one
        // file, or numbered alike, are refused here; a numbered file that turns out to be an
        // input or another capture's is refused when it is written.
        const std::string First = Spec.EveryFrame ? FrameFileName(Spec.Path, 0) : Spec.Path;
        Ledger.ClaimOutput(IdentityOfPath(First), OwnerOf(Spec), Quote(First));
        // An existing output is replaced only with -y. A numbered name's earlier frames go when
        // the stream begins, once every output was found good, so that no frame of an earlier
        // run is left among this run's.
        if (!Spec.EveryFrame) {
            if (!Spec.Overwrite) RefuseExisting(Spec.Path, OwnerOf(Spec));
            return;
        }
        earlier_ = EarlierFrames(Spec.Path, OwnerOf(Spec));
        // Removing one must not take away an input (nor a file of another capture).
        for (const std::string& File : earlier_)
            Ledger.CheckRemovable(IdentityOfPath(File), OwnerOf(Spec), Quote(File));
        if (!earlier_.empty() && !Spec.Overwrite) {
            throw InputError(OwnerOf(Spec) + ": " + Quote(earlier_.front()) + " exists (" +
                             std::to_string(earlier_.size()) +
                             " frames of an earlier run); give -y (--overwrite) to replace them");
        }
    }
    Written Begin(const NegotiatedFormat& Format) override {
        format_ = Format;
        for (const std::string& File : earlier_) {
            // Still the regular file it was: a link put there since is not followed.
            struct stat Info;
            if (::lstat(File.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode)) continue;
            if (::unlink(File.c_str()) != 0 && errno != ENOENT)
                throw RunError("cannot remove " + Quote(File) + ", a frame of an earlier run (" +
                               std::strerror(errno) + ")");
        }
        earlier_.clear();
        return Written::All;
    }
    Written Write(const uint8_t* Data, size_t Size) override {
        ToPicture(Data, Size);
        if (spec_.EveryFrame) Save(FrameFileName(spec_.Path, frames_));
        ++frames_;
        return Written::All;
    }
    void Finish() override {
        if (!spec_.EveryFrame && frames_ > 0) Save(spec_.Path);
    }
    uint64_t FilesWritten() const override { return files_; }
    uint64_t FramesWritten() const override { return files_; }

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
        const std::vector<uint8_t> Bytes =
            spec_.Sink == SinkKind::Bmp ? EncodeBmp(last_) : EncodePng(last_);
        try {
            // Checked at setup: the file is this run's own (the last frame rewritten, or a
            // number no earlier frame holds any more).
            OutputFile Out = OutputFile::Open(File, ledger_, OwnerOf(spec_), nullptr, true);
            if (Out.Write(Bytes.data(), Bytes.size()) != Written::All)
                throw RunError("cannot write " + Quote(File) + " (the write was stopped)");
            Out.Close();
        } catch (const InputError& Error) {
            // Refused or not opened while running: this output fails, the run goes on.
            throw RunError(Error.what());
        } catch (const Interrupted& Error) {
            throw RunError(Error.what());
        }
        ++files_;
    }

    CaptureSpec spec_;
    FileLedger& ledger_;
    NegotiatedFormat format_;
    Picture last_;
    std::vector<std::string> earlier_;  // an earlier run's frames, removed at Begin
    uint64_t frames_ = 0;
    uint64_t files_ = 0;
};

}  // namespace

namespace {

// "F30000:1001". Appended piece by piece: GCC 12 warns (-Wrestrict) about "F" + std::string.
std::string Y4mFraction(int64_t Numerator, int64_t Denominator) {
    std::string Text = "F";
    Text += std::to_string(Numerator);
    Text += ':';
    Text += std::to_string(Denominator);
    return Text;
}

}  // namespace

std::string Y4mRate(int64_t Interval) {
    constexpr int64_t kSecond = 10000000;
    if (Interval <= 0) return "F0:0";
    const int64_t Nominal = (kSecond + Interval / 2) / Interval;
    if (Nominal > 0 && kSecond / Nominal == Interval) return Y4mFraction(Nominal, 1);
    const int64_t Divisor = std::gcd(kSecond, Interval);
    return Y4mFraction(kSecond / Divisor, Interval / Divisor);
}

std::string Y4mRate(const NegotiatedFormat& Format) {
    if (Format.Rate && Format.Rate->Interval() == Format.Interval)
        return Y4mFraction(Format.Rate->Numerator, Format.Rate->Denominator);
    return Y4mRate(Format.Interval);
}

std::unique_ptr<CaptureSink> MakeCaptureSink(const CaptureSpec& Spec, FileLedger& Ledger,
                                             CreatedFiles* Created) {
    switch (Spec.Sink) {
        case SinkKind::Y4m: return std::make_unique<Y4mSink>(Spec, Ledger, Created);
        case SinkKind::Raw: return std::make_unique<RawSink>(Spec, Ledger, Created);
        case SinkKind::Bmp:
        case SinkKind::Png: break;
    }
    return std::make_unique<PictureSink>(Spec, Ledger, Created);
}

}  // namespace vcam
