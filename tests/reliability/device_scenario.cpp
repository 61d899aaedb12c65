// The fault-injection scenario: each step, the statuses it may answer and the frames it may show.
#include "tests/reliability/device_scenario.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "clients/capture/capture.h"
#include "clients/feeder/feeder.h"
#include "control/feed_interface.h"
#include "device/driver_entry.h"
#include "exchange/consumer_registration.h"
#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "image/format_table.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using host::client::Filter;
using host::client::Pin;

// The kernel's own spelling of a registry path; \Registry\Machine is what user-mode programs call
// HKEY_LOCAL_MACHINE.
constexpr char kSettingsKey[] = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";
// Counted in units of 100 nanoseconds: 10000000 / 30, rounded down. It is also the length of one
// tick in AdvanceAndCheck.
constexpr LONGLONG kInterval = 333333;  // 30 frames a second

// The same row feeds the connection format, the size check on returned frames and the frames
// worked out in KnownFrames, so a change to a shape reaches all three together.
struct ConsumerShape {
    bool IsRgb24;
    LONG Width;
    LONG Height;
    LONGLONG Interval;
};
// Consumer 0 takes the RGB24 path (copy), consumer 1 the I420 path (conversion at push).
constexpr ConsumerShape kConsumers[2] = {{true, 640, 480, kInterval},
                                         {false, 320, 240, 2 * kInterval}};

// The size a whole frame must have. For consumer 0 it is 640 * 480 * 3 = 921600 bytes, for
// consumer 1 it is 320 * 240 * 3 / 2 = 115200.
ULONG ImageBytes(const ConsumerShape& Shape) {
    return static_cast<ULONG>(Shape.IsRgb24 ? Rgb24ImageSize(Shape.Width, Shape.Height)
                                            : I420ImageSize(Shape.Width, Shape.Height));
}

std::vector<uint8_t> ConnectionFormat(const ConsumerShape& Shape) {
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    // Clears padding along with the members, since the structure is handed over below as raw
    // bytes. Members not set afterwards, such as the source and target rectangles, go out as zero.
    std::memset(&f, 0, sizeof(f));
    // I420 stores four luma bytes and two chroma bytes for each block of four pixels: 48 bits over
    // 4 pixels, or 12 a pixel.
    const WORD bits = Shape.IsRgb24 ? 24 : 12;
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    f.DataFormat.SubFormat = Shape.IsRgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    f.VideoInfoHeader.AvgTimePerFrame = Shape.Interval;
    f.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    f.VideoInfoHeader.bmiHeader.biWidth = Shape.Width;
    f.VideoInfoHeader.bmiHeader.biHeight = Shape.Height;
    f.VideoInfoHeader.bmiHeader.biBitCount = bits;
    // The number is the FOURCC I420 with its first character in the lowest byte, 'I' being 0x49.
    // It equals Data1 of the I420 subtype.
    f.VideoInfoHeader.bmiHeader.biCompression = Shape.IsRgb24 ? KS_BI_RGB : 0x30323449;
    f.VideoInfoHeader.bmiHeader.biSizeImage = static_cast<DWORD>(ImageBytes(Shape));
    f.DataFormat.SampleSize = f.VideoInfoHeader.bmiHeader.biSizeImage;
    std::vector<uint8_t> bytes(sizeof(f));
    std::memcpy(bytes.data(), &f, sizeof(f));
    return bytes;
}

// Copies with memcpy because header fields lie at unaligned offsets such as 2 and 10. Bytes go out
// in the host's order, which on x86 is the little-endian order a bitmap file needs. Nothing checks
// the bounds, so the caller keeps Offset plus the size inside the vector. Callers name T: a bare 1
// at offset 26 would be written as a four-byte int and run over the field at 28.
template <typename T>
void Put(std::vector<uint8_t>& Bytes, size_t Offset, T Value) {
    std::memcpy(Bytes.data() + Offset, &Value, sizeof(Value));
}

