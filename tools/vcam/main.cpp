// vcam's entry: the subcommands run, formats and script, their options, and the exit statuses.
#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <regex>

#include "tools/vcam/formats_command.h"
#include "tools/vcam/option_validators.h"
#include "tools/vcam/run_command.h"
#include "tools/vcam/script_console.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"
#include "vcam_version.h"

namespace {

int Fail(int Status, const std::string& Message) {
    vcam::ReportError(Message);
    return Status;
}

// Descriptors 0, 1 and 2 stay taken: one left closed (vcam 2>&-) would be the next file
// opened, a capture, and status lines would be written into the video. A closed one is held by
// /dev/null instead. Returns false when that cannot be done.
bool HoldStandardDescriptors() {
    for (int Fd = STDIN_FILENO; Fd <= STDERR_FILENO; ++Fd) {
        if (::fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is Fd itself, those below it being open.
        if (::open("/dev/null", Fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != Fd) return false;
    }
    return true;
}

// "vcam 0.17.0 (git 0123456789ab)": the revision when the build was configured in a checkout.
std::string VersionText() {
    std::string Text = std::string("vcam ") + VCAM_VERSION;
    if (sizeof(VCAM_GIT_REVISION) > 1) Text += std::string(" (git ") + VCAM_GIT_REVISION + ")";
    return Text;
}

// "run, formats, script, ...", in the order the help lists them.
std::string SubcommandNames(CLI::App& App) {
    std::string Names;
    for (const CLI::App* Sub : App.get_subcommands({})) {
        if (!Names.empty()) Names += ", ";
        Names += Sub->get_name();
    }
    return Names;
}

CLI::App* FindSubcommand(CLI::App& App, const std::string& Name) {
    for (CLI::App* Sub : App.get_subcommands({}))
        if (Sub->get_name() == Name) return Sub;
    return nullptr;
}

// CLI11's message in the words of vcam's other errors, naming the option and the value at fault,
// with the help to read: that of the subcommand given, if any.
std::string ParseErrorText(CLI::App& App, const std::string& What) {
    const std::vector<CLI::App*> Chosen = App.get_subcommands();
    const std::string Command = Chosen.empty() ? "vcam" : "vcam " + Chosen[0]->get_name();
    std::smatch Match;
    std::string Text = What;
    // "--frames: 1 required N:N missing"
    if (std::regex_match(What, Match, std::regex(R"((\S+): \d+ required ([^: ]+)\S* missing)"))) {
        Text = Match[1].str() + " needs a value (" + Match[2].str() + ")";
    } else if (std::regex_match(What, Match, std::regex(R"((\w+) is required)"))) {
        // "spec is required": a positional argument left out
        std::string Name = Match[1].str();
        for (char& C : Name) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
        Text = Command + " needs its " + Name + " argument";
    } else if (std::regex_match(What, Match, std::regex(R"(Could not convert: (\S+) = (.*))"))) {
        Text = Match[1].str() + " " + vcam::Quote(Match[2].str()) + ": the flag takes no value";
    }
    return Text + " (see " + Command + " --help)";
}

}  // namespace

int main(int argc, char** argv) {
    if (!HoldStandardDescriptors()) return vcam::kExitRunFailed;
    // A reader of standard output that goes away (ffplay closed) ends the capture, not vcam.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) fails the write that passes it (EFBIG) instead of ending
    // vcam, so that the other outputs still finish, as they do on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App App{
        "vcam: runs the virtual video-capture driver on this machine's user-mode host and works "
        "the device "
        "as feeders and capture programs do."};
    App.name("vcam");
    App.require_subcommand(1);
    App.set_help_all_flag("--help-all", "Print the help of every subcommand");

    vcam::RunOptions Run;
    std::vector<std::string> FeedTexts, CaptureTexts, DriveTexts;
    CLI::App* RunApp = App.add_subcommand("run",
                                          "Stream: feeders push pictures, consumers capture them "
                                          "to files. With no --feed and no --capture, a "
                                          "demo: a pattern feeder, RGB24 640x480@30 and I420 "
                                          "320x240@15 consumers, 5 s, files in ./vcam-out/.");
    RunApp
        ->add_option(
            "--feed", FeedTexts,
            "SOURCE[,name=TEXT][,slot=N][,fit=letterbox|crop|stretch]; SOURCE is pattern "
            "(default), none (the idle picture only), image:FILE (BMP, PNG or JPEG), "
            "video:FILE[,loop] (a video file, at its own rate), y4m:FILE (yuv4mpegpipe 4:2:0, at "
            "its own rate; - is standard input) or raw:FILE:WxH[,fps=RATE] (bgr24 frames, "
            "top-down; FILE - is standard input). Repeatable.")
        ->type_name("SPEC");
    RunApp
        ->add_option(
            "--capture", CaptureTexts,
            "KIND:WxH[@FPS][,ch=N]=PATH; KIND rgb24 or i420; PATH .y4m (I420), .raw, .bmp (RGB24) "
            "or "
            ".png, the last frame or, with %d in the name, every frame; - is y4m (I420) or raw "
            "(RGB24) on standard output. Repeatable.")
        ->type_name("SPEC");
    int64_t Duration = 0;  // 100-ns units
    CLI::Option* DurationOption =
        RunApp
            ->add_option("--duration", Duration,
                         "Seconds to stream, at most a day (default 5 without --frames)")
            ->transform(vcam::DurationOption())
            ->type_name("SECONDS");
    uint64_t Frames = 0;
    CLI::Option* FramesOption =
        RunApp
            ->add_option("--frames", Frames,
                         "Stop when every consumer has received this many frames")
            ->transform(vcam::WholeNumberOption(1, 1000000000, "frames"))
            ->type_name("N");
    RunApp->add_flag("--virtual-time", Run.VirtualTime,
                     "Run on the virtual clock: as fast as the machine can, with exact timestamps");
    RunApp->add_flag("--wait-feed", Run.WaitFeed,
                     "Each capture starts writing at the first frame a feeder pushed to its "
                     "channel, not at the idle picture before it");
    RunApp->add_flag("--json", Run.Json, "Print the summary as JSON");
    RunApp->add_flag("--quiet", Run.Quiet, "No live status, only the summary");
    RunApp->add_flag("--status", Run.Status,
                     "The live status even when standard output feeds a pipe and standard error "
                     "is a terminal (where it is left out, so as not to garble the reader's own "
                     "progress line, ffmpeg's say)");
    RunApp->add_flag("-y,--overwrite", Run.Overwrite,
                     "Replace existing output files (and remove the earlier frames of a %d "
                     "name); without it an existing output is an error. The demo replaces its "
                     "own files");
    RunApp->add_flag("--fill", Run.Fill,
                     "Write the last frame again for each tick of the rate that delivered "
                     "nothing, so that a recording keeps the run's duration");
    RunApp->add_flag("--fill-buffers", Run.FillBuffers,
                     "Fill every queued buffer with a pattern first, so that bytes the driver "
                     "did not write show (costs a fill per frame)");
    RunApp
        ->add_option("--registry", Run.RegistryFile,
                     "A .reg file applied before the driver loads (settings key values)")
        ->type_name("FILE");
    RunApp
        ->add_option("--drive", DriveTexts,
                     "LETTER=DIR: \\DosDevices\\LETTER: is the folder DIR (for the custom "
                     "picture). Repeatable.")
        ->type_name("LETTER=DIR");

    std::string FormatsRegistry;
    bool FormatsJson = false;
    CLI::App* FormatsApp = App.add_subcommand(
        "formats", "List the offered formats in order, as a new filter publishes them");
    FormatsApp
        ->add_option("--registry", FormatsRegistry, "A .reg file applied before the driver loads")
        ->type_name("FILE");
    FormatsApp->add_flag("--json", FormatsJson, "Print the list as JSON");

    std::string ScriptFile = "-";
    CLI::App* ScriptApp = App.add_subcommand(
        "script", "Drive a freshly loaded driver on the virtual clock, one command per line");
    ScriptApp->add_option("file", ScriptFile, "Script file; - or none reads standard input")
        ->type_name("FILE");
    ScriptApp->footer(vcam::ScriptCommandHelp());
    vcam::ServiceCommands Service(App);
    std::string HelpTopic;  // taken before the parse, which turns vcam help X into vcam X --help
    App.add_subcommand("help", "Print the help of vcam or of one subcommand (vcam help run)")
        ->add_option("subcommand", HelpTopic, "The subcommand whose help to print")
        ->type_name("SUBCOMMAND");
    App.set_version_flag("--version", VersionText(), "Print the version and exit");
    App.footer("Subcommands: " + SubcommandNames(App) +
               ". vcam help SUBCOMMAND (or vcam SUBCOMMAND --help) prints the subcommand's "
               "options.");

    // A word that names no subcommand would otherwise be reported as an unexpected argument.
    if (argc < 2) {
        return Fail(vcam::kExitBadInput,
                    "a subcommand is required: " + SubcommandNames(App) + " (see vcam --help)");
    }
    if (argv[1][0] != '-' && !FindSubcommand(App, argv[1])) {
        return Fail(vcam::kExitBadInput, "unknown subcommand " + vcam::Quote(argv[1]) +
                                             "; the subcommands are " + SubcommandNames(App) +
                                             " (see vcam --help)");
    }

    // Options go after the subcommand: vcam --virtual-time run is a slip for vcam run
    // --virtual-time.
    const std::string First = argv[1];
    if (First[0] == '-' && First != "-h" && First != "--help" && First != "--help-all" &&
        First != "--version") {
        return Fail(vcam::kExitBadInput,
                    vcam::Quote(First) +
                        " is not an option of vcam itself; options go after the subcommand, "
                        "vcam SUBCOMMAND [OPTIONS], the subcommands being " +
                        SubcommandNames(App) + " (see vcam --help)");
    }

    // vcam help [SUBCOMMAND] is vcam [SUBCOMMAND] --help.
    std::vector<std::string> Args(argv + 1, argv + argc);
    if (Args[0] == "help") {
        if (Args.size() > 2) {
            return Fail(vcam::kExitBadInput, "vcam help: one subcommand at most (see vcam --help)");
        }
        if (Args.size() == 2 && !FindSubcommand(App, Args[1])) {
            return Fail(vcam::kExitBadInput, "vcam help: unknown subcommand " +
                                                 vcam::Quote(Args[1]) + "; the subcommands are " +
                                                 SubcommandNames(App));
        }
        Args.erase(Args.begin());
        Args.push_back("--help");
    }

    try {
        // CLI11 takes the arguments last first.
        std::reverse(Args.begin(), Args.end());
        App.parse(Args);
    } catch (const CLI::CallForVersion& Version) {
        return App.exit(Version);
    } catch (const CLI::CallForHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::CallForAllHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::ValidationError& Error) {
        // "--frames: '0' is not ...": the validator has said what is wanted.
        return Fail(vcam::kExitBadInput, Error.what());
    } catch (const CLI::ParseError& Error) {
        return Fail(vcam::kExitBadInput, ParseErrorText(App, Error.what()));
    }

    try {
        if (*RunApp) {
            if (DurationOption->count()) Run.Duration = Duration;
            if (FramesOption->count()) Run.Frames = Frames;
            for (const std::string& Text : FeedTexts)
                Run.Feeds.push_back(vcam::ParseFeedSpec(Text));
            for (const std::string& Text : CaptureTexts)
                Run.Captures.push_back(vcam::ParseCaptureSpec(Text));
            for (const std::string& Text : DriveTexts) {
                const size_t Equals = Text.find('=');
                if (Equals != 1 && !(Equals == 2 && Text[1] == ':')) {
                    throw vcam::InputError("--drive " + vcam::Quote(Text) +
                                           ": expected LETTER=DIR");
                }
                Run.Drives.emplace_back(Text[0], Text.substr(Equals + 1));
            }
            return vcam::RunRunCommand(std::move(Run));
        }
        if (*FormatsApp) return vcam::RunFormatsCommand(FormatsRegistry, FormatsJson);
        if (const std::optional<int> Status = Service.RunChosen()) return *Status;
        return vcam::RunScriptCommand(ScriptFile);
    } catch (const vcam::InputError& Error) {
        return Fail(vcam::kExitBadInput, Error.what());
    } catch (const vcam::Interrupted& Error) {
        return Fail(vcam::kExitSignalBase + Error.Signal(), Error.what());
    } catch (const vcam::RunError& Error) {
        return Fail(vcam::kExitRunFailed, Error.what());
    } catch (const std::exception& Error) {
        return Fail(vcam::kExitRunFailed, Error.what());
    }
}
