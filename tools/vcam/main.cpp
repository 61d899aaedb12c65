// vcam's entry: the subcommands run, formats and script, their options, and the exit statuses.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "tools/vcam/formats_command.h"
#include "tools/vcam/run_command.h"
#include "tools/vcam/script_console.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace {

int Fail(int Status, const std::string& Message) {
    std::fprintf(stderr, "vcam: error: %s\n", Message.c_str());
    return Status;
}

// "5", "2.5" (seconds), or with a unit: "500ms", "3s".
int64_t ParseRunDuration(const std::string& Text) {
    const bool HasUnit = !Text.empty() && (Text.back() == 's');
    const auto Duration = vcam::ParseDuration(HasUnit ? Text : Text + "s");
    if (!Duration || *Duration <= 0) {
        throw vcam::InputError("--duration " + vcam::Quote(Text) +
                               ": expected seconds above 0 (e.g. 5, 2.5 or 500ms)");
    }
    return *Duration;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of standard output that goes away (ffplay closed) ends the capture, not vcam.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App App{
        "vcam: runs the virtual video-capture driver on this machine's user-mode host and works "
        "the device "
        "as feeders and capture programs do."};
    App.require_subcommand(1);
    App.set_help_all_flag("--help-all", "Print the help of every subcommand");

    vcam::RunOptions Run;
    std::string DurationText;
    std::vector<std::string> FeedTexts, CaptureTexts, DriveTexts;
    CLI::App* RunApp = App.add_subcommand("run",
                                          "Stream: feeders push pictures, consumers capture them "
                                          "to files. With no --feed and no --capture, a "
                                          "demo: a pattern feeder, RGB24 640x480@30 and I420 "
                                          "320x240@15 consumers, 5 s, files in ./vcam-out/.");
    RunApp
        ->add_option(
            "--feed", FeedTexts,
            "SOURCE[,name=TEXT][,slot=N]; SOURCE is pattern (default), image:FILE (BMP or PNG) or "
            "raw:FILE:WxH (bgr24 frames, top-down; FILE - is standard input). Repeatable.")
        ->type_name("SPEC");
    RunApp
        ->add_option(
            "--capture", CaptureTexts,
            "KIND:WxH[@FPS][,ch=N]=PATH; KIND rgb24 or i420; PATH .y4m (I420), .raw, .bmp (RGB24) "
            "or "
            ".png, the last frame or, with %d in the name, every frame; - is y4m (I420) or raw "
            "(RGB24) on standard output. Repeatable.")
        ->type_name("SPEC");
    RunApp->add_option("--duration", DurationText, "Seconds to stream (default 5 without --frames)")
        ->type_name("SECONDS");
    std::string FramesText;
    RunApp
        ->add_option("--frames", FramesText,
                     "Stop when every consumer has received this many frames")
        ->type_name("N");
    RunApp->add_flag("--virtual-time", Run.VirtualTime,
                     "Run on the virtual clock: as fast as the machine can, with exact timestamps");
    RunApp->add_flag("--json", Run.Json, "Print the summary as JSON");
    RunApp->add_flag("--quiet", Run.Quiet, "No live status, only the summary");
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
    } catch (const CLI::ParseError& Error) {
        return Fail(vcam::kExitBadInput, std::string(Error.what()) + " (see vcam --help)");
    }

    try {
        if (*RunApp) {
            if (!DurationText.empty()) Run.Duration = ParseRunDuration(DurationText);
            if (!FramesText.empty()) {
                const auto Frames = vcam::ParseInteger(FramesText, 1, 1000000000);
                if (!Frames) {
                    throw vcam::InputError("--frames " + vcam::Quote(FramesText) +
                                           ": expected a whole number of frames above 0");
                }
                Run.Frames = static_cast<uint64_t>(*Frames);
            }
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
    } catch (const vcam::RunError& Error) {
        return Fail(vcam::kExitRunFailed, Error.what());
    } catch (const std::exception& Error) {
        return Fail(vcam::kExitRunFailed, Error.what());
    }
}
