// Options of serve, feed, capture and list, and what they share: signals and the connection.
#include "tools/vcam/service_commands.h"

#include "host/client/remote_transport.h"
#include "host/server/socket_place.h"
#include "tools/vcam/dashboard_http.h"
#include "tools/vcam/option_validators.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// Turns the command line for serve, feed, capture and list into option structs and runs the
// command chosen. The constructor binds each option to a member, the parse of App then fills those
// members, and RunChosen converts what is still raw text and calls the command's Run function, so
// it must come after the parse. Feed and capture share Spec_, Duration_ and Client_, which works
// because RunChosen runs one command and returns. The client side connects through ConnectService
// and can ask ServiceConnected later whether the link still holds.
void AddConnect(CLI::App* App, std::string& Path) {
    App->add_option("--connect", Path,
                    "The server's socket (default: $XDG_RUNTIME_DIR/vcam/device, or "
                    "/run/vcam/device for root)")
        ->type_name("PATH");
}

}  // namespace

// An empty Path is replaced by the default before connecting. On failure the reason that
// ConnectDevice left in Why becomes the whole message of the RunError.
host::client::Device ConnectService(const std::string& Path) {
    const std::string Where = Path.empty() ? host::server::DefaultSocketPath() : Path;
    std::string Why;
    host::client::Device Device = host::client::ConnectDevice(Where, &Why);
    if (!Device) throw RunError(Why);
    // Reached only after a successful connect, so a failed one leaves the process's earlier
    // default device in place.
    host::client::SetDefaultDevice(Device);
    return Device;
}

// Only a RemoteTransport has a connection that can drop. For any other transport the cast gives
// null and the answer is true, and an empty Device gives the same result.
bool ServiceConnected(const host::client::Device& Device) {
    auto* Remote = dynamic_cast<host::client::RemoteTransport*>(Device.get());
    return !Remote || Remote->Connected();
}

