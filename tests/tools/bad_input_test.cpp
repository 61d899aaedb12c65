// Bad input to vcam: one clear line on standard error, a non-zero exit, nothing written, and
// never a crash; and --help on every subcommand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/tools/vcam_process.h"

namespace {

using vcam_test::ProcessResult;
using vcam_test::RunVcam;
using vcam_test::ScratchFolder;

// Runs vcam with one bad command line per case and compares exit status, output and error text
// with what the case expects, then checks the help and the formats list. Cases() supplies the
// table, gtest makes one test of each entry, and each test builds its own scratch folder with the
// input files, runs the program there and looks for leftovers. The file names in the table and
// those the test body creates must therefore stay in step.
struct BadInput {
    std::vector<std::string> Args;
    // A '*' ends the exact comparison: the text before it must match, and the rest of the line is
    // free. A message that needs a literal '*' cannot be expressed.
    std::string Message;  // the whole line after "vcam: error: "
};

// The local static is built at the first call, so it is ready whenever gtest collects the
// parameters. The test names number the entries by position, so inserting one in the middle
// renames those after it.
const std::vector<BadInput>& Cases() {
    static const std::vector<BadInput> kCases = {
        {{"run", "--bogus"},
         "The following argument was not expected: --bogus (see vcam run --help)"},
        {{"run", "--frames", "0"},
         "--frames: '0' is not a whole number of frames from 1 to 1000000000"},
        {{"run", "--duration", "soon"},
         "--duration: 'soon' is not a duration (seconds, e.g. 5, 2.5 or 500ms)"},
        {{"run", "--duration", ""},
         "--duration: '' is not a duration (seconds, e.g. 5, 2.5 or 500ms)"},
        {{"run", "--duration", "0"}, "--duration: '0' must be above 0 s"},
        {{"run", "--duration", "86401"},
         "--duration: '86401' is longer than a day (at most 86400 s)"},
        {{"run", "--duration", "5m"},
         "--duration: '5m' is not a duration (seconds, e.g. 5, 2.5 or 500ms)"},
        {{"run", "--capture", "rgb24:640x48x=a.png"},
         "--capture 'rgb24:640x48x=a.png': bad frame size '640x48x' (expected WxH, e.g. 640x480)"},
        {{"run", "--capture", "rgb24:0x480=a.png"},
         "--capture 'rgb24:0x480=a.png': bad frame size '0x480' (expected WxH, e.g. 640x480)"},
        {{"run", "--capture", "yuy2:640x480=a.raw"},
         "--capture 'yuy2:640x480=a.raw': unknown kind 'yuy2' (expected rgb24 or i420)"},
        {{"run", "--capture", "rgb24:640x480"},
         "--capture 'rgb24:640x480': missing =PATH (expected KIND:WxH[@FPS][,ch=N]=PATH, e.g. "
         "i420:320x240@15=out.y4m)"},
        {{"run", "--capture", "rgb24:640x480=a.y4m"},
         "--capture 'rgb24:640x480=a.y4m': .y4m holds I420 only; write RGB24 as .raw, .bmp or "
         ".png"},
        {{"run", "--capture", "i420:320x240=a.bmp"},
         "--capture 'i420:320x240=a.bmp': .bmp holds RGB24 only; write I420 as .y4m, .raw or .png"},
        {{"run", "--capture", "i420:320x240,ch=4=a.y4m"},
         "--capture 'i420:320x240,ch=4=a.y4m': channel must be 0, 1, 2 or 3"},
        {{"run", "--capture", "rgb24:800x600=a.png"},
         "--capture 'rgb24:800x600=a.png': the device does not offer RGB24 800x600; it offers "
         "RGB24 "
         "320x240, 160x120, 640x480, 1024x768, 176x144, 352x288, 720x576, 1280x1024, 852x480; I420 "
         "320x240, 160x120, 176x144, 352x288, 640x480"},
        {{"run", "--capture", "i420:384x288=a.y4m"},
         "--capture 'i420:384x288=a.y4m': the device does not offer I420 384x288; it offers RGB24 "
         "320x240, 160x120, 640x480, 1024x768, 176x144, 352x288, 720x576, 1280x1024, 852x480; I420 "
         "320x240, 160x120, 176x144, 352x288, 640x480"},
        {{"run", "--capture", "rgb24:1024x768@30=a.png"},
         "--capture 'rgb24:1024x768@30=a.png': RGB24 1024x768 is offered at 1 to 15 fps"},
        {{"run", "--capture", "i420:320x240=-", "--capture", "rgb24:320x240=-"},
         "--capture 'rgb24:320x240=-': only one capture can write to standard output"},
        {{"run", "--feed", "movie:x.mp4"},
         "--feed 'movie:x.mp4': unknown source 'movie:x.mp4' (expected pattern, none, image:FILE, "
         "video:FILE, y4m:FILE or raw:FILE:WxH)"},
        // Each setting of a --feed is checked by its key: the message names the key or value.
        {{"run", "--feed", "pattern,foo=1"},
         "--feed 'pattern,foo=1': unknown setting 'foo' for pattern (it takes name, slot)"},
        {{"run", "--feed", "image:a.png,loop"},
         "--feed 'image:a.png,loop': unknown setting 'loop' for image: (it takes name, slot, fit)"},
        {{"run", "--feed", "none,slot=1"},
         "--feed 'none,slot=1': unknown setting 'slot' for none (it takes no settings)"},
        {{"run", "--feed", "image:a.png,fit=zoom"},
         "--feed 'image:a.png,fit=zoom': fit 'zoom' is not stretch, letterbox or crop"},
        {{"run", "--feed", "raw:-:320x240,fps=0"},
         "--feed 'raw:-:320x240,fps=0': fps '0' is not a frame rate above 0 and at most 1000 (e.g. "
         "30, 29.97 or 30000/1001)"},
        {{"run", "--feed", "raw:-:320x240,fps=30/0"},
         "--feed 'raw:-:320x240,fps=30/0': fps '30/0' is not a frame rate above 0 and at most "
         "1000 (e.g. 30, 29.97 or 30000/1001)"},
        {{"run", "--feed", "video:in.mp4,loop=yes"},
         "--feed 'video:in.mp4,loop=yes': loop takes no value: 'loop=yes' (write ,loop)"},
        {{"run", "--feed", "pattern,slot=1,slot=2"},
         "--feed 'pattern,slot=1,slot=2': 'slot' is given twice"},
        {{"run", "--feed", "pattern,name"},
         "--feed 'pattern,name': 'name' needs a value, as name=..."},
        {{"run", "--feed", "video:-"},
         "--feed 'video:-': video: reads a file; give standard input as y4m:- or raw:-"},
        {{"run", "--feed", "none", "--feed", "pattern"},
         "--feed none: cannot go with another --feed"},
        {{"run", "--wait-feed", "--feed", "pattern,slot=2", "--capture", "i420:320x240=a.y4m"},
         "--wait-feed: --capture 'i420:320x240=a.y4m' watches channel 0, which no --feed pushes "
         "to; it would never start writing"},
        // A video is a regular file that libavformat reads, opened by this program alone.
        {{"run", "--feed", "video:missing.mp4"},
         "--feed 'video:missing.mp4': 'missing.mp4': cannot be read (No such file or directory)"},
        {{"run", "--feed", "video:/dev/zero"},
         "--feed 'video:/dev/zero': '/dev/zero': is a character device, not a regular file"},
        {{"run", "--feed", "video:folder"},
         "--feed 'video:folder': 'folder': is a folder, not a regular file"},
        {{"run", "--feed", "video:notes.txt"},
         "--feed 'video:notes.txt': 'notes.txt': is not a video file this build reads *"},
        {{"run", "--feed", "video:list.m3u8"},
         "--feed 'video:list.m3u8': 'list.m3u8': is not a video file this build reads *"},
        {{"run", "--feed", "y4m:notes.txt"},
         "--feed 'y4m:notes.txt': 'notes.txt': is not a y4m stream (it does not start with "
         "YUV4MPEG2)"},
        {{"run", "--feed", "y4m:444.y4m"},
         "--feed 'y4m:444.y4m': '444.y4m': y4m chroma 'C444' is not read: only 4:2:0 (C420jpeg, "
         "C420mpeg2, C420paldv, C420; ffmpeg -pix_fmt yuv420p)"},
        {{"run", "--feed", "y4m:norate.y4m"},
         "--feed 'y4m:norate.y4m': 'norate.y4m': y4m header has no frame rate (F)"},
        {{"run", "--feed", "raw:-:640"},
         "--feed 'raw:-:640': bad frame size '640' (expected WxH, e.g. 640x480)"},
        {{"run", "--feed", "raw:-"},
         "--feed 'raw:-': raw input needs a file and a size, as raw:FILE:WxH or raw:-:WxH"},
        {{"run", "--feed", "pattern,slot=7"},
         "--feed 'pattern,slot=7': slot '7' is not 0, 1, 2 or 3"},
        {{"run", "--feed", "pattern,slot=1", "--feed", "pattern,slot=1"},
         "--feed 'pattern,slot=1': slot 1 is given to two feeders"},
        {{"run", "--feed", "image:missing.png"},
         "--feed 'image:missing.png': 'missing.png': cannot be read (No such file or directory)"},
        {{"run", "--feed", "image:notes.txt"},
         "--feed 'image:notes.txt': 'notes.txt': is neither a BMP, a PNG nor a JPEG file"},
        {{"run", "--feed", "image:short.bmp"},
         "--feed 'image:short.bmp': 'short.bmp': BMP file is too short"},
        {{"run", "--feed", "raw:missing.raw:320x240"},
         "--feed 'raw:missing.raw:320x240': 'missing.raw': cannot be read (No such file or "
         "directory)"},
        // Picture files are regular files, checked by their first bytes and read within a limit;
        // raw frames also come from pipes. These once read devices and FIFOs without end.
        {{"run", "--feed", "image:/dev/zero"},
         "--feed 'image:/dev/zero': '/dev/zero': is a character device, not a regular file"},
        {{"run", "--feed", "image:pipe.png"},
         "--feed 'image:pipe.png': 'pipe.png': is a pipe, not a regular file"},
        {{"run", "--feed", "image:folder"},
         "--feed 'image:folder': 'folder': is a folder, not a regular file"},
        {{"run", "--feed", "image:huge.png"},
         "--feed 'image:huge.png': 'huge.png': is larger than 335544320 bytes, the most this "
         "input may hold"},
        {{"run", "--feed", "image:huge.bmp"},
         "--feed 'image:huge.bmp': 'huge.bmp': BMP pixel data ends past the 335544320 bytes a "
         "picture file may hold"},
        {{"run", "--feed", "raw:/dev/zero:320x240"},
         "--feed 'raw:/dev/zero:320x240': '/dev/zero': is a character device, not a regular file "
         "or a pipe"},
        {{"run", "--feed", "raw:folder:320x240"},
         "--feed 'raw:folder:320x240': 'folder': is a folder, not a regular file or a pipe"},
        // Names reach the terminal printable, whatever they hold.
        {{"run", "--feed", "image:a\nb\x1b[2J.png"},
         "--feed 'image:a?b?[2J.png': 'a?b?[2J.png': cannot be read (No such file or directory)"},
        {{"run", "--x\x1b]0;title\x07"},
         "The following argument was not expected: --x?]0;title? (see vcam run --help)"},
        {{"run", "--registry", "missing.reg"}, "--registry 'missing.reg': no such file"},
        {{"run", "--registry", "bad.reg"}, "--registry 'bad.reg': line 2: *"},
        {{"run", "--drive", "1=."}, "--drive '1=.': drive letter '1' is not a letter"},
        {{"run", "--drive", "D=nowhere"},
         "--drive 'D=nowhere': drive folder 'nowhere' does not exist"},
        {{"formats", "--registry", "missing.reg"}, "--registry 'missing.reg': no such file"},
        {{"formats", "extra"},
         "The following argument was not expected: extra (see vcam formats --help)"},
    };
    return kCases;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, OneLineAndExitStatusTwo) {
    const BadInput& Case = GetParam();
    ScratchFolder Folder("bad_input");
    // Readable, but without the signature of a picture, a y4m stream or a video, so each of the
    // three readers has to reject it in its own words.
    vcam_test::WriteFile(Folder / "notes.txt", "not a picture\n");
    // Three bytes: the BM signature marks it as a BMP, and the missing headers are then what gets
    // reported.
    vcam_test::WriteFile(Folder / "short.bmp", "BM\x10");
    // Size and rate are present, so the chroma is the one thing left to refuse. In the next file
    // the chroma is fine and the F field is left out.
    vcam_test::WriteFile(Folder / "444.y4m", "YUV4MPEG2 W16 H16 F25:1 C444\nFRAME\n");
    vcam_test::WriteFile(Folder / "norate.y4m", "YUV4MPEG2 W16 H16 C420jpeg\nFRAME\n");
    // A playlist naming a file of this machine: it is never opened.
    vcam_test::WriteFile(Folder / "list.m3u8",
                         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/etc/passwd\n"
                         "#EXT-X-ENDLIST\n");
    vcam_test::WriteFile(Folder / "bad.reg",
                         "Windows Registry Editor Version 5.00\n\"x\"=dword:nothex\n");
    // Given as image, raw and video input: the path exists, so the message must name its kind
    // instead of calling it missing.
    std::filesystem::create_directory(Folder / "folder");
    // A FIFO without a writer: a blocking open for reading would wait for ever, so the case passes
    // only if the program learns the kind without waiting. ASSERT, because without the pipe the
    // case would test a missing file.
    ASSERT_EQ(::mkfifo((Folder / "pipe.png").c_str(), 0644), 0);
    // 2 GiB files that take no room: a PNG signature, or a BMP whose pixels start far out.
    std::string Bmp(54, '\0');
    // The 54 bytes are a 14-byte file header and a 40-byte info header, with their fields in
    // little-endian order.
    Bmp[0] = 'B';
    Bmp[1] = 'M';
    // Top byte of the pixel offset in bytes 10 to 13. 0x7f000000 is 2130706432: past the
    // 335544320-byte limit, yet inside the 2147483648-byte file, so the limit has to stop the read
    // and not the end of the file.
    Bmp[13] = 0x7f;  // pixels at 0x7f000000
    Bmp[14] = 40;
    // Low bytes of width and height. The pixels take 16 * 16 * 3 = 768 bytes, which also fit
    // before the file's end.
    Bmp[18] = Bmp[22] = 16;  // 16x16
    // One plane and, below, 24 bits per pixel: with these valid, the pixel offset is the field
    // left to object to.
    Bmp[26] = 1;
    Bmp[28] = 24;
    vcam_test::WriteFile(Folder / "huge.bmp", Bmp);
    // Just the eight signature bytes: enough to be taken for a PNG, so that the size is what gets
    // refused.
    vcam_test::WriteFile(Folder / "huge.png", "\x89PNG\r\n\x1a\n");
    // Growing a file this way writes no data, so a file system with sparse files stores almost
    // nothing. The 64-bit operand is needed because 2 << 30 does not fit in a 32-bit int.
    for (const char* Name : {"huge.bmp", "huge.png"})
        std::filesystem::resize_file(Folder / Name, uint64_t{2} << 30);
    // The scratch folder is passed along so that the relative names in the cases resolve to the
    // files above and any output would land beside them.
    const ProcessResult Run = RunVcam(Case.Args, "", Folder.Path());
    EXPECT_EQ(Run.ExitStatus, 2);
    // Standard output can carry capture data (=-), so error text must not go there.
    EXPECT_EQ(Run.Out, "");
    const std::string Expected = "vcam: error: " + Case.Message + "\n";
    const size_t Star = Expected.find('*');
    if (Star == std::string::npos) {
        EXPECT_EQ(Run.Err, Expected);
    } else {
        EXPECT_EQ(Run.Err.substr(0, Star), Expected.substr(0, Star)) << Run.Err;
        EXPECT_EQ(Run.ErrLines().size(), 1u) << Run.Err;
    }
    // Nothing was written: the checks come before any capture file or folder is made.
    EXPECT_FALSE(std::filesystem::exists(Folder / "a.png"));
    // I420 cases name this file and RGB24 ones a.png. Both are relative paths, so a capture file
    // made too early would show up here.
    EXPECT_FALSE(std::filesystem::exists(Folder / "a.y4m"));
    EXPECT_FALSE(std::filesystem::exists(Folder / "vcam-out"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadInputTest, ::testing::ValuesIn(Cases()));

TEST(HelpTest, EverySubcommandHasHelp) {
    // Asking for help is a success, unlike the errors above: status 0, with the text on standard
    // output.
    for (const char* Command : {"run", "formats", "script"}) {
        const ProcessResult Help = RunVcam({Command, "--help"});
        EXPECT_EQ(Help.ExitStatus, 0) << Command;
        EXPECT_NE(Help.Out.find("Usage:"), std::string::npos) << Command;
    }
}

// The offered list follows the registry file given, preferred format first.
TEST(FormatsTest, ListsTheOfferedFormatsInOrder) {
    ScratchFolder Folder("formats");
    // Written with CRLF line ends, as Windows tools do. The value 2 puts the size at the head of
    // the list, as checked below.
    vcam_test::WriteFile(
        Folder / "hd.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\r\n\"1280x720\"=dword:00000002\r\n");
    const ProcessResult Default = RunVcam({"formats"}, "", Folder.Path());
    ASSERT_EQ(Default.ExitStatus, 0) << Default.Err;
    std::vector<std::string> Lines = Default.OutLines();
    // Nine RGB24 sizes and five I420 sizes, the same as in the messages of the capture cases.
    ASSERT_EQ(Lines.size(), 14u) << Default.Out;
    // The image is 320 * 240 * 3 = 230400 bytes. Intervals count units of 100 ns: 333333 is
    // 10000000 / 30 rounded down, and 10000000 is one second.
    EXPECT_EQ(
        Lines[0],
        " 0  RGB24 320x240  1-30 fps  image 230400 bytes  interval 333333..10000000  (preferred)");
    // I420 takes 1.5 bytes per pixel: 640 * 480 * 1.5 = 460800.
    EXPECT_EQ(Lines[13],
              "13  I420 640x480  1-30 fps  image 460800 bytes  interval 333333..10000000");

    const ProcessResult Hd = RunVcam({"formats", "--registry", "hd.reg"}, "", Folder.Path());
    ASSERT_EQ(Hd.ExitStatus, 0) << Hd.Err;
    Lines = Hd.OutLines();
    // The 14 default entries and the one the file adds.
    ASSERT_EQ(Lines.size(), 15u) << Hd.Out;
    // Index 0 and the preferred mark move to the new size. Its rate stops at 15 fps, hence the
    // shortest interval of 10000000 / 15 = 666666, and its image takes 1280 * 720 * 3 = 2764800
    // bytes.
    EXPECT_EQ(Lines[0],
              " 0  RGB24 1280x720  1-15 fps  image 2764800 bytes  interval 666666..10000000  "
              "(preferred)");
}

}  // namespace
