// vcam's entry: the subcommands run, formats and script, their options, and the exit statuses.
#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "tools/vcam/formats_command.h"
#include "tools/vcam/option_validators.h"
#include "tools/vcam/run_command.h"
#include "tools/vcam/script_console.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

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

    try {
        App.parse(argc, argv);
    } catch (const CLI::CallForHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::CallForAllHelp& Help) {
        return App.exit(Help);
    } catch (const CLI::ValidationError& Error) {
        // "--frames: '0' is not ...": the validator has said what is wanted.
        return Fail(vcam::kExitBadInput, Error.what());
    } catch (const CLI::ParseError& Error) {
        return Fail(vcam::kExitBadInput, std::string(Error.what()) + " (see vcam --help)");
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
