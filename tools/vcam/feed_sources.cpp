// The feed sources: the pattern generator, a still picture, raw BGR frames, y4m streams and
// video files, with the pacing of those that have a rate and the fitting to each pushed size.
#include "tools/vcam/feed_sources.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/vcam/input_files.h"
#include "tools/vcam/pattern_font.h"
#include "tools/vcam/picture_ops.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"
#include "tools/vcam/video_decoder.h"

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

constexpr int64_t kSecond = 10000000;  // 100-ns units

// The time of frame Index at Rate, in 100-ns units.
int64_t FrameTime(uint64_t Index, const FrameRate& Rate) {
    return std::llround(static_cast<double>(Index) * kSecond *
                        static_cast<double>(Rate.Denominator) /
                        static_cast<double>(Rate.Numerator));
}

// What a stream of frames holds: raw BGR frames back to back, or y4m (I420 frames, each after
// a FRAME line).
struct StreamLayout {
    bool Y4m = false;
    int Width = 0;
    int Height = 0;
    bool FullRange = false;         // y4m: XCOLORRANGE=FULL
    std::optional<FrameRate> Rate;  // the frames' own rate, when known
    std::string Describe;           // "raw:-:640x480", "y4m:clip.y4m"
    std::string Kind;               // "raw input", "y4m input", for messages

    size_t FrameBytes() const {
        if (!Y4m) return size_t{3} * Width * Height;
        const size_t Chroma = size_t((Width + 1) / 2) * ((Height + 1) / 2);
        return size_t(Width) * Height + 2 * Chroma;
    }
};

// Raw and y4m frames are read ahead on a thread of their own, so that a slow producer on a pipe
// never holds up the run's loop (which keeps the consumers' buffers going round).
class StreamSource final : public FeedSource {
public:
    StreamSource(StreamLayout Layout, InputFile File)
        : layout_(std::move(Layout)), shared_(std::make_shared<Shared>(std::move(File))) {
        frame_.Width = layout_.Width;
        frame_.Height = layout_.Height;
        frame_.Pixels.resize(size_t{3} * layout_.Width * layout_.Height);
        bytes_.resize(layout_.FrameBytes());
        // The reader owns the shared state with this source; it is detached at the end, since
        // it may be blocked in a read that only the producer can end.
        std::thread(ReadAhead, shared_, layout_.FrameBytes(), layout_.Y4m, layout_.Kind).detach();
    }
    ~StreamSource() override {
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
        {
            std::unique_lock<std::mutex> Hold(shared_->Lock);
            shared_->Changed.wait(Hold, [&] { return !shared_->Frames.empty() || shared_->Ended; });
            if (shared_->Frames.empty()) {
                if (!shared_->Failure.empty()) throw RunError(shared_->Failure);
                return nullptr;
            }
            (layout_.Y4m ? bytes_ : frame_.Pixels).swap(shared_->Frames.front());
            shared_->Frames.pop_front();
            shared_->Changed.notify_all();
        }
        if (layout_.Y4m) {
            const int W = layout_.Width, H = layout_.Height, ChromaW = (W + 1) / 2;
            const uint8_t* Y = bytes_.data();
            const uint8_t* U = Y + size_t(W) * H;
            const uint8_t* V = U + size_t(ChromaW) * ((H + 1) / 2);
            // libyuv's RGB24 is blue, green, red in memory, as a Picture holds it.
            libyuv::I420ToRGB24Matrix(
                Y, W, U, ChromaW, V, ChromaW, frame_.Pixels.data(), 3 * W,
                layout_.FullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants, W, H);
        }
        ++count_;
        return &frame_;
    }
    std::optional<int64_t> Timestamp() const override {
        if (!layout_.Rate || count_ == 0) return std::nullopt;
        return FrameTime(count_ - 1, *layout_.Rate);
    }
    uint64_t Count() const override { return count_; }
    std::string Describe() const override { return layout_.Describe; }

private:
    static constexpr size_t kReadAhead = 3;  // frames
    static constexpr size_t kLongestFrameLine = 1024;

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

    // A y4m frame's "FRAME[ params]\n" line; false at a clean end before it. Throws
    // InputError for anything else.
    static bool ReadFrameLine(InputFile& File, uint64_t Frame) {
        std::string Line;
        char C = 0;
        while (File.Read(&C, 1) == 1) {
            if (C == '\n') {
                if (Line == "FRAME" || Line.starts_with("FRAME ")) return true;
                break;
            }
            if (Line.size() >= kLongestFrameLine) break;
            Line += C;
        }
        if (Line.empty() && C != '\n') return false;
        throw InputError(File.Name() + ": frame " + std::to_string(Frame + 1) +
                         " does not start with a FRAME line");
    }

