// The command line's own surface: version, help, unknown subcommands, the settings file's
// warnings and the formats list as JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/tools/vcam_process.h"

namespace {

using vcam_test::ProcessResult;
using vcam_test::RunVcam;
using vcam_test::ScratchFolder;

// Drives the vcam program from outside and checks its command-line surface: the wording of
// version, help, errors and warnings, the JSON list, the live status on a terminal and the names
// that scripts accept. RunOnTerminal starts the program by itself, because its test needs standard
// error on a pseudo-terminal; the other tests call RunVcam and compare the captured output. This
// string is shared by the help check and the subcommand errors, so a new subcommand has to be
// added here in the order the program prints.
const std::string kSubcommands = "run, formats, script, serve, feed, capture, list, help";

TEST(CliTest, VersionNamesTheProjectVersion) {
    const ProcessResult Version = RunVcam({"--version"});
    EXPECT_EQ(Version.ExitStatus, 0);
    ASSERT_EQ(Version.OutLines().size(), 1u) << Version.Out;
    // rfind from position 0 can match only at the start, so this is a prefix test and more text
    // may follow the number. Raising the project version means changing this string.
    EXPECT_EQ(Version.Out.rfind("vcam 0.17.0", 0), 0u) << Version.Out;
}

// vcam help X is vcam X --help, word for word.
TEST(CliTest, HelpSubcommandPrintsTheSubcommandsHelp) {
    // A std::string, not a const char*, so that the + below joins text. "help" itself is left out
    // of the loop; its plain output is checked afterwards.
    for (const std::string Command :
         {"run", "formats", "script", "serve", "feed", "capture", "list"}) {
        const ProcessResult Help = RunVcam({"help", Command});
        EXPECT_EQ(Help.ExitStatus, 0) << Command;
        EXPECT_NE(Help.Out.find("Usage: vcam " + Command), std::string::npos) << Help.Out;
        EXPECT_EQ(Help.Out, RunVcam({Command, "--help"}).Out) << Command;
    }
    const ProcessResult Top = RunVcam({"help"});
    EXPECT_EQ(Top.ExitStatus, 0);
    EXPECT_EQ(Top.Out, RunVcam({"--help"}).Out);
    EXPECT_NE(Top.Out.find("Subcommands: " + kSubcommands), std::string::npos) << Top.Out;
}

struct BadCommand {
    std::vector<std::string> Args;
    std::string Message;  // after "vcam: error: "
};

class BadCommandTest : public ::testing::TestWithParam<BadCommand> {};

TEST_P(BadCommandTest, NamesTheKnownSubcommands) {
    const ProcessResult Run = RunVcam(GetParam().Args);
    EXPECT_EQ(Run.ExitStatus, 2);
    // Nothing may go to standard output, and standard error must be this one line exactly, so an
    // added usage text would fail the test.
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "vcam: error: " + GetParam().Message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BadCommandTest,
    ::testing::Values(
        BadCommand{{}, "a subcommand is required: " + kSubcommands + " (see vcam --help)"},
        BadCommand{
            {"rnu", "--frames", "3"},
            "unknown subcommand 'rnu'; the subcommands are " + kSubcommands + " (see vcam --help)"},
        BadCommand{{"help", "bogus"},
                   "vcam help: unknown subcommand 'bogus'; the subcommands are " + kSubcommands},
        BadCommand{{"help", "run", "formats"},
                   "vcam help: one subcommand at most (see vcam --help)"},
        // CLI11's own faults, in vcam's words: the option, the value, the subcommand's help.
        BadCommand{{"run", "--frames"}, "--frames needs a value (N) (see vcam run --help)"},
        BadCommand{{"serve", "--registry"},
                   "--registry needs a value (FILE) (see vcam serve --help)"},
        BadCommand{{"capture"}, "vcam capture needs its SPEC argument (see vcam capture --help)"},
        BadCommand{{"run", "--quiet=maybe"},
                   "--quiet 'maybe': the flag takes no value (see vcam run --help)"},
        BadCommand{{"--virtual-time", "run"},
                   "'--virtual-time' is not an option of vcam itself; options go after the "
                   "subcommand, vcam SUBCOMMAND [OPTIONS], the subcommands being " +
                       kSubcommands + " (see vcam --help)"},
        BadCommand{{"list", "--bogus"},
                   "The following argument was not expected: --bogus (see vcam list --help)"}));

// A size the settings can turn on: the error says which value, where, and how to give it.
TEST(CliTest, DoesNotOfferSaysHowToEnableTheSize) {
    // Begins with the semicolon that joins it to the refusal before it. The check adds the
    // command, which names the subcommand that was run, and a newline, so the hint must also end
    // its line.
    const std::string Hint =
        "; to offer it, set \"1280x720\"=dword:00000001 under "
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel] in a .reg file and give that file: ";
    const ProcessResult Run = RunVcam({"run", "--capture", "rgb24:1280x720=a.png"});
    EXPECT_EQ(Run.ExitStatus, 2);
    EXPECT_NE(Run.Err.find(Hint + "vcam run --registry settings.reg\n"), std::string::npos)
        << Run.Err;
    // No setting offers an I420 size or a size outside the table.
    for (const char* Spec : {"i420:1280x720=a.y4m", "rgb24:1281x720=a.png"}) {
        const ProcessResult Other = RunVcam({"run", "--capture", Spec});
        EXPECT_EQ(Other.ExitStatus, 2);
        EXPECT_EQ(Other.Err.find("to offer it"), std::string::npos) << Other.Err;
    }
}