// A 160x120 24-bit picture file with a gradient, so its idle frames differ from the built-in ones.
std::vector<uint8_t> PictureFile() {
    // A row is 160 * 3 = 480 bytes, already a multiple of four, so the bitmap rows need no
    // padding.
    const size_t pixels = 160 * 120 * 3;
    // 54 is the 14-byte file header plus the 40-byte info header. The zero fill leaves the
    // compression field at 0, which means uncompressed.
    std::vector<uint8_t> file(54 + pixels, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put<uint32_t>(file, 2, static_cast<uint32_t>(file.size()));
    Put<uint32_t>(file, 10, 54);
    Put<uint32_t>(file, 14, 40);
    Put<int32_t>(file, 18, 160);
    Put<int32_t>(file, 22, 120);
    Put<uint16_t>(file, 26, 1);
    Put<uint16_t>(file, 28, 24);
    Put<uint32_t>(file, 34, static_cast<uint32_t>(pixels));
    // i / 480 is the row number, so each row is offset by one more than the last. Byte 480, the
    // first of row 1, is 3360 + 1 = 3361, cut down to 33.
    for (size_t i = 0; i < pixels; ++i) file[54 + i] = static_cast<uint8_t>(i * 7 + i / 480);
    return file;
}

// Widens each character by adding a zero high byte, which is right for ASCII text only. The
// two-byte terminator is part of the data: the 11 characters of P:\Pictures become 24 bytes.
std::vector<uint8_t> Utf16z(const std::string& Text) {
    std::vector<uint8_t> bytes;
    for (char c : Text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

std::string StatusText(NTSTATUS Status) {
    char text[16];
    // Failure statuses have the top bit set and are negative as signed numbers; the cast prints
    // them in their usual form, for instance 0xC000009A.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(Status));
    return text;
}

// Records a step's status; true when it succeeded.
bool Step(ScenarioResult& Result, const char* Name, NTSTATUS Status) {
    if (Status == STATUS_SUCCESS) return true;
    Result.Failures.push_back({Name, Status});
    // Running out of resources is the answer an injected fault may cause, so it is noted as a
    // failure but is not a problem. A status other than this and STATUS_SUCCESS is both.
    if (Status != STATUS_INSUFFICIENT_RESOURCES) {
        Result.Problems.push_back(std::string(Name) + " answered " + StatusText(Status));
    }
    return false;
}

// Members are destroyed in reverse order, so the pin goes before the filter it was created on,
// even when the scenario ends early.
struct Consumer {
    Filter Owner;
    Pin Stream;
    // True only between a successful change to the run state and the start of closing; CheckFrames
    // queues buffers on this condition alone.
    bool Running = false;
};

// Takes the consumer's given-back buffers: each must be empty or whole and, when whole, one of the
// accepted frames; the buffers are queued again while the pin runs.
void CheckFrames(ScenarioResult& Result, Consumer& C, size_t Index,
                 const AcceptedFrames* Accepted) {
    // A pin that was never created, because an earlier step failed, has nothing to check.
    if (!C.Stream.IsOpen()) return;
    const ULONG imageBytes = ImageBytes(kConsumers[Index]);
    for (const host::client::Frame& frame : C.Stream.ReadFrames()) {
        // A cancelled or empty buffer is an acceptable answer and does not count as a checked
        // frame.
        if (frame.Cancelled || frame.DataUsed() == 0) continue;
        ++Result.FramesChecked;
        if (frame.DataUsed() != imageBytes) {
            Result.Problems.push_back("consumer " + std::to_string(Index) + ": a frame of " +
                                      std::to_string(frame.DataUsed()) + " bytes");
            // A frame of the wrong size is reported once, here; its hash would match nothing and
            // only repeat the report.
            continue;
        }
        const uint64_t hash = Fnv1a(frame.Bytes);
        // With no accepted set this is a recording run, and the hashes seen are collected per
        // consumer. Otherwise each hash must already be in the set for the same consumer.
        if (!Accepted) {
            Result.Frames[Index].insert(hash);
        } else if (Accepted->Frames[Index].count(hash) == 0) {
            Result.Problems.push_back("consumer " + std::to_string(Index) +
                                      ": a frame no run showed");
        }
    }
    if (C.Running) C.Stream.QueueBuffers(imageBytes, 2);
}

// Time moves first, then both consumers are read, at each tick. Consumer 1 has an interval of two
// ticks, so the usual call with two ticks spans one of its periods and two of consumer 0's.
void AdvanceAndCheck(ScenarioResult& Result, Consumer (&Consumers)[2],
                     const AcceptedFrames* Accepted, int Ticks) {
    for (int i = 0; i < Ticks; ++i) {
        host::AdvanceTime(kInterval);
        for (size_t c = 0; c < 2; ++c) CheckFrames(Result, Consumers[c], c, Accepted);
    }
}

// The consumers' paths: open, create the pin (which loads the custom picture), run, buffers.
void OpenConsumer(ScenarioResult& Result, Consumer& C, size_t Index) {
    // Each step needs the one before, so the first failure ends the function. Whatever was opened
    // by then stays in the Consumer for CloseConsumer to close.
    if (!Step(Result, "open consumer filter", C.Owner.Open())) return;
    if (!Step(Result, "create pin",
              C.Owner.CreatePin(0, ConnectionFormat(kConsumers[Index]), &C.Stream)))
        return;
    if (!Step(Result, "run pin", C.Stream.SetState(KSSTATE_RUN))) return;
    // Set before the first buffers are queued, so if that queueing fails, the next CheckFrames
    // tries again.
    C.Running = true;
    Step(Result, "queue buffers", C.Stream.QueueBuffers(ImageBytes(kConsumers[Index]), 2));
}

void CloseConsumer(ScenarioResult& Result, Consumer& C, size_t Index,
                   const AcceptedFrames* Accepted) {
    if (C.Stream.IsOpen()) {
        // Cleared before CheckFrames below runs, or that call would queue new buffers on a pin
        // that is stopping.
        C.Running = false;
        Step(Result, "stop pin", C.Stream.SetState(KSSTATE_STOP));
        // Collects what the stop gave back. It has to come before the close, because CheckFrames
        // ignores a pin that is not open.
        CheckFrames(Result, C, Index, Accepted);
        Step(Result, "close pin", C.Stream.Close());
    }
    // Tested apart from the pin, since the filter may be open although the pin could not be
    // created.
    if (C.Owner.IsOpen()) Step(Result, "close consumer filter", C.Owner.Close());
}

// The two shades the scenario pushes: before and after the channel switch.
constexpr uint8_t kShades[2] = {0x30, 0x90};

// Repeats three byte values, which makes each RGB24 pixel the same colour. Shade 0x30 gives 48, 88
// and 128; shade 0x90 gives 144, 184 and 224. None passes 255, so nothing wraps and the two shades
// share no value.
std::vector<uint8_t> PushedFrame(size_t Bytes, uint8_t Shade) {
    std::vector<uint8_t> frame(Bytes);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(Shade + i % 3 * 40);
    return frame;
}

// Pushes a frame for each format that the status word names as watched. If the word cannot be read
// nothing is pushed, while a failed push does not hold back the remaining formats.
void PushWatched(ScenarioResult& Result, clients::Feeder& Feeder, uint8_t Shade) {
    clients::FeedStatus status;
    if (!Step(Result, "read status word", Feeder.ReadStatus(&status))) return;
    for (ULONG format : status.WatchedFormats()) {
        std::vector<uint8_t> frame = PushedFrame(FeedFrameBytes(format), Shade);
        Step(Result, "push frame", Feeder.PushFrame(format, frame));
    }
}

}  // namespace

// 64-bit FNV-1a: the byte is mixed in before the multiplication, and the product wraps modulo 2 to
// the 64th by the rules of unsigned arithmetic. An empty vector gives the starting value.
uint64_t Fnv1a(const std::vector<uint8_t>& Bytes) {
    uint64_t hash = 14695981039346656037ULL;
    for (uint8_t byte : Bytes) hash = (hash ^ byte) * 1099511628211ULL;
    return hash;
}

// The process id in the directory name keeps test processes running side by side from sharing
// files. The directory is emptied first, as an id can come round again. The stream closes when the
// constructor ends, so the picture is fully written before Install can be called.
ScenarioFiles::ScenarioFiles()
    : Root_(fs::temp_directory_path() / ("vcam_reliability_" + std::to_string(::getpid()))) {
    fs::remove_all(Root_);
    fs::create_directories(Root_ / "Pictures" / "RazAzi");
    const std::vector<uint8_t> picture = PictureFile();
    std::ofstream out(Root_ / "Pictures" / "RazAzi" / "pelquin.bmp",
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(picture.data()),
              static_cast<std::streamsize>(picture.size()));
}

ScenarioFiles::~ScenarioFiles() {
    std::error_code ignored;
    // The overload with an error code does not report failure by throwing; an exception leaving a
    // destructor would end the process.
    fs::remove_all(Root_, ignored);
}

void ScenarioFiles::Install() const {
    host::MapDrive('P', Root_);
    host::SetRegistryValue(kSettingsKey, "PATH", REG_SZ, Utf16z("P:\\Pictures"));
    host::SetRegistryDword(kSettingsKey, "1024x768", 0);  // a registry read that changes the list
}

// After a failed step the scenario carries on with whatever still has an open handle, so the paths
// that follow a fault and the closing steps run too. The driver stays loaded on return;
// ProbeAndUnload takes it from there.
ScenarioResult RunScenario(const AcceptedFrames* Accepted) {
    ScenarioResult result;
    if (!Step(result, "load driver", host::ks::LoadDriver(DriverEntry))) return result;
    result.Loaded = true;

    clients::Feeder::Options options;
    // The heartbeat is a step of its own below, which keeps the order of calls the same from run
    // to run.
    options.HeartbeatThread = false;
    clients::Feeder feeder(options);
    // The && skips the claim when the filter did not open. If either fails, the consumers still
    // run, without the steps that push.
    bool feeding = Step(result, "open feeder filter", feeder.Open()) &&
                   Step(result, "claim slot", feeder.ClaimSlot(0));
    if (feeding) {
        Step(result, "set name", feeder.SetName("fault sweep"));
        Step(result, "publish name", feeder.PublishName(true));
    }

    Consumer consumers[2];
    for (size_t c = 0; c < 2; ++c) OpenConsumer(result, consumers[c], c);
    AdvanceAndCheck(result, consumers, Accepted, 2);  // idle pictures
    if (feeding) {
        Step(result, "heartbeat", feeder.Heartbeat());
        PushWatched(result, feeder, kShades[0]);
        AdvanceAndCheck(result, consumers, Accepted, 2);  // the pushed frames
        Step(result, "show idle", feeder.ShowIdle());
        AdvanceAndCheck(result, consumers, Accepted, 2);
    }
    if (consumers[0].Stream.IsOpen()) {
        // Four bytes holding the number 1, lowest byte first.
        std::vector<uint8_t> channel(4, 0);
        channel[0] = 1;
        Step(result, "switch channel",
             consumers[0]
                 .Owner.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, channel)
                 .Status);
    }
    // The second shade has other hashes than the first, so frames from before and after the switch
    // can be told apart.
    if (feeding) PushWatched(result, feeder, kShades[1]);
    AdvanceAndCheck(result, consumers, Accepted, 2);
    for (size_t c = 0; c < 2; ++c) CloseConsumer(result, consumers[c], c, Accepted);
    // Asks the handle, not feeding: the filter may be open although the claim failed.
    if (feeder.FilterHandle().IsOpen()) Step(result, "close feeder", feeder.Close());
    return result;
}

// Works out acceptable frames without going through the driver: the built-in picture and both
// pushed shades, for each consumer. Frames of the custom picture are not among them; a run with a
// null Accepted records the ones it shows.
AcceptedFrames KnownFrames() {
    AcceptedFrames frames;
    const ConsumerShape& rgb24Shape = kConsumers[0];
    // A byte that the paste left alone would stay 0xEE and change the hash.
    std::vector<uint8_t> rgb24(ImageBytes(rgb24Shape), 0xEE);
    PasteRgb24Centred(
        BuiltInPictureRgb24, kBuiltInRgb24Description, rgb24.data(),
        FrameSizeRow{rgb24Shape.Width, rgb24Shape.Height, static_cast<LONG>(rgb24.size()), 0});
    frames.Frames[0].insert(Fnv1a(rgb24));
    const ConsumerShape& i420Shape = kConsumers[1];
    std::vector<uint8_t> i420(ImageBytes(i420Shape), 0xEE);
    PasteI420Centred(
        BuiltInPictureI420(), kBuiltInI420Description, i420.data(),
        FrameSizeRow{i420Shape.Width, i420Shape.Height, static_cast<LONG>(i420.size()), 0});
    frames.Frames[1].insert(Fnv1a(i420));
    for (uint8_t shade : kShades) {
        frames.Frames[0].insert(Fnv1a(PushedFrame(ImageBytes(rgb24Shape), shade)));
        const std::vector<uint8_t> source = PushedFrame(
            static_cast<size_t>(Rgb24ImageSize(i420Shape.Width, i420Shape.Height)), shade);
        // Consumer 1 sees pushed frames after conversion, so the hash is taken of the converted
        // image. The buffer that held the idle picture is reused.
        ConvertRgb24ToI420_C(source.data(), i420.data(), i420Shape.Width, i420Shape.Height);
        frames.Frames[1].insert(Fnv1a(i420));
    }
    return frames;
}

// Shows that the device still works after the scenario, then closes, unloads and looks for
// leftovers. An empty list means that no problem was found.
std::vector<std::string> ProbeAndUnload() {
    std::vector<std::string> problems;
    // An injected fault may have stopped the scenario's own load; then the driver is loaded here.
    if (!host::ks::IsDriverLoaded()) {
        const NTSTATUS status = host::ks::LoadDriver(DriverEntry);
        if (status != STATUS_SUCCESS)
            return {"the driver does not load again: " + StatusText(status)};
    }
    {
        clients::Feeder::Options options;
        options.HeartbeatThread = false;
        clients::Feeder feeder(options);
        clients::Capture consumer;
        NTSTATUS status = consumer.Open(clients::Subtype::Rgb24, 320, 240, 30, 2);
        // From here each call runs only if all before it succeeded, so status keeps the first
        // failure for the report below.
        if (status == STATUS_SUCCESS) status = feeder.Open();
        if (status == STATUS_SUCCESS) status = feeder.ClaimSlot(2);
        std::vector<uint8_t> pushed;
        clients::FeedStatus watched;
        if (status == STATUS_SUCCESS) status = feeder.ReadStatus(&watched);
        // One consumer is open, with one format, so exactly one may be watched.
        if (status == STATUS_SUCCESS && watched.WatchedFormats().size() != 1) {
            problems.push_back("the status word names " +
                               std::to_string(watched.WatchedFormats().size()) +
                               " watched formats, not 1");
        }
        for (ULONG format : watched.WatchedFormats()) {
            pushed.assign(FeedFrameBytes(format), 0);
            // 251 is prime and does not divide the 960-byte row: row 1 starts with 207 where row 0
            // starts with 0. A frame shifted by a row or a part of one therefore differs.
            for (size_t i = 0; i < pushed.size(); ++i) pushed[i] = static_cast<uint8_t>(i % 251);
            if (status == STATUS_SUCCESS) status = feeder.PushFrame(format, pushed);
        }
        if (status != STATUS_SUCCESS) {
            problems.push_back("the device no longer works: " + StatusText(status));
        } else {
            // The consumer is read only after one frame interval has passed on the host's clock.
            host::AdvanceTime(clients::IntervalOfRate(30));
            const std::vector<clients::CapturedFrame> frames = consumer.ReadFrames();
            // The emptiness test comes first because back() on an empty vector is undefined. The
            // newest frame must equal the pushed bytes in length and content.
            if (frames.empty() || frames.back().Bytes != pushed) {
                problems.push_back("a pushed frame did not reach the consumer whole");
            }
        }
        // Both are closed on failure as well, since the usage counts checked next must have come
        // back to zero.
        consumer.Close();
        feeder.Close();
    }
    if (!AllUsageCountsZero()) problems.push_back("usage counts left after every consumer closed");
    host::CheckPoolGuards();
    const host::UnloadReport report = host::ks::UnloadDriver();
    if (!report.Clean()) problems.push_back("left at unload: " + host::DescribeOutstandingPool());
    return problems;
}

}  // namespace reliability
