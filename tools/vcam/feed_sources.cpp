// The three feed sources: the pattern generator, a still picture and raw BGR frames.
#include "tools/vcam/feed_sources.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/vcam/input_files.h"
#include "tools/vcam/pattern_font.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// 75% colour bars, left to right: white, yellow, cyan, green, magenta, red, blue.
constexpr Bgr kBars[] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                         {191, 0, 191},   {0, 0, 191},   {191, 0, 0}};
constexpr Bgr kBlack{0, 0, 0};
constexpr Bgr kWhite{255, 255, 255};
constexpr int kSweepFrames = 60;

class PatternSource final : public FeedSource {
public:
    explicit PatternSource(std::string Label) : label_(std::move(Label)) {}
    const Picture* Next(int Width, int Height) override {
        DrawPattern(frame_, Width, Height, count_++, label_);
        return &frame_;
    }
    // Each pushed size is drawn at that size, which costs less than scaling the largest down.
    const Picture* At(int Width, int Height) override {
        if (count_ == 0) return nullptr;
        if (Width == frame_.Width && Height == frame_.Height) return &frame_;
        Picture* Sized = nullptr;
        for (Picture& P : sized_) {
            if (P.Width == Width && P.Height == Height) Sized = &P;
        }
        if (!Sized) Sized = &sized_.emplace_back();
        DrawPattern(*Sized, Width, Height, count_ - 1, label_);
        return Sized;
    }
    uint64_t Count() const override { return count_; }
    std::string Describe() const override { return "pattern"; }

private:
    std::string label_;
    Picture frame_;
    std::deque<Picture> sized_;  // one per other size drawn; their pixels stay where they are
    uint64_t count_ = 0;
};

class ImageSource final : public FeedSource {
public:
    ImageSource(const FeedSpec& Spec, InputFile& File)
        : path_(Spec.Path), picture_(ReadPicture(File)) {}
    const Picture* Next(int, int) override {
        ++count_;
        return &picture_;
    }
    bool Still() const override { return true; }
    uint64_t Count() const override { return count_; }
    std::string Describe() const override { return "image:" + path_; }

private:
    std::string path_;
    Picture picture_;
    uint64_t count_ = 0;
};

// Raw frames are read ahead on a thread of their own, so that a slow producer on a pipe never
// holds up the run's loop (which keeps the consumers' buffers going round).
class RawSource final : public FeedSource {
public:
    RawSource(const FeedSpec& Spec, InputFile File)
        : spec_(Spec), shared_(std::make_shared<Shared>(std::move(File))) {
        frame_.Width = Spec.RawWidth;
        frame_.Height = Spec.RawHeight;
        frame_.Pixels.resize(size_t{3} * Spec.RawWidth * Spec.RawHeight);
        // The reader owns the shared state with this source; it is detached at the end, since
        // it may be blocked in a read that only the producer can end.
        std::thread(ReadAhead, shared_, frame_.Pixels.size()).detach();
    }
    ~RawSource() override {
        std::lock_guard<std::mutex> Hold(shared_->Lock);
        shared_->Stop = true;
        shared_->Changed.notify_all();
    }
    bool Ready() const override {
        std::lock_guard<std::mutex> Hold(shared_->Lock);
        return !shared_->Frames.empty() || shared_->Ended;
    }
    bool WaitReady(std::chrono::milliseconds Timeout) override {
        std::unique_lock<std::mutex> Hold(shared_->Lock);
        return shared_->Changed.wait_for(
            Hold, Timeout, [&] { return !shared_->Frames.empty() || shared_->Ended; });
    }
    const Picture* Next(int, int) override {
        std::unique_lock<std::mutex> Hold(shared_->Lock);
        shared_->Changed.wait(Hold, [&] { return !shared_->Frames.empty() || shared_->Ended; });
        if (shared_->Frames.empty()) {
            if (!shared_->Failure.empty()) throw RunError(shared_->Failure);
            return nullptr;
        }
        frame_.Pixels.swap(shared_->Frames.front());
        shared_->Frames.pop_front();
        shared_->Changed.notify_all();
        ++count_;
        return &frame_;
    }
    uint64_t Count() const override { return count_; }
    std::string Describe() const override {
        return "raw:" + spec_.Path + ":" + FormatFrameSize(spec_.RawWidth, spec_.RawHeight);
    }

private:
    static constexpr size_t kReadAhead = 3;  // frames

    struct Shared {
        explicit Shared(InputFile F) : File(std::move(F)) {}
        InputFile File;   // read by the reader thread only, once it has started
        std::mutex Lock;  // guards everything below
        std::condition_variable Changed;
        std::deque<std::vector<uint8_t>> Frames;
        bool Ended = false;   // no frame will follow those queued
        bool Stop = false;    // the source is gone
        std::string Failure;  // why the input ended badly
    };

