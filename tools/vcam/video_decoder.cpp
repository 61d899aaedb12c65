// libavformat reads through a custom I/O context over the checked descriptor; libswscale turns
// every decoded picture into BGR.
#include "tools/vcam/video_decoder.h"

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// Decodes a video into BGR pictures whose times count from the first frame. The constructor opens
// the container over the given descriptor, picks a video stream and starts its decoder. Each Read
// then pulls one frame, feeding packets only when the decoder wants more, converts it and works
// out its time; Rewind seeks back and resets decoder and clock. The methods share one State, which
// the libavformat callbacks reach through a raw pointer. What goes wrong in a callback is noted
// there and thrown as an exception once the library call has returned.
constexpr int kIoBufferSize = 64 * 1024;
constexpr AVRational kHundredNanoseconds{1, 10000000};

std::string AvError(int Code) {
    char Text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(Code, Text, sizeof(Text));
    return Text;
}

}  // namespace

// Owns the library objects. The I/O and format contexts keep this object's address, so it must
// stay where it is; it lives on the heap behind state_.
struct VideoDecoder::State {
    explicit State(InputFile F) : File(std::move(F)) {}
    // Runs also when the VideoDecoder constructor throws, since state_ is complete by then.
    // Members not yet set are null, which these free functions accept.
    ~State() {
        sws_freeContext(Scaler);
        av_packet_free(&Packet);
        av_frame_free(&Frame);
        avcodec_free_context(&Codec);
        avformat_close_input(&Format);
        // Closing the format leaves a custom I/O context alone, so it is freed here, after the
        // format that reads through it. The buffer is taken from Io because libavformat may have
        // replaced the one first allocated.
        if (Io) {
            av_freep(&Io->buffer);
            avio_context_free(&Io);
        }
    }

    // An InputError must not unwind through libavformat's C code, so its text is kept in
    // ReadFailure and an error code returned. A read of 0 bytes is reported as AVERROR_EOF, the
    // callback's mark for the end.
    static int ReadPacket(void* Opaque, uint8_t* Buffer, int Size) {
        auto* Self = static_cast<State*>(Opaque);
        try {
            const size_t Got = Self->File.Read(Buffer, static_cast<size_t>(Size));
            return Got == 0 ? AVERROR_EOF : static_cast<int>(Got);
        } catch (const InputError& Error) {
            Self->ReadFailure = Error.what();
            return AVERROR(EIO);
        }
    }
    // The container may ask for other files (a playlist's parts); none is opened.
    static int RefuseOtherFiles(AVFormatContext* Format, AVIOContext**, const char*, int,
                                AVDictionary**) {
        // Lets the constructor tell this refusal from any other failure to open.
        static_cast<State*>(Format->opaque)->AskedForOthers = true;
        return AVERROR(EPERM);
    }
    static int64_t Seek(void* Opaque, int64_t Offset, int Whence) {
        auto* Self = static_cast<State*>(Opaque);
        // AVSEEK_SIZE asks for the length and must not move the position. AVSEEK_FORCE means
        // nothing to lseek, so it is masked off below.
        if (Whence & AVSEEK_SIZE) return static_cast<int64_t>(Self->File.Size());
        const off_t At = ::lseek(Self->File.Fd(), Offset, Whence & ~AVSEEK_FORCE);
        return At < 0 ? AVERROR(errno) : At;
    }

    InputFile File;
    std::string ReadFailure;
    bool AskedForOthers = false;
    AVIOContext* Io = nullptr;
    AVFormatContext* Format = nullptr;
    AVCodecContext* Codec = nullptr;
    AVFrame* Frame = nullptr;
    AVPacket* Packet = nullptr;
    SwsContext* Scaler = nullptr;
    int Stream = -1;
    bool Draining = false;           // the container has ended; the decoder empties
    int64_t First = AV_NOPTS_VALUE;  // the first frame's timestamp, in stream units
    int64_t Last = AV_NOPTS_VALUE;   // the last frame's, from First, in 100-ns units
    // 400000 units, kept when the constructor finds no usable frame rate.
    int64_t Interval = kHundredNanoseconds.den / 25;
};

