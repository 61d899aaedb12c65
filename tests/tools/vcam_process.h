// Runs the vcam program as a subprocess for the tool tests: arguments, standard input, folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vcam_test {

struct ProcessResult {
    int ExitStatus = -1;  // the exit code; 128 + N when killed by signal N
    std::string Out;
    std::string Err;
    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
};

// Runs vcam with Args, Input as its standard input, in Folder. Waits for it to end.
ProcessResult RunVcam(const std::vector<std::string>& Args, const std::string& Input = "",
                      const std::filesystem::path& Folder = std::filesystem::current_path());

// Runs vcam as RunVcam does, but with its standard error closed (vcam 2>&-).
ProcessResult RunVcamWithoutStandardError(const std::vector<std::string>& Args,
                                          const std::filesystem::path& Folder);

// Runs a shell command line (for ffmpeg); returns its result the same way. $VCAM in it is the
// vcam program.
ProcessResult RunShell(const std::string& CommandLine, const std::filesystem::path& Folder);

// vcam running with pipes on its standard streams, for tests that feed it slowly, stop
// reading it, or signal it. Output is collected while the test waits on it.
class LiveVcam {
public:
    LiveVcam(const std::vector<std::string>& Args, const std::filesystem::path& Folder);
    ~LiveVcam();  // kills and reaps it if it still runs
    LiveVcam(const LiveVcam&) = delete;
    LiveVcam& operator=(const LiveVcam&) = delete;

    // Queues bytes for its standard input, written as it takes them; the pipe stays open.
    void Feed(std::string Bytes);
    // From now on its standard output is not read: a reader that stalls.
    void StallOutput() { outputStalled_ = true; }
    // Collects output until Text has appeared in standard output (or error) or Timeout passed.
    bool WaitFor(const std::string& Text, bool InError, std::chrono::milliseconds Timeout);
    // Collects output for a while.
    void Pump(std::chrono::milliseconds Time);
    void Signal(int Number);
    // Collects output until it ends; nullopt when it had not ended within Timeout (it is then
    // killed).
    std::optional<ProcessResult> Wait(std::chrono::milliseconds Timeout);

private:
    // One round of writing and reading, waiting at most Slice; false once it has ended.
    bool Step(std::chrono::milliseconds Slice);

    pid_t child_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;  // the test's ends of the three pipes
    std::string pending_;                // bytes queued for standard input
    bool outputStalled_ = false;
    std::optional<int> status_;  // the exit status once it ended
    ProcessResult result_;
};

// True when Program is found on PATH.
bool HaveProgram(const std::string& Program);

// A fresh empty folder under the test's temporary directory, removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& Name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& Name) const { return path_ / Name; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& File);
void WriteFile(const std::filesystem::path& File, const std::string& Bytes);
// The frames of a YUV4MPEG2 stream of FrameSize-byte frames, its header line in *Header.
// Throws std::runtime_error where a frame does not start with its FRAME line.
std::vector<std::string> Y4mFrames(const std::string& Stream, size_t FrameSize,
                                   std::string* Header);

}  // namespace vcam_test