    static void ReadAhead(std::shared_ptr<Shared> State, size_t FrameSize) {
        uint64_t Frames = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> Hold(State->Lock);
                State->Changed.wait(
                    Hold, [&] { return State->Stop || State->Frames.size() < kReadAhead; });
                if (State->Stop) break;
            }
            std::vector<uint8_t> Frame(FrameSize);
            std::string Failure;
            size_t Got = 0;
            try {
                Got = State->File.Read(Frame.data(), FrameSize);
            } catch (const InputError& Error) {
                Failure = std::string("raw input ") + Error.what();
            }
            std::lock_guard<std::mutex> Hold(State->Lock);
            if (Got == FrameSize) {
                State->Frames.push_back(std::move(Frame));
                ++Frames;
                State->Changed.notify_all();
                continue;
            }
            if (!Failure.empty()) {
                State->Failure = Failure;
            } else if (Got != 0) {
                State->Failure = "raw input " + State->File.Name() + " ended inside frame " +
                                 std::to_string(Frames + 1) + " (" + std::to_string(Got) + " of " +
                                 std::to_string(FrameSize) + " bytes)";
            }
            State->Ended = true;
            State->Changed.notify_all();
            break;
        }
    }

    FeedSpec spec_;
    std::shared_ptr<Shared> shared_;
    Picture frame_;
    uint64_t count_ = 0;
};

}  // namespace

clients::Rgb24View PictureView(const Picture& Frame, bool Still) {
    clients::Rgb24View View;
    View.Pixels = Frame.Pixels.data();
    View.Width = Frame.Width;
    View.Height = Frame.Height;
    View.Stride = size_t{3} * Frame.Width;
    View.BottomUp = Frame.BottomUp;
    View.Still = Still;
    return View;
}

void DrawPattern(Picture& Frame, int Width, int Height, uint64_t FrameNumber,
                 const std::string& Label) {
    Frame.Width = Width;
    Frame.Height = Height;
    Frame.BottomUp = false;
    Frame.Pixels.resize(size_t{3} * Width * Height);
    const int Bars = static_cast<int>(std::size(kBars));
    for (int Bar = 0; Bar < Bars; ++Bar) {
        const int Left = Width * Bar / Bars, Right = Width * (Bar + 1) / Bars;
        FillRect(Frame, Left, 0, Right - Left, Height, kBars[Bar]);
    }
    // A white bar sweeping left to right shows motion at any rate; a bottom strip of grey steps
    // shows levels.
    const int SweepWidth = std::max(2, Width / 32);
    const int SweepX =
        static_cast<int>((FrameNumber % kSweepFrames) * (Width - SweepWidth) / (kSweepFrames - 1));
    FillRect(Frame, SweepX, 0, SweepWidth, Height, kWhite);
    const int StripTop = Height - Height / 8;
    for (int Step = 0; Step < 8; ++Step) {
        const uint8_t Level = static_cast<uint8_t>(Step * 255 / 7);
        FillRect(Frame, Width * Step / 8, StripTop, Width * (Step + 1) / 8 - Width * Step / 8,
                 Height - StripTop, {Level, Level, Level});
    }
    // The frame number, large, in a black box at the top left, and the label under it.
    const int Scale = std::max(1, Height / 60);
    const std::string Number = std::to_string(FrameNumber);
    const int Margin = Scale * 2;
    const int LabelScale = std::max(1, Scale / 2);
    const int BoxWidth =
        std::max(TextWidth(Number, Scale), TextWidth(Label, LabelScale)) + 2 * Margin;
    const int LabelHeight = Label.empty() ? 0 : 2 * Scale + kGlyphHeight * LabelScale;
    const int BoxHeight = Margin + kGlyphHeight * Scale + LabelHeight + Margin;
    FillRect(Frame, 0, 0, BoxWidth, BoxHeight, kBlack);
    DrawText(Frame, Margin, Margin, Scale, Number, kWhite);
    if (!Label.empty()) {
        DrawText(Frame, Margin, Margin + (kGlyphHeight + 2) * Scale, LabelScale, Label,
                 {0, 255, 255});
    }
}

std::unique_ptr<FeedSource> MakeFeedSource(const FeedSpec& Spec, const std::string& Label,
                                           FileLedger& Ledger) {
    if (Spec.Kind == SourceKind::Pattern) return std::make_unique<PatternSource>(Label);
    const std::string Owner = "--feed " + Quote(Spec.Text);
    try {
        InputFile File =
            Spec.Kind == SourceKind::Raw && Spec.Path == "-"
                ? InputFile::StandardInput()
                : InputFile::Open(
                      Spec.Path, Spec.Kind == SourceKind::Raw ? InputUse::Stream : InputUse::Whole);
        Ledger.NoteInput(File.Identity(), Owner);
        if (Spec.Kind == SourceKind::Raw) return std::make_unique<RawSource>(Spec, std::move(File));
        return std::make_unique<ImageSource>(Spec, File);
    } catch (const InputError& Error) {
        throw InputError(Owner + ": " + Error.what());
    }
}

}  // namespace vcam