VideoDecoder::VideoDecoder(InputFile File) : state_(std::make_unique<State>(std::move(File))) {
    // libav's own messages would garble the status view; its failures are reported here.
    static std::once_flag Quiet;
    std::call_once(Quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    State& S = *state_;
    const std::string Name = S.File.Name();
    // Never returns, so the code after a refused condition can rely on it being false.
    auto Refuse = [&](const std::string& Why) { throw InputError(Name + ": " + Why); };
    auto* Buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!Buffer) Refuse("out of memory");
    S.Io =
        avio_alloc_context(Buffer, kIoBufferSize, 0, &S, &State::ReadPacket, nullptr, &State::Seek);
    if (!S.Io) {
        // Without an I/O context nothing owns the buffer yet, and ~State would not free it.
        av_free(Buffer);
        Refuse("out of memory");
    }
    S.Format = avformat_alloc_context();
    if (!S.Format) Refuse("out of memory");
    S.Format->pb = S.Io;
    // Marks pb as the caller's, so that libavformat does not close it.
    S.Format->flags |= AVFMT_FLAG_CUSTOM_IO;
    S.Format->opaque = &S;
    S.Format->io_open = &State::RefuseOtherFiles;
    AVDictionary* Options = nullptr;
    av_dict_set(&Options, "protocol_whitelist", "file", 0);
    // The name only hints the container's kind; the bytes come from the descriptor.
    int Result = avformat_open_input(&S.Format, "", nullptr, &Options);
    // The open leaves the options it did not use in the dictionary, so it is freed whether or not
    // the open worked.
    av_dict_free(&Options);
    if (Result < 0) {
        S.Format = nullptr;  // freed by the failed open
        if (S.AskedForOthers)
            Refuse("refers to other files (a playlist or a list), which are never opened");
        Refuse("is not a video file this build reads (" +
               (S.ReadFailure.empty() ? AvError(Result) : S.ReadFailure) + ")");
    }
    Result = avformat_find_stream_info(S.Format, nullptr);
    // Probing the streams can ask for other files too, and may succeed without them, so the flag
    // is looked at before Result.
    if (S.AskedForOthers)
        Refuse("refers to other files (a playlist or a list), which are never opened");
    if (Result < 0) Refuse("cannot be read as a video (" + AvError(Result) + ")");
    S.Stream = av_find_best_stream(S.Format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (S.Stream < 0) Refuse("has no video stream");
    AVStream* Stream = S.Format->streams[S.Stream];
    const AVCodec* Decoder = avcodec_find_decoder(Stream->codecpar->codec_id);
    if (!Decoder)
        Refuse(std::string("has video in ") + avcodec_get_name(Stream->codecpar->codec_id) +
               ", which this build cannot decode");
    const int Width = Stream->codecpar->width, Height = Stream->codecpar->height;
    if (Width <= 0 || Height <= 0 || Width > kLargestPictureSide || Height > kLargestPictureSide) {
        Refuse("video size " + std::to_string(Width) + "x" + std::to_string(Height) +
               " is outside 1.." + std::to_string(kLargestPictureSide));
    }
    S.Codec = avcodec_alloc_context3(Decoder);
    S.Frame = av_frame_alloc();
    S.Packet = av_packet_alloc();
    if (!S.Codec || !S.Frame || !S.Packet) Refuse("out of memory");
    if (avcodec_parameters_to_context(S.Codec, Stream->codecpar) < 0)
        Refuse("its video stream's parameters are not usable");
    S.Codec->thread_count = 1;  // one frame in, one out: the feeder paces it
    Result = avcodec_open2(S.Codec, Decoder, nullptr);
    if (Result < 0) Refuse("its decoder does not start (" + AvError(Result) + ")");
    const AVRational Rate = av_guess_frame_rate(S.Format, Stream, nullptr);
    // The interval is the rate inverted: 30000/1001 gives 10000000 * 1001 / 30000, rounded to
    // 333667. At least 1, so that times built from it advance.
    if (Rate.num > 0 && Rate.den > 0)
        S.Interval = std::max<int64_t>(1, av_rescale(kHundredNanoseconds.den, Rate.den, Rate.num));
    // Packets of the other streams are dropped unread.
    for (unsigned I = 0; I < S.Format->nb_streams; ++I) {
        if (static_cast<int>(I) != S.Stream) S.Format->streams[I]->discard = AVDISCARD_ALL;
    }
}

VideoDecoder::~VideoDecoder() = default;

int64_t VideoDecoder::FrameInterval() const {
    return state_->Interval;
}

bool VideoDecoder::Read(Picture& Out, int64_t& Timestamp) {
    State& S = *state_;
    auto Fail = [&](int Code) -> bool {
        throw RunError("video " + S.File.Name() + ": cannot be decoded (" +
                       (S.ReadFailure.empty() ? AvError(Code) : S.ReadFailure) + ")");
    };
    for (;;) {
        // Frames the decoder already holds come out first. EAGAIN means it needs input, so the
        // loop feeds one packet and asks again; a packet may yield no frame or several.
        int Result = avcodec_receive_frame(S.Codec, S.Frame);
        if (Result == AVERROR_EOF) return false;
        if (Result >= 0) break;
        if (Result != AVERROR(EAGAIN)) return Fail(Result);
        if (S.Draining) return false;
        Result = av_read_frame(S.Format, S.Packet);
        if (Result == AVERROR_EOF) {
            S.Draining = true;
            // A null packet starts the drain: frames held back for reordering come out in the
            // following rounds, until AVERROR_EOF.
            Result = avcodec_send_packet(S.Codec, nullptr);
            if (Result < 0 && Result != AVERROR_EOF) return Fail(Result);
            continue;
        }
        if (Result < 0) return Fail(Result);
        if (S.Packet->stream_index == S.Stream) {
            Result = avcodec_send_packet(S.Codec, S.Packet);
            // A damaged packet is skipped, as players do; a broken decoder is not.
            if (Result < 0 && Result != AVERROR_INVALIDDATA) {
                av_packet_unref(S.Packet);
                return Fail(Result);
            }
        }
        // Dropped for packets of other streams as well, since the next av_read_frame fills the
        // same packet.
        av_packet_unref(S.Packet);
    }
    AVFrame& F = *S.Frame;
    // A stream can change size midway, so the constructor's check does not cover each frame. The
    // limit also bounds the buffer allocated below.
    if (F.width <= 0 || F.height <= 0 || F.width > kLargestPictureSide ||
        F.height > kLargestPictureSide) {
        throw RunError("video " + S.File.Name() + ": a frame's size " + std::to_string(F.width) +
                       "x" + std::to_string(F.height) + " is outside 1.." +
                       std::to_string(kLargestPictureSide));
    }
    // Reused while size and format stay the same. Otherwise the call frees the old context, so its
    // result must replace S.Scaler even when it is null.
    S.Scaler = sws_getCachedContext(S.Scaler, F.width, F.height,
                                    static_cast<AVPixelFormat>(F.format), F.width, F.height,
                                    AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!S.Scaler) {
        throw RunError("video " + S.File.Name() + ": its pixel format cannot be converted");
    }
    Out.Width = F.width;
    Out.Height = F.height;
    Out.BottomUp = false;
    Out.Pixels.resize(size_t{3} * F.width * F.height);
    uint8_t* Planes[4] = {Out.Pixels.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding: 640 pixels take 1920 bytes.
    int Strides[4] = {3 * F.width, 0, 0, 0};
    sws_scale(S.Scaler, F.data, F.linesize, 0, F.height, Planes, Strides);
    // A frame without a timestamp follows the one before at the stream's rate; timestamps
    // never run backwards.
    const int64_t Pts = F.best_effort_timestamp;
    int64_t At = S.Last == AV_NOPTS_VALUE ? 0 : S.Last + S.Interval;
    if (Pts != AV_NOPTS_VALUE) {
        if (S.First == AV_NOPTS_VALUE) S.First = Pts;
        // With a time base of 1/90000 and First at 9000, a Pts of 12000 gives 3000 * 10000000 /
        // 90000, or 333333.
        At = av_rescale_q(Pts - S.First, S.Format->streams[S.Stream]->time_base,
                          kHundredNanoseconds);
        // A repeated or earlier time moves to one unit after the last, so times strictly increase:
        // 400000 twice becomes 400000 and 400001.
        if (S.Last != AV_NOPTS_VALUE) At = std::max(At, S.Last + 1);
    }
    S.Last = At;
    Timestamp = S.Last;
    av_frame_unref(S.Frame);
    return true;
}

bool VideoDecoder::Rewind() {
    State& S = *state_;
    AVStream* Stream = S.Format->streams[S.Stream];
    const int64_t Start = Stream->start_time == AV_NOPTS_VALUE ? 0 : Stream->start_time;
    // The backward flag lands on a keyframe at or before Start, where decoding can begin. A failed
    // seek returns before the decoder or the clock is touched.
    if (av_seek_frame(S.Format, S.Stream, Start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    // Discards frames from the old position and ends the drained state, in which the decoder would
    // go on reporting AVERROR_EOF.
    avcodec_flush_buffers(S.Codec);
    S.Draining = false;
    // Both must go: the next frame then gets time 0, whereas an old Last would push it past the
    // previous end.
    S.First = AV_NOPTS_VALUE;
    S.Last = AV_NOPTS_VALUE;
    return true;
}

}  // namespace vcam
