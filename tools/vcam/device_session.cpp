// Host set-up, driver load and unload for the vcam commands.
#include "tools/vcam/device_session.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "device/driver_entry.h"
#include "host/ks/ks_host.h"
#include "tools/vcam/device_settings.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {

void MapDriveFolder(char Letter, const std::string& Folder, bool RequireFolder) {
    if (!std::isalpha(static_cast<unsigned char>(Letter))) {
        throw InputError("drive letter " + Quote(std::string(1, Letter)) + " is not a letter");
    }
    std::error_code Error;
    const bool Exists = std::filesystem::is_directory(Folder, Error);
    if (RequireFolder && !Exists)
        throw InputError("drive folder " + Quote(Folder) + " does not exist");
    host::MapDrive(Letter, std::filesystem::absolute(Folder, Error));
}

DeviceSession::DeviceSession(const SessionSetup& Setup, FindingSink Sink) : sink_(std::move(Sink)) {
    host::ResetHost();
    if (!Setup.RegistryFile.empty()) {
        std::error_code Error;
        if (!std::filesystem::is_regular_file(Setup.RegistryFile, Error)) {
            throw InputError("--registry " + Quote(Setup.RegistryFile) + ": no such file");
        }
        const host::RegLoadResult Result = host::LoadRegistryFile(Setup.RegistryFile);
        if (!Result.Ok)
            throw InputError("--registry " + Quote(Setup.RegistryFile) + ": " + Result.Message());
        // What the driver will never read is most likely a typing slip: said, not refused.
        std::ifstream Stream(Setup.RegistryFile, std::ios::binary);
        const std::string Text{std::istreambuf_iterator<char>(Stream), {}};
        for (const std::string& Warning : SettingsWarnings(Text)) {
            std::fprintf(stderr, "vcam: warning: --registry %s: %s\n",
                         Quote(Setup.RegistryFile).c_str(), Printable(Warning).c_str());
        }
    }
    for (const auto& [Letter, Folder] : Setup.Drives) {
        try {
            MapDriveFolder(Letter, Folder, true);
        } catch (const InputError& Error) {
            throw InputError("--drive " + Quote(std::string(1, Letter) + "=" + Folder) + ": " +
                             Error.what());
        }
    }
    // The default handler aborts, as the platform's verifier stops the machine; a tool reports.
    host::SetVerifierHandler([this](const host::VerifierFinding& Finding) {
        ++findings_;
        if (sink_) {
            sink_(Finding.Message());
        } else {
            std::fprintf(stderr, "vcam: verifier: %s\n", Finding.Message().c_str());
        }
    });
    host::ks::SetQueuedBufferFill(Setup.FillBuffers);
    if (Setup.VirtualTime) {
        host::UseVirtualClock();
    } else {
        // Ticks on time under load: the clock threads take real-time priority where allowed.
        host::UseRealClockRaised(2);
    }
    const NTSTATUS Status = host::ks::LoadDriver(DriverEntry);
    if (!NT_SUCCESS(Status)) {
        host::UseVirtualClock();
        host::SetVerifierHandler({});
        throw RunError("the driver did not load: " + StatusName(Status));
    }
    loaded_ = true;
}

host::UnloadReport DeviceSession::Unload() {
    if (loaded_) {
        loaded_ = false;
        report_ = host::ks::UnloadDriver();
    }
    return report_;
}

DeviceSession::~DeviceSession() {
    Unload();
    // Stop the real clock's threads before the handler that refers to this session goes.
    host::UseVirtualClock();
    host::SetVerifierHandler({});
    host::ks::SetQueuedBufferFill(true);
    host::ResetHost();
}

}  // namespace vcam