// What a settings file sets that the driver never reads is warned about, on standard error,
// and the run goes on with what it does read.
TEST(CliTest, RegistryWarnsAboutKeysAndValuesTheDriverDoesNotRead) {
    ScratchFolder Folder("settings_warnings");
    // Two values here must pass without a warning: 1280x720, and "path", which shows that PATH is
    // matched in any letter case. The unknown value and the two keys that are not the settings key
    // must give one warning each.
    vcam_test::WriteFile(Folder / "settings.reg",
                         "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\n"
                         "\"1280x720\"=dword:00000002\n"
                         "\"1280x721\"=dword:00000001\n"
                         "\"path\"=\"D:\"\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel\\Sizes]\n"
                         "\"640x480\"=dword:00000001\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirl]\n"
                         "\"640x480\"=dword:00000001\n");
    // Right names with wrong types: a string where a dword is needed, and the reverse. The key
    // deletion ahead of them must not add a warning.
    vcam_test::WriteFile(Folder / "types.reg",
                         "Windows Registry Editor Version 5.00\n\n"
                         "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen]\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\n"
                         "\"640x480\"=\"1\"\n"
                         "\"PATH\"=dword:00000001\n");
    const std::string Prefix = "vcam: warning: --registry 'settings.reg': ";
    const std::string Key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel";
    // Compared as a whole vector, so the number of warnings and their order, which is that of the
    // file, matter too.
    const std::vector<std::string> Expected = {
        Prefix +
            "\"1280x721\" is not a setting (the settings are 160x120, 320x240, 384x288, 400x300, "
            "480x360, 640x480, 720x540, 1024x768, 1280x960, 1392x1040, 176x144, 352x288, "
            "704x576, 360x288, 720x576, 1280x1024, 640x360, 852x480, 1280x720, 1920x1080, PATH); "
            "the driver does not read it",
        Prefix + "key " + Key + "\\Sizes is not the settings key " + Key +
            "; the driver does not read it",
        Prefix + "key HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirl is not the settings key " +
            Key + "; the driver does not read it",
    };
    for (const char* Command : {"formats", "run"}) {
        std::vector<std::string> Args = {Command, "--registry", "settings.reg"};
        if (std::string(Command) == "run") {
            // Captures a frame at a size that only the settings file turns on, so status 0 also
            // shows that the valid value took effect despite the warnings.
            Args.insert(Args.end(), {"--virtual-time", "--frames", "1", "--quiet", "--capture",
                                     "rgb24:1280x720=a.png"});
        }
        const ProcessResult Run = RunVcam(Args, "", Folder.Path());
        EXPECT_EQ(Run.ExitStatus, 0) << Command << Run.Err;
        std::vector<std::string> Warnings;
        // Keeps the warning lines alone, so that other messages on standard error do not disturb
        // the comparison.
        for (const std::string& Line : Run.ErrLines())
            if (Line.rfind("vcam: warning:", 0) == 0) Warnings.push_back(Line);
        EXPECT_EQ(Warnings, Expected) << Command;
    }
    const ProcessResult Formats =
        RunVcam({"formats", "--registry", "settings.reg"}, "", Folder.Path());
    // The 19 characters cover index, kind and size with the space after it. at() throws if there
    // is no output, which gtest reports as a failure.
    EXPECT_EQ(Formats.OutLines().at(0).substr(0, 19), " 0  RGB24 1280x720 ");

    const ProcessResult Types = RunVcam({"formats", "--registry", "types.reg"}, "", Folder.Path());
    EXPECT_EQ(Types.ExitStatus, 0);
    // Compared without a filter: these two lines must be all of standard error.
    EXPECT_EQ(Types.ErrLines(),
              (std::vector<std::string>{
                  "vcam: warning: --registry 'types.reg': \"640x480\" is not a dword; with it the "
                  "driver offers the default sizes, whatever the other size values say",
                  "vcam: warning: --registry 'types.reg': \"PATH\" is not a string; the driver "
                  "then shows no custom picture"}));
}

