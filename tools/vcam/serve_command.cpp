// `vcam serve`: the driver loaded on the host and served on a Unix socket until told to stop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/ks/ks_host.h"
#include "host/server/device_server.h"
#include "tools/vcam/dashboard_http.h"
#include "tools/vcam/device_session.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/service_view.h"
#include "tools/vcam/stop_signals.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// The live table is redrawn this often on a terminal; elsewhere a line goes to the log this often.
constexpr auto kRedraw = std::chrono::milliseconds(500);
constexpr auto kLogLine = std::chrono::seconds(10);

}  // namespace

int RunServeCommand(const ServeOptions& Options) {
    std::optional<gid_t> Group;
    if (!Options.Group.empty()) {
        try {
            Group = host::server::GroupByName(Options.Group);
        } catch (const host::server::ServiceError& Error) {
            throw InputError(Error.what());
        }
    }
    SessionSetup Setup;
    Setup.VirtualTime = false;
    Setup.RegistryFile = Options.RegistryFile;
    Setup.Drives = Options.Drives;
    // Programs reuse their buffers; the fill that shows unwritten bytes is asked for.
    Setup.FillBuffers = Options.FillBuffers;
    DeviceSession Session(Setup);

    host::server::ServerOptions Settings;
    Settings.SocketPath = Options.Socket;
    Settings.Group = Group;
    Settings.Log = [](const std::string& Line) {
        std::fprintf(stderr, "vcam serve: %s\n", Line.c_str());
    };
    host::server::DeviceServer Server(Settings);
    try {
        Server.Start();
    } catch (const host::server::ServiceError& Error) {
        throw RunError(Error.what());
    }
    std::fprintf(stderr, "vcam serve: serving the device on %s (pid %d); Ctrl-C stops\n",
                 Server.SocketPath().c_str(), static_cast<int>(::getpid()));
    std::unique_ptr<Dashboard> Page;
    if (Options.Http) {
        DashboardOptions PageOptions;
        PageOptions.Address = Options.HttpAddress;
        PageOptions.Port = Options.HttpPort;
        PageOptions.Control = Options.HttpControl;
        for (const auto& [Letter, Folder] : Options.Drives) PageOptions.UsedDrives += Letter;
        PageOptions.Log = Settings.Log;
        Page = std::make_unique<Dashboard>(PageOptions, Server);
        Page->Start();
        std::fprintf(stderr, "vcam serve: dashboard at %s (%s)\n", Page->Url().c_str(),
                     Options.HttpControl ? "changes allowed with the token" : "read-only");
        // The token goes to this terminal only, never to a log line or a file.
        if (Options.HttpControl)
            std::fprintf(stderr, "vcam serve: dashboard token %s  (open %s#token=%s)\n",
                         Page->Token().c_str(), Page->Url().c_str(), Page->Token().c_str());
        std::fflush(stderr);
    }

    {
        StopSignals Signals;
        const bool Live = !Options.Quiet && ::isatty(STDERR_FILENO) == 1;
        LiveTable Table(stderr);
        auto NextLine = std::chrono::steady_clock::now() + kLogLine;
        while (!StopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (Options.Quiet) continue;
            const auto Now = std::chrono::steady_clock::now();
            if (Live) {
                Table.Draw(ServiceTable(Server.Snapshot()));
                std::this_thread::sleep_for(kRedraw - std::chrono::milliseconds(100));
            } else if (Now >= NextLine) {
                std::fprintf(stderr, "vcam serve: %s\n", ServiceLine(Server.Snapshot()).c_str());
                NextLine = Now + kLogLine;
            }
        }
    }
    // The page's own consumers go first; every client's handles are closed as a dying
    // process's are, then the driver unloads.
    if (Page) Page->Stop();
    Server.Stop();
    const host::UnloadReport Report = Session.Unload();
    if (!Report.Clean() || Session.Findings())
        throw RunError("the driver did not unload cleanly: " + std::to_string(Session.Findings()) +
                       " verifier finding(s)");
    std::fprintf(stderr, "vcam serve: stopped; the driver unloaded cleanly\n");
    return 0;
}

}  // namespace vcam
