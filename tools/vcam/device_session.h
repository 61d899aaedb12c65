// The device as every vcam command meets it: the host's clock, registry and drives set up, the
// driver loaded, and unloaded again with a check that nothing was left behind.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/kernel/host_kernel.h"

namespace vcam {

struct SessionSetup {
    bool VirtualTime = true;
    std::string RegistryFile;                          // .reg text applied before the load
    std::vector<std::pair<char, std::string>> Drives;  // \DosDevices\X: -> folder
    // Whether each queued buffer is filled with the unwritten-byte pattern first (a memset of
    // the buffer per frame); programs that reuse their buffers and trust the driver go without.
    bool FillBuffers = true;
};

// Receives each verifier finding as "CHECK: detail" (any thread).
using FindingSink = std::function<void(const std::string&)>;

// Only one session exists at a time: the host and the loaded driver are process-wide.
class DeviceSession {
public:
    // Applies Setup (InputError for a .reg file that cannot be read or parsed, a drive letter
    // that is no letter, a folder that does not exist) and loads the driver (RunError with the
    // status name when the load fails). Findings go to Sink, or to standard error.
    explicit DeviceSession(const SessionSetup& Setup, FindingSink Sink = {});
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Unloads the driver once; later calls return the first report. Leaks are raised as findings.
    host::UnloadReport Unload();
    size_t Findings() const { return findings_.load(); }

private:
    FindingSink sink_;
    std::atomic<size_t> findings_{0};
    bool loaded_ = false;
    host::UnloadReport report_;
};

// Maps a --drive / drive argument; InputError for a bad letter or a missing folder.
void MapDriveFolder(char Letter, const std::string& Folder, bool RequireFolder);

}  // namespace vcam