// CLI11 keeps references to the members bound here and writes to them during the parse. This
// object must therefore outlive the parse and stay at the same address.
ServiceCommands::ServiceCommands(CLI::App& App) {
    Serve_ = App.add_subcommand(
        "serve",
        "Load the driver and serve the device to other processes (vcam feed, vcam capture, vcam "
        "list) on a Unix socket until Ctrl-C or SIGTERM; then unload it, checked.");
    Serve_
        ->add_option("--socket", ServeSettings_.Socket,
                     "Where to listen (default: $XDG_RUNTIME_DIR/vcam/device, or "
                     "/run/vcam/device for root); the folder is made private")
        ->type_name("PATH");
    Serve_
        ->add_option("--registry", ServeSettings_.RegistryFile,
                     "A .reg file applied before the driver loads")
        ->type_name("FILE");
    // The texts are collected as typed. RunChosen splits them, because Drives holds pairs of a
    // letter and a folder.
    Serve_
        ->add_option("--drive", DriveTexts_,
                     "LETTER=DIR: \\DosDevices\\LETTER: is the folder DIR. Repeatable.")
        ->type_name("LETTER=DIR");
    Serve_
        ->add_option("--group", ServeSettings_.Group,
                     "Let members of this group connect too (socket 0660, folder 0750)")
        ->type_name("NAME");
    Serve_->add_flag("--quiet", ServeSettings_.Quiet, "No live status");
    Serve_->add_flag("--fill-buffers", ServeSettings_.FillBuffers,
                     "Fill every queued buffer with a pattern first, so that bytes the driver "
                     "did not write show (costs a fill per frame)");
    // The pointer is kept for two uses: --http-control depends on it below, and RunChosen asks it
    // whether --http was given.
    HttpOption_ = Serve_
                      ->add_option("--http", HttpText_,
                                   "Serve a live dashboard page and its JSON API on [ADDR:]PORT "
                                   "(address 127.0.0.1 unless given; port 0: any free one)")
                      ->type_name("[ADDR:]PORT");
    // needs() makes the parse fail when --http-control comes without --http, so RunChosen never
    // sees control without a dashboard.
    Serve_
        ->add_flag("--http-control", ServeSettings_.HttpControl,
                   "Let the dashboard change the per-size settings for new filters and upload "
                   "an idle picture; each change needs the token printed at start")
        ->needs(HttpOption_);

    Feed_ = App.add_subcommand(
        "feed", "Feed the served device from this process: claim a slot and push pictures");
    Feed_
        ->add_option("spec", Spec_,
                     "SOURCE[,name=TEXT][,slot=N][,fit=MODE]; SOURCE is pattern, image:FILE, "
                     "video:FILE[,loop], y4m:FILE or raw:FILE:WxH[,fps=RATE] (as vcam run --feed)")
        ->required()
        ->type_name("SPEC");
    AddConnect(Feed_, Client_.Connect);
    // transform() rewrites the typed text before CLI11 converts it to the integer Duration_. The
    // value ends up in ClientOptions::Duration, which counts 100-ns units, so 2 seconds has to
    // arrive as 20000000.
    FeedDuration_ =
        Feed_->add_option("--duration", Duration_, "Seconds to feed (default: until stopped)")
            ->transform(DurationOption())
            ->type_name("SECONDS");
    Feed_->add_flag("--quiet", Client_.Quiet, "No progress line");

    Capture_ = App.add_subcommand(
        "capture", "Capture from the served device in this process, to a file or standard output");
    Capture_
        ->add_option("spec", Spec_,
                     "KIND:WxH[@FPS][,ch=N]=PATH (as vcam run --capture); - is standard output")
        ->required()
        ->type_name("SPEC");
    AddConnect(Capture_, Client_.Connect);
    // Writes to the same Duration_ as feed's option. The two option pointers stay separate so that
    // RunChosen can ask each whether it was given.
    CaptureDuration_ =
        Capture_->add_option("--duration", Duration_, "Seconds to capture (default: until stopped)")
            ->transform(DurationOption())
            ->type_name("SECONDS");
    CaptureFrames_ = Capture_->add_option("--frames", Frames_, "Stop after this many frames")
                         ->transform(WholeNumberOption(1, 1000000000, "frames"))
                         ->type_name("N");
    Capture_->add_flag("--quiet", Client_.Quiet, "No progress line");
    Capture_->add_flag("--status", Client_.Status,
                       "The progress line even when standard output feeds a pipe and standard "
                       "error is a terminal (where it is left out, so as not to garble the "
                       "reader's own progress line)");
    Capture_->add_flag("--fill", Client_.Fill,
                       "Write the last frame again for each tick of the rate that delivered "
                       "nothing, so that a recording keeps its duration");
    Capture_->add_flag("-y,--overwrite", Client_.Overwrite,
                       "Replace an existing output file (and remove the earlier frames of a %d "
                       "name); without it an existing output is an error");

    List_ = App.add_subcommand(
        "list", "Show the server, its slots (names, status words, pushes) and its consumers");
    AddConnect(List_, Client_.Connect);
    List_->add_flag("--json", Client_.Json, "Print the status as JSON");
}

// Call it once, after the parse: a second call would append the drives to ServeSettings_ again.
std::optional<int> ServiceCommands::RunChosen() {
    // count() tells an option that was given from one left out. Duration_ and Frames_ start at 0,
    // so copying them unconditionally would turn "no limit" into a limit of 0.
    if (FeedDuration_->count() || CaptureDuration_->count()) Client_.Duration = Duration_;
    if (CaptureFrames_->count()) Client_.Frames = Frames_;
    if (*Serve_) {
        for (const std::string& Text : DriveTexts_) {
            const size_t Equals = Text.find('=');
            // Two forms pass: "C=/data" has its '=' at index 1, and "C:=/data" has it at index 2
            // after a colon. "=/data" (index 0), "CD=/data" (index 2, but no colon) and a text
            // without '=' (npos) all throw.
            if (Equals != 1 && !(Equals == 2 && Text[1] == ':'))
                throw InputError("--drive " + Quote(Text) + ": expected LETTER=DIR");
            // The split is at the first '=', so later ones stay in the folder: "D=/a=b" gives 'D'
            // and "/a=b".
            ServeSettings_.Drives.emplace_back(Text[0], Text.substr(Equals + 1));
        }
        if (HttpOption_->count()) {
            // The presence of --http is what turns the dashboard on; the address and port are
            // filled from its text by the parser below.
            ServeSettings_.Http = true;
            ParseHttpAddress(HttpText_, &ServeSettings_.HttpAddress, &ServeSettings_.HttpPort);
        }
        return RunServeCommand(ServeSettings_);
    }
    if (*Feed_) return RunFeedCommand(Spec_, Client_);
    if (*Capture_) return RunCaptureCommand(Spec_, Client_);
    if (*List_) return RunListCommand(Client_);
    return std::nullopt;
}

}  // namespace vcam