    static void ReadAhead(std::shared_ptr<Shared> State, size_t FrameSize, bool Y4m,
                          std::string Kind) {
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
            bool Started = !Y4m;
            try {
                if (Y4m) Started = ReadFrameLine(State->File, Frames);
                if (Started) Got = State->File.Read(Frame.data(), FrameSize);
            } catch (const InputError& Error) {
                Failure = Kind + " " + Error.what();
            }
            std::lock_guard<std::mutex> Hold(State->Lock);
            if (Started && Got == FrameSize) {
                State->Frames.push_back(std::move(Frame));
                ++Frames;
                State->Changed.notify_all();
                continue;
            }
            if (!Failure.empty()) {
                State->Failure = Failure;
            } else if (Got != 0 || (Y4m && Started)) {
                State->Failure = Kind + " " + State->File.Name() + " ended inside frame " +
                                 std::to_string(Frames + 1) + " (" + std::to_string(Got) + " of " +
                                 std::to_string(FrameSize) + " bytes)";
            }
            State->Ended = true;
            State->Changed.notify_all();
            break;
        }
    }

    StreamLayout layout_;
    std::shared_ptr<Shared> shared_;
    Picture frame_;
    std::vector<uint8_t> bytes_;  // a y4m frame's I420 bytes
    uint64_t count_ = 0;
};

// Reads a y4m stream's header line: YUV4MPEG2 with its size, its rate and 4:2:0 chroma.
StreamLayout ReadY4mHeader(InputFile& File, const std::string& Path) {
    const std::string Name = File.Name();
    auto Refuse = [&](const std::string& Why) -> StreamLayout {
        throw InputError(Name + ": " + Why);
    };
    std::string Line;
    char C = 0;
    while (Line.size() < 1024 && File.Read(&C, 1) == 1 && C != '\n') Line += C;
    if (!Line.starts_with("YUV4MPEG2"))
        return Refuse("is not a y4m stream (it does not start with YUV4MPEG2)");
    if (C != '\n') return Refuse("y4m header line is cut short or longer than 1024 bytes");
    StreamLayout Layout;
    Layout.Y4m = true;
    Layout.Kind = "y4m input";
    Layout.Describe = "y4m:" + Path;
    size_t At = 9;
    while (At < Line.size()) {
        if (Line[At] == ' ') {
            ++At;
            continue;
        }
        const size_t End = std::min(Line.find(' ', At), Line.size());
        const std::string Tag = Line.substr(At, End - At);
        At = End;
        const std::string Value = Tag.substr(1);
        switch (Tag[0]) {
            case 'W':
            case 'H': {
                const auto Side = ParseInteger(Value, 1, kLargestPictureSide);
                if (!Side)
                    return Refuse("y4m size " + Quote(Tag) + " is outside 1.." +
                                  std::to_string(kLargestPictureSide));
                (Tag[0] == 'W' ? Layout.Width : Layout.Height) = static_cast<int>(*Side);
                break;
            }
            case 'F': {
                const size_t Colon = Value.find(':');
                const auto Num = ParseInteger(Value.substr(0, Colon), 1, 1000000000);
                const auto Den = Colon == std::string::npos
                                     ? std::nullopt
                                     : ParseInteger(Value.substr(Colon + 1), 1, 1000000000);
                if (!Num || !Den || *Num > 1000 * *Den)
                    return Refuse("y4m frame rate " + Quote(Tag) +
                                  " is not N:D with at most 1000 frames a second");
                Layout.Rate = FrameRate{*Num, *Den};
                break;
            }
            case 'C':
                if (Value != "420jpeg" && Value != "420mpeg2" && Value != "420paldv" &&
                    Value != "420")
                    return Refuse("y4m chroma " + Quote(Tag) +
                                  " is not read: only 4:2:0 (C420jpeg, C420mpeg2, C420paldv, "
                                  "C420; ffmpeg -pix_fmt yuv420p)");
                break;
            case 'X':
                if (Value == "COLORRANGE=FULL") Layout.FullRange = true;
                break;
            case 'I':  // interlacing, aspect: the frames are shown as they are
            case 'A': break;
            default: return Refuse("y4m header has an unknown tag " + Quote(Tag));
        }
    }
    if (Layout.Width == 0 || Layout.Height == 0) return Refuse("y4m header has no W or H");
    if (!Layout.Rate) return Refuse("y4m header has no frame rate (F)");
    return Layout;
}

