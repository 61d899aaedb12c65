// The commands that work with the device service: serve, feed, capture and list.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/client/transport.h"

namespace vcam {

struct ServeOptions {
    std::string Socket;  // empty: the default path
    std::string RegistryFile;
    std::vector<std::pair<char, std::string>> Drives;
    std::string Group;
    bool Quiet = false;
    bool FillBuffers = false;  // fill each queued buffer with the unwritten-byte pattern
    bool Http = false;         // serve the dashboard
    std::string HttpAddress;
    int HttpPort = 0;
    bool HttpControl = false;  // the dashboard may change settings and the idle picture
};

struct ClientOptions {
    std::string Connect;              // empty: the default path
    std::optional<int64_t> Duration;  // 100-ns units
    std::optional<uint64_t> Frames;
    bool Quiet = false;
    bool Status = false;  // the progress line even while standard output feeds a pipe
    bool Json = false;
    bool Overwrite = false;  // capture: -y, replace an existing output
    bool Fill = false;       // capture: --fill, the last frame again for ticks that gave none
};

int RunServeCommand(const ServeOptions& Options);
int RunFeedCommand(const std::string& Spec, const ClientOptions& Options);
int RunCaptureCommand(const std::string& Spec, const ClientOptions& Options);
int RunListCommand(const ClientOptions& Options);

// The command line's side: the four subcommands added to App, and the one chosen run.
class ServiceCommands {
public:
    explicit ServiceCommands(CLI::App& App);
    // The exit status of the chosen command, or nothing when none of these was chosen.
    // Throws InputError and RunError as the other commands do.
    std::optional<int> RunChosen();

private:
    CLI::App* Serve_;
    CLI::App* Feed_;
    CLI::App* Capture_;
    CLI::App* List_;
    CLI::Option* HttpOption_ = nullptr;
    std::string HttpText_;
    ServeOptions ServeSettings_;
    std::vector<std::string> DriveTexts_;
    ClientOptions Client_;
    int64_t Duration_ = 0;
    uint64_t Frames_ = 0;
    CLI::Option* FeedDuration_ = nullptr;
    CLI::Option* CaptureDuration_ = nullptr;
    CLI::Option* CaptureFrames_ = nullptr;
    std::string Spec_;
};

// ---- Shared by the commands ---------------------------------------------------------------

// The device at Path (empty: the default path), made the default device of the process.
// RunError naming the path when no server answers.
host::client::Device ConnectService(const std::string& Path);
// Whether the service behind Device still answers.
bool ServiceConnected(const host::client::Device& Device);

}  // namespace vcam
