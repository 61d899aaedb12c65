// The script console through the vcam program: each script's result lines, error lines and exit
// status, checked line by line (* in an expected line matches any text).
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/tools/vcam_process.h"

namespace {

using vcam_test::RunVcam;

// Joins a case's script lines into one text, feeds it to the vcam program and compares what comes
// back with the case's expectations. The cases come from a table that gtest expands into one named
// test each, and small helpers compute the expected texts that are awkward to type, such as hex
// dumps and checksums. The lines of a case run in one process, so their order matters: a filter
// must be opened before later lines can name it. Two further tests give the script as a file
// argument and check how unusable files are refused.
struct ScriptCase {
    const char* Name;
    std::vector<std::string> Script;
    std::vector<std::string> Expected;
    int ExitStatus;
};

// Whether Text matches Pattern, where each * stands for any run of characters.
bool Matches(const std::string& Pattern, const std::string& Text) {
    // Star is the position of the latest * in Pattern, npos until one is met; Resume is where in
    // Text the run taken by that * currently ends.
    size_t P = 0, T = 0, Star = std::string::npos, Resume = 0;
    while (T < Text.size()) {
        if (P < Pattern.size() && Pattern[P] == '*') {
            // The * takes an empty run at first. It is tested before the literal comparison, so a
            // * in Pattern is a wildcard even where Text has a * too.
            Star = P++;
            Resume = T;
        } else if (P < Pattern.size() && Pattern[P] == Text[T]) {
            ++P;
            ++T;
        } else if (Star != std::string::npos) {
            // On a mismatch the latest * takes one more character and matching restarts just
            // behind it. For a*c against abbc, Resume goes 1, 2, 3 until the c fits. Earlier stars
            // need no second try, since the latest one can take up any extra text.
            P = Star + 1;
            T = ++Resume;
        } else {
            // With no * to widen, a differing character or text left over after the pattern's end
            // is final.
            return false;
        }
    }
    while (P < Pattern.size() && Pattern[P] == '*') ++P;
    // Text is used up here, so anything but stars left in Pattern means the text was too short:
    // abc does not match ab.
    return P == Pattern.size();
}

// Two lowercase digits a byte, the form of the data= fields, with no separators; NUL bytes count
// like others, so a trailing one adds 00.
std::string Hex(const std::string& Bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string Text;
    // Taken as unsigned char because a negative char would shift to a negative index into kDigits;
    // 0x3e gives 3 and then e.
    for (unsigned char C : Bytes) {
        Text += kDigits[C >> 4];
        Text += kDigits[C & 15];
    }
    return Text;
}

// The crc32= field of a picture whose Size bytes are all zero, computed so that the table holds no
// unexplained checksum.
std::string ZerosCrc(size_t Size) {
    const std::string Zeros(Size, '\0');
    char Text[16];
    // Padded to eight digits, so a checksum with leading zeros keeps the width of the printed
    // field.
    std::snprintf(Text, sizeof(Text), "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef*>(Zeros.data()), static_cast<uInt>(Size)));
    return Text;
}

// Must stay longer than 63 characters, or the truncation that the feeder case checks would not
// happen.
const std::string kLongName =
    "a feeder name that runs well past the sixty-three characters a slot name keeps";

// Comment and blank script lines give no output, so the first case has ten lines and eight
// results. String sizes count two bytes a character with terminators: pictures is (8 + 1) * 2 =
// 18, and a;bc is two strings plus a final terminator, 6 * 2 = 12. A STATUS_ refusal leaves the
// exit status 0, while an error: line makes it 2. In the pushed frame case, 1000000 units hold
// three intervals of 333333, hence pictures=3, of which one is delivered and two are dropped. NULs
// are appended as characters because a literal would end at them.
std::vector<ScriptCase> Cases() {
    // What a name set from kLongName reads back as: 63 characters and a NUL make the info=64 of
    // the plain get, and a 63-byte buffer is refused as too small.
    const std::string Kept = kLongName.substr(0, 63);
    return {
        {"RegistryValuesOfEveryType",
         {"# values under the settings key", "", "reg 640x480=dword:2", "reg PATH=sz:pictures",
          "reg X=expand:%ROOT%\\x", "reg M=multi:a;bc", "reg B=binary:01,02,ff", "reg N=dword:-1",
          "reg -M", "reg -M"},
         {"STATUS_SUCCESS type=REG_DWORD bytes=4", "STATUS_SUCCESS type=REG_SZ bytes=18",
          "STATUS_SUCCESS type=REG_EXPAND_SZ bytes=18", "STATUS_SUCCESS type=REG_MULTI_SZ bytes=12",
          "STATUS_SUCCESS type=REG_BINARY bytes=3", "STATUS_SUCCESS type=REG_DWORD bytes=4",
          "STATUS_SUCCESS", "STATUS_OBJECT_NAME_NOT_FOUND"},
         0},
        {"RegistryDecidesTheOfferedList",
         {"reg 160x120=dword:2", "reg 320x240=dword:0", "reg 640x480=dword:0",
          "reg 1024x768=dword:0", "reg 176x144=dword:0", "reg 352x288=dword:0",
          "reg 720x576=dword:0", "reg 1280x1024=dword:0", "reg 852x480=dword:0", "open f",
          "ranges f"},
         {"STATUS_SUCCESS type=REG_DWORD bytes=4", "STATUS_SUCCESS type=REG_DWORD bytes=4",
          "STATUS_SUCCESS type=REG_DWORD bytes=4", "STATUS_SUCCESS type=REG_DWORD bytes=4",
          "STATUS_SUCCESS type=REG_DWORD bytes=4", "STATUS_SUCCESS type=REG_DWORD bytes=4",
          "STATUS_SUCCESS type=REG_DWORD bytes=4", "STATUS_SUCCESS type=REG_DWORD bytes=4",
          "STATUS_SUCCESS type=REG_DWORD bytes=4", "STATUS_SUCCESS", "STATUS_SUCCESS count=6",
          "  0 RGB24 160x120  1-30 fps  image 57600 bytes  interval 333333..10000000",
          "  1 I420 320x240  1-30 fps  image 115200 bytes  interval 333333..10000000",
          "  2 I420 160x120  *", "  3 I420 176x144  *", "  4 I420 352x288  *",
          "  5 I420 640x480  1-30 fps  image 460800 bytes  interval 333333..10000000"},
         0},
        {"ControlPropertiesAndFeedMethods",
         {"open feeder",
          "get feeder feed 1",
          "set feeder feed 3 u32:5",
          "set feeder feed 3 u32:2",
          "get feeder feed 2",
          "set feeder feed 6 text:\"" + kLongName + "\"",
          "set feeder feed 8 u8:1",
          "set feeder feed 7 u8:2",
          "get feeder feed 6",
          "get feeder feed 6 63",
          "set feeder feed 7 u8:9",
          "get feeder feed 6",
          "get feeder feed 8",
          "get feeder feed 9",
          "get feeder feed 1 0",
          "set feeder feed 4 i32:9",
          "method feeder 20 8",
          "method feeder 20",
          "method feeder 5 921599",
          "method feeder 21",
          "method feeder 22"},
         {"STATUS_SUCCESS",
          "STATUS_SUCCESS info=4 data=00000000 slot=0",
          "STATUS_INVALID_PARAMETER info=0",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=4 data=04000000 mask=4",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=64 data=" + Hex(Kept + '\0') + " name=\"" + Kept + "\"",
          "STATUS_BUFFER_TOO_SMALL info=0",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=1 data=00 name=\"\"",
          "STATUS_SUCCESS info=0",
          "STATUS_NOT_FOUND info=0",
          "STATUS_BUFFER_OVERFLOW info=4",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=8 data=0000008000000000 sizes=none rate=0 quality=0 attention=1",
          "STATUS_SUCCESS info=4 data=00000000 sizes=none rate=0 quality=0 attention=0",
          "STATUS_BUFFER_TOO_SMALL info=0 bytes=921599",
          "STATUS_SUCCESS info=0",
          "STATUS_NOT_FOUND info=0"},
         0},
        {"PushedFrameDeliveredOnceThenDropsCounted",
         {"open cam", "pin cam rgb24 320x240", "state cam RUN", "open feeder",
          "set feeder feed 3 u32:0", "method feeder 20", "buffers cam 2", "method feeder 1",
          "advance 1000000", "frames cam", "get cam dropped 0", "state cam STOP", "frames cam",
          "close cam", "close feeder"},
         {"STATUS_SUCCESS", "STATUS_SUCCESS image=230400 interval=333333 offered=yes",
          "STATUS_SUCCESS state=RUN steps=STOP>ACQUIRE,ACQUIRE>PAUSE,PAUSE>RUN", "STATUS_SUCCESS",
          "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=4 data=0200003e sizes=320x240 rate=30 quality=1 attention=0",
          "STATUS_SUCCESS size=230400 queued=2", "STATUS_SUCCESS info=0 bytes=230400",
          "STATUS_SUCCESS time=1000000", "STATUS_SUCCESS frames=1 queued=1",
          "  pts=333333 dur=333333 pic=1 drop=0 flags=0x111 bytes=230400 crc32=" + ZerosCrc(230400),
          "STATUS_SUCCESS info=48 data=* pictures=3 drops=2 average=230400",
          "STATUS_SUCCESS state=STOP steps=RUN>PAUSE,PAUSE>ACQUIRE,ACQUIRE>STOP",
          "STATUS_SUCCESS frames=1 queued=0", "  cancelled bytes=0", "STATUS_SUCCESS",
          "STATUS_SUCCESS"},
         0},
        {"DeviceRefusalsAreNamed",
         {"open cam", "pin cam rgb24 800x600", "state cam RUN", "buffers cam 1", "close cam pin",
          "pin cam rgb24 640x480 0", "pin cam i420 320x240 40ms", "get cam compression 3",
          "set cam compression 3 u32:0 i32:7501", "get cam compression 3",
          "set cam compression 3 i32:1"},
         {"STATUS_SUCCESS", "STATUS_SUCCESS image=1440000 interval=333333 offered=no",
          "STATUS_INVALID_PARAMETER state=STOP steps=STOP>ACQUIRE:STATUS_INVALID_PARAMETER",
          "STATUS_INVALID_DEVICE_STATE size=1440000 queued=0", "STATUS_SUCCESS",
          "STATUS_NO_MATCH step=intersect offered=yes",
          "STATUS_SUCCESS image=115200 interval=400000 offered=yes",
          "STATUS_SUCCESS info=32 data=* value=2500", "STATUS_SUCCESS info=0",
          "STATUS_SUCCESS info=32 data=* value=10000", "STATUS_BUFFER_TOO_SMALL info=0"},
         0},
        {"BadLinesNameTheirLineAndTheRestRuns",
         {"open cam", "bogus", "pin cam rgb24", "set cam feed 3 u32:-1",
          "set cam feed 6 text:\"unterminated", "get nosuch feed 1", "advance 2 weeks",
          "state cam RUN", "get cam sideways 1", "open cam", "reg novalue",
          "get cam feed 1  # still runs"},
         {"STATUS_SUCCESS", "error: line 2: unknown command 'bogus' (try vcam script --help)",
          "error: line 3: usage: pin F KIND WxH [INTERVAL]",
          "error: line 4: value 'u32:-1' is not a number in 0..4294967295",
          "error: line 5: unterminated quote", "error: line 6: no open filter named 'nosuch'",
          "error: line 7: usage: advance DURATION (e.g. 100ms, 2s, or 100-ns units)",
          "error: line 8: the filter has no pin (create one with pin F KIND WxH)",
          "error: line 9: unknown property set 'sideways' (expected feed, compression or dropped)",
          "error: line 10: a filter named 'cam' is open already",
          "error: line 11: usage: reg NAME=TYPE:DATA or reg -NAME",
          "STATUS_SUCCESS info=4 data=00000000 slot=0"},
         2},
        // Files named in a script are opened as the run's are: a device or a folder is no
        // picture (a device was once read without end), and a NUL does not cut a name short
        // into another file's. A line is at most 1 MiB.
        {"HostileFilesAreErrorLines",
         {"open f", "method f 0 image:/dev/zero", "method f 0 image:/",
          std::string("method f 0 image:/dev/null") + '\0' + "x.png",
          std::string("drive D /tmp") + '\0' + "x", "get f " + std::string(1 << 20, 'x'),
          "get f feed 1"},
         {"STATUS_SUCCESS", "error: line 2: '/dev/zero': is a character device, not a regular file",
          "error: line 3: '/': is a folder, not a regular file",
          "error: line 4: '/dev/null?x.png': a file name cannot hold a NUL byte",
          "error: line 5: folder '/tmp?x': a folder name cannot hold a NUL byte",
          "error: line 6: longer than 1048576 bytes", "STATUS_SUCCESS info=4 data=00000000 slot=0"},
         2},
    };
}

// gtest finds this overload through the namespace of ScriptCase, so it has to stay beside the
// type; failures then show the case's name instead of its raw bytes.
void PrintTo(const ScriptCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class ScriptConsoleTest : public ::testing::TestWithParam<ScriptCase> {};

// Checks the status and the error stream first, without stopping, so that a failing case still
// shows its output lines.
TEST_P(ScriptConsoleTest, PrintsOneResultLinePerCommand) {
    const ScriptCase& Case = GetParam();
    std::string Script;
    // Each line gets its own newline, the last one included; appending strings keeps the NULs that
    // some lines hold.
    for (const std::string& Line : Case.Script) Script += Line + "\n";
    const vcam_test::ProcessResult Result = RunVcam({"script"}, Script);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Result.Err;
    // Errors in script lines belong to standard output, in step with the results, so this stream
    // stays empty even when the status is 2.
    EXPECT_EQ(Result.Err, "");
    const std::vector<std::string> Lines = Result.OutLines();
    // Fatal, because the loop below indexes Expected by the lines received and would run past its
    // end if there were more of them.
    ASSERT_EQ(Lines.size(), Case.Expected.size()) << Result.Out;
    for (size_t I = 0; I < Lines.size(); ++I) {
        // Not fatal, so one run reports all the lines that differ. The number shown counts output
        // lines, which fall behind script lines where a comment or blank line was skipped.
        EXPECT_TRUE(Matches(Case.Expected[I], Lines[I]))
            << "line " << I + 1 << ": " << Lines[I] << "\n  expected: " << Case.Expected[I];
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptConsoleTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ScriptCase>& Info) {
                             // gtest needs names that are unique and made of letters and digits,
                             // so a new case's Name must keep to that.
                             return std::string(Info.param.Name);
                         });

// A script file is read the same way as standard input, and a missing one is a one-line error.
TEST(ScriptConsoleFileTest, ReadsAFileAndRefusesAMissingOne) {
    vcam_test::ScratchFolder Folder("script_file");
    // The CRLF endings are deliberate: the carriage return must not spoil the command or the
    // filter name.
    vcam_test::WriteFile(Folder / "a.vcs", "open f\r\nclose f\r\n");
    const vcam_test::ProcessResult Read = RunVcam({"script", "a.vcs"}, "", Folder.Path());
    EXPECT_EQ(Read.ExitStatus, 0);
    EXPECT_EQ(Read.Out, "STATUS_SUCCESS\nSTATUS_SUCCESS\n");

    const vcam_test::ProcessResult Missing = RunVcam({"script", "nope.vcs"}, "", Folder.Path());
    EXPECT_EQ(Missing.ExitStatus, 2);
    // Unlike an error in a script line, a script that cannot be opened is reported on standard
    // error with the program's own prefix.
    EXPECT_EQ(Missing.Err,
              "vcam: error: script 'nope.vcs': cannot be read (No such file or directory)\n");
}

// A script is a file or a pipe, and a read that fails is an error, not the end of the script:
// a folder, a device and a file whose read fails all once ran as an empty script with status 0.
TEST(ScriptConsoleFileTest, RefusesWhatIsNoScriptAndReportsReadErrors) {
    struct Case {
        std::string File;
        // 2 where the file is refused for what it is, 1 where it is accepted and reading it then
        // fails.
        int ExitStatus;
        std::string Err;
    };
    const Case Cases[] = {
        {".", 2, "vcam: error: script '.': is a folder, not a regular file or a pipe\n"},
        {"/dev/zero", 2,
         "vcam: error: script '/dev/zero': is a character device, not a regular file or a "
         "pipe\n"},
        // A regular file whose first read fails (its page 0 is never mapped).
        {"/proc/self/mem", 1,
         "vcam: error: script '/proc/self/mem': read failed (Input/output error)\n"},
    };
    for (const Case& C : Cases) {
        const vcam_test::ProcessResult Run = RunVcam({"script", C.File});
        EXPECT_EQ(Run.ExitStatus, C.ExitStatus) << C.File;
        EXPECT_EQ(Run.Err, C.Err);
        // Empty output shows that no command ran before the error.
        EXPECT_EQ(Run.Out, "") << C.File;
    }
}

}  // namespace