TEST(CliTest, FormatsJsonCarriesRatesAndThePreferredFlag) {
    ScratchFolder Folder("formats_json");
    vcam_test::WriteFile(Folder / "hd.reg",
                         "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\n"
                         "\"1280x720\"=dword:00000002\n");
    const ProcessResult Run =
        RunVcam({"formats", "--json", "--registry", "hd.reg"}, "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    const nlohmann::json List = nlohmann::json::parse(Run.Out);
    ASSERT_EQ(List.size(), 15u);
    EXPECT_EQ(List[0]["width"], 1280);
    // The nested list becomes a JSON object and not an array of arrays, because each inner pair
    // starts with a string.
    EXPECT_EQ(List[0]["rates"], nlohmann::json({{"min_fps", 1}, {"max_fps", 15}}));
    EXPECT_EQ(List[0]["preferred"], true);
    EXPECT_EQ(List[1]["rates"], nlohmann::json({{"min_fps", 1}, {"max_fps", 30}}));
    for (size_t I = 1; I < List.size(); ++I) EXPECT_EQ(List[I]["preferred"], false) << I;
}

// vcam with standard error on a pseudo-terminal and standard output into a pipe (PipeOut) or
// /dev/null, as `vcam run --capture ...=- | ffmpeg ...` typed at a terminal. Returns what
// reached the terminal once vcam ended; the pipe is drained.
std::string RunOnTerminal(const std::vector<std::string>& Args, bool PipeOut) {
    int Master = -1, Slave = -1;
    // The error text is returned as if it were terminal output. It lacks the summary the caller
    // looks for, so the test fails and prints it.
    if (::openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    int Out[2];
    if (::pipe(Out) != 0) return "pipe failed";
    std::vector<std::string> Argv = {VCAM_BINARY};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    // execv wants char pointers ended by a null one. They point into Argv's strings, so Argv must
    // not change from here on. Building them before the fork spares the child any allocation.
    std::vector<char*> Pointers;
    for (std::string& A : Argv) Pointers.push_back(A.data());
    Pointers.push_back(nullptr);
    const pid_t Child = ::fork();
    // The child makes only system calls up to execv. If that fails, _exit leaves without running
    // the test program's exit handlers.
    if (Child == 0) {
        const int Null = ::open("/dev/null", O_RDWR);
        ::dup2(Null, STDIN_FILENO);
        ::dup2(PipeOut ? Out[1] : Null, STDOUT_FILENO);
        ::dup2(Slave, STDERR_FILENO);
        ::execv(VCAM_BINARY, Pointers.data());
        ::_exit(127);
    }
    ::close(Slave);
    ::close(Out[1]);
    std::string Terminal;
    // The parent's copies of Slave and Out[1] are closed above, so both ends report closing once
    // the child is gone. That holds with PipeOut false too: the child inherits the pipe's write
    // end although its output goes elsewhere.
    bool TerminalOpen = true, PipeOpen = true;
    char Buffer[65536];
    while (TerminalOpen || PipeOpen) {
        // poll skips entries with a negative descriptor, so an end that has closed no longer wakes
        // the loop.
        pollfd Fds[2] = {{TerminalOpen ? Master : -1, POLLIN, 0},
                         {PipeOpen ? Out[0] : -1, POLLIN, 0}};
        // Ten seconds without an event, or a failed poll, end the reading with what has arrived.
        if (::poll(Fds, 2, 10000) <= 0) break;
        // Tests for any event, not just POLLIN: a closed terminal can show up as a hang-up alone,
        // and the read then settles it.
        if (Fds[0].revents) {
            const ssize_t N = ::read(Master, Buffer, sizeof(Buffer));
            if (N > 0)
                Terminal.append(Buffer, static_cast<size_t>(N));
            else
                TerminalOpen = false;  // EIO once vcam closed the terminal's last end
        }
        // The frames are read and dropped; left in a full pipe, they would block the child's
        // writes.
        if (Fds[1].revents && ::read(Out[0], Buffer, sizeof(Buffer)) <= 0) PipeOpen = false;
    }
    // Reaps the child. Its exit status is not looked at; the caller judges by the text.
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    ::close(Master);
    ::close(Out[0]);
    return Terminal;
}

TEST(CliTest, LiveStatusStaysOffATerminalWhoseCommandReadsThePipe) {
    struct Case {
        std::vector<std::string> Extra;
        bool PipeOut;
        bool Live;
    };
    // Covers the default with and without a pipe, and each option where it goes against that
    // default.
    const std::vector<Case> Cases = {
        {{}, true, false},            // vcam run ... =- | ffmpeg: ffmpeg's progress alone
        {{"--status"}, true, true},   // asked for
        {{}, false, true},            // standard output is no pipe
        {{"--quiet"}, false, false},  // never with --quiet
    };
    for (const Case& C : Cases) {
        std::vector<std::string> Args = {"run", "--virtual-time", "--frames",
                                         "3",   "--capture",      "i420:160x120=-"};
        Args.insert(Args.end(), C.Extra.begin(), C.Extra.end());
        const std::string Terminal = RunOnTerminal(Args, C.PipeOut);
        // The table is redrawn with erase-line sequences; the summary comes either way.
        EXPECT_EQ(Terminal.find("\x1b[2K") != std::string::npos, C.Live) << Terminal;
        EXPECT_NE(Terminal.find("vcam run ended"), std::string::npos) << Terminal;
    }
}

}  // namespace

// Names and numbers are the same request: each named line answers as its numbered twin, run
// against a fresh driver each.
TEST(CliTest, ScriptTakesNamesForPropertiesAndMethods) {
    struct Twin {
        std::string Named, Numbered;
    };
    // The named form leaves out the type that the numbered form spells out, such as u32, i32 or
    // u8, so the name has to supply it too. slot and claim-slot both stand for id 3.
    const std::vector<Twin> Twins = {
        {"set f feed slot 2", "set f feed 3 u32:2"},
        {"set f feed claim-slot 1", "set f feed 3 u32:1"},
        {"get f feed free-slot", "get f feed 1"},
        {"get f feed channel", "get f feed 0"},
        {"set f feed channel 3", "set f feed 0 i32:3"},
        {"set f feed publish-name 1", "set f feed 8 u8:1"},
        {"get f compression getinfo", "get f compression 0"},
        {"get f dropped current", "get f dropped 0"},
        {"method f status", "method f 20"},
        {"method f show-idle", "method f 21"},
        {"method f push-320x240 pattern", "method f 1 pattern"},
        {"method f push-1920x1080", "method f 19"},
    };
    // Slot 0 is set by number in both scripts, so the twins start from the same state.
    const std::string Setup = "open f\nset f feed 3 u32:0\n";
    std::string Named = Setup, Numbered = Setup;
    for (const Twin& T : Twins) {
        Named += T.Named + "\n";
        Numbered += T.Numbered + "\n";
    }
    const ProcessResult ByName = RunVcam({"script"}, Named);
    const ProcessResult ByNumber = RunVcam({"script"}, Numbered);
    EXPECT_EQ(ByName.ExitStatus, 0) << ByName.Out;
    // One answer per request: 12 twins and the two setup lines make 14.
    ASSERT_EQ(ByName.OutLines().size(), Twins.size() + 2) << ByName.Out;
    EXPECT_EQ(ByName.Out, ByNumber.Out);

    // Two bad lines in one script: the second error shows that the run goes on after the first.
    const ProcessResult Bad =
        RunVcam({"script"}, "open f\nset f feed slott 0\nmethod f push-1x1\n");
    EXPECT_EQ(Bad.ExitStatus, 2);
    EXPECT_EQ(Bad.OutLines().at(1),
              "error: line 2: id 'slott' is neither a number in 0..4294967295 nor a name "
              "(channel, free-slot, active-slots, slot, claim-slot, heartbeat, release-slot, "
              "name, name-select, publish-name)");
    EXPECT_EQ(Bad.OutLines().at(2),
              "error: line 3: method 'push-1x1' is neither a number in 0..4294967295 nor a name "
              "(push-WxH, status, show-idle)");

    const ProcessResult Help = RunVcam({"script", "--help"});
    for (const char* Name : {"free-slot", "publish-name", "window-size", "current",
                             "push-1920x1080", "status, show-idle"})
        EXPECT_NE(Help.Out.find(Name), std::string::npos) << Name;
}
