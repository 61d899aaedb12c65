// Runs the vcam program as a subprocess for the tool tests: arguments, standard input, folder.
#pragma once

#include <filesystem>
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

// Runs a shell command line (for ffmpeg); returns its result the same way.
ProcessResult RunShell(const std::string& CommandLine, const std::filesystem::path& Folder);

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

}  // namespace vcam_test