// A video file's frames in order, with their timestamps.
class VideoSource final : public FeedSource {
public:
    VideoSource(const std::string& Path, InputFile File) : path_(Path), decoder_(std::move(File)) {}
    const Picture* Next(int, int) override {
        if (!decoder_.Read(frame_, timestamp_)) return nullptr;
        ++count_;
        return &frame_;
    }
    std::optional<int64_t> Timestamp() const override { return timestamp_; }
    bool Rewind() override { return decoder_.Rewind(); }
    uint64_t Count() const override { return count_; }
    std::string Describe() const override { return "video:" + path_; }
    int64_t FrameInterval() const { return decoder_.FrameInterval(); }

private:
    std::string path_;
    VideoDecoder decoder_;
    Picture frame_;
    int64_t timestamp_ = 0;
    uint64_t count_ = 0;
};

// Paces a source with a rate of its own by the clock: each Next gives the last picture whose
// time, counted from the first Next, has come, so that pushes at another rate repeat or skip
// pictures instead of playing it slower or faster. A picture is shown for one frame's time;
// then the source ends, or starts again with ,loop. A time up to kDueSlack ahead counts as
// come: rates such as 30 fps are whole 100-ns units only within a rounding.
class PacedSource final : public FeedSource {
public:
    PacedSource(std::unique_ptr<FeedSource> Inner, int64_t Interval, bool Loop, FeedClock Clock)
        : inner_(std::move(Inner)),
          interval_(Interval),
          slack_(std::min(kDueSlack, Interval / 2)),
          loop_(Loop),
          clock_(std::move(Clock)) {}

    const Picture* Next(int Width, int Height) override {
        const int64_t Now = clock_();
        if (!started_) {
            started_ = true;
            start_ = Now;
            if (!Fetch(Width, Height)) return nullptr;
            Take();
            return &current_;
        }
        const int64_t Elapsed = Now - start_;
        // The last picture ends the source once less than half the time between pushes of it
        // is left, so that a capture gets as many frames as the clip lasts at its rate.
        const int64_t EndSlack = std::max(slack_, (Elapsed - lastPush_) / 2);
        lastPush_ = Elapsed;
        for (;;) {
            if (!haveNext_ && !ended_ && !Fetch(Width, Height)) ended_ = true;
            if (haveNext_) {
                if (nextAt_ > Elapsed + slack_) break;
                Take();
                continue;
            }
            // The input has ended: its last picture lasts one frame.
            if (currentAt_ + interval_ <= Elapsed + EndSlack) return nullptr;
            break;
        }
        return &current_;
    }
    bool Ready() const override { return haveNext_ || ended_ || inner_->Ready(); }
    bool WaitReady(std::chrono::milliseconds Timeout) override {
        return haveNext_ || ended_ || inner_->WaitReady(Timeout);
    }
    std::optional<int64_t> Timestamp() const override { return currentAt_; }
    uint64_t Count() const override { return inner_->Count(); }
    std::string Describe() const override { return inner_->Describe(); }

private:
    // Reads the input's next picture into next_; at its end, with ,loop, starts it again.
    bool Fetch(int Width, int Height) {
        const Picture* Got = inner_->Next(Width, Height);
        if (!Got && loop_ && fetched_ && inner_->Rewind()) {
            offset_ = lastAt_ + interval_;
            Got = inner_->Next(Width, Height);
        }
        if (!Got) return false;
        fetched_ = true;
        next_ = *Got;
        nextAt_ = offset_ + inner_->Timestamp().value_or(0);
        lastAt_ = nextAt_;
        haveNext_ = true;
        return true;
    }
    void Take() {
        std::swap(current_, next_);
        currentAt_ = nextAt_;
        haveNext_ = false;
    }

    static constexpr int64_t kDueSlack = kSecond / 1000;

    std::unique_ptr<FeedSource> inner_;
    int64_t interval_;
    int64_t slack_;
    bool loop_;
    FeedClock clock_;
    bool started_ = false;
    bool fetched_ = false;
    bool ended_ = false;
    bool haveNext_ = false;
    int64_t start_ = 0;
    int64_t lastPush_ = 0;  // the time of the Next before, from start_
    int64_t offset_ = 0;    // added to the input's timestamps: the loops played before
    int64_t lastAt_ = 0;
    Picture current_, next_;
    int64_t currentAt_ = 0, nextAt_ = 0;
};

// Fits the pictures of a source to each pushed size as ,fit= says. Stretching is left to the
// feeder library's scaler; letterbox and crop are made here, once per size and picture.
class FittedSource final : public FeedSource {
public:
    FittedSource(std::unique_ptr<FeedSource> Inner, FitMode Fit)
        : inner_(std::move(Inner)), fit_(Fit) {}
    const Picture* Next(int Width, int Height) override {
        native_ = inner_->Next(Width, Height);
        ++generation_;
        if (!native_ || fit_ == FitMode::Stretch) return native_;
        return Fitted(Width, Height);
    }
    const Picture* At(int Width, int Height) override {
        if (!native_ || fit_ == FitMode::Stretch) return nullptr;
        return Fitted(Width, Height);
    }
    bool Still() const override { return inner_->Still(); }
    bool Ready() const override { return inner_->Ready(); }
    bool WaitReady(std::chrono::milliseconds Timeout) override {
        return inner_->WaitReady(Timeout);
    }
    std::optional<int64_t> Timestamp() const override { return inner_->Timestamp(); }
    uint64_t Count() const override { return inner_->Count(); }
    std::string Describe() const override { return inner_->Describe(); }

private:
    struct Sized {
        Picture Frame;
        uint64_t Generation = 0;
    };
    const Picture* Fitted(int Width, int Height) {
        if (native_->Width == Width && native_->Height == Height) return native_;
        Sized* Entry = nullptr;
        for (Sized& S : sized_) {
            if (S.Frame.Width == Width && S.Frame.Height == Height) Entry = &S;
        }
        // A still picture is fitted once per size; its pixels then stay where they are.
        if (Entry && (Entry->Generation == generation_ || inner_->Still())) return &Entry->Frame;
        if (!Entry) Entry = &sized_.emplace_back();
        Entry->Frame = FitPicture(*native_, Width, Height, fit_);
        Entry->Generation = generation_;
        return &Entry->Frame;
    }

    std::unique_ptr<FeedSource> inner_;
    FitMode fit_;
    const Picture* native_ = nullptr;
    uint64_t generation_ = 0;
    std::deque<Sized> sized_;  // one per size fitted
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
                                           FileLedger& Ledger, const FeedClock& Clock) {
    if (Spec.Kind == SourceKind::Pattern) return std::make_unique<PatternSource>(Label);
    const std::string Owner = "--feed " + Quote(Spec.Text);
    if (Spec.Kind == SourceKind::None) throw InputError(Owner + ": none feeds nothing");
    const bool Stream = Spec.Kind == SourceKind::Raw || Spec.Kind == SourceKind::Y4m;
    try {
        InputFile File =
            Stream && Spec.Path == "-"
                ? InputFile::StandardInput()
                : InputFile::Open(Spec.Path, Stream ? InputUse::Stream : InputUse::Whole);
        Ledger.NoteInput(File.Identity(), Owner);
        std::unique_ptr<FeedSource> Source;
        switch (Spec.Kind) {
            case SourceKind::Image: Source = std::make_unique<ImageSource>(Spec, File); break;
            case SourceKind::Video: {
                auto Video = std::make_unique<VideoSource>(Spec.Path, std::move(File));
                const int64_t Interval = Video->FrameInterval();
                Source =
                    std::make_unique<PacedSource>(std::move(Video), Interval, Spec.Loop, Clock);
                break;
            }
            case SourceKind::Y4m:
            case SourceKind::Raw: {
                StreamLayout Layout;
                if (Spec.Kind == SourceKind::Y4m) {
                    Layout = ReadY4mHeader(File, Spec.Path);
                } else {
                    Layout.Width = Spec.RawWidth;
                    Layout.Height = Spec.RawHeight;
                    Layout.Rate = Spec.Fps;
                    Layout.Kind = "raw input";
                    Layout.Describe =
                        "raw:" + Spec.Path + ":" + FormatFrameSize(Spec.RawWidth, Spec.RawHeight);
                }
                const std::optional<FrameRate> Rate = Layout.Rate;
                Source = std::make_unique<StreamSource>(std::move(Layout), std::move(File));
                if (Rate) {
                    Source = std::make_unique<PacedSource>(std::move(Source), FrameTime(1, *Rate),
                                                           false, Clock);
                }
                break;
            }
            default: break;
        }
        return std::make_unique<FittedSource>(std::move(Source), Spec.Fit);
    } catch (const InputError& Error) {
        throw InputError(Owner + ": " + Error.what());
    }
}

bool EndsByItself(const FeedSpec& Spec) {
    return Spec.Kind == SourceKind::Raw || Spec.Kind == SourceKind::Y4m ||
           (Spec.Kind == SourceKind::Video && !Spec.Loop);
}

}  // namespace vcam
