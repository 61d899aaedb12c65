// Subprocess running for the tool tests: standard streams through temporary files.
#include "tests/tools/vcam_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vcam_test {
namespace {

std::vector<std::string> SplitLines(const std::string& Text) {
    std::vector<std::string> Lines;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
    return Lines;
}

ProcessResult Spawn(const std::vector<std::string>& Argv, const std::string& Input,
                    const std::filesystem::path& Folder) {
    const std::filesystem::path Temp = std::filesystem::temp_directory_path();
    const std::string Stem = "vcam_test_" + std::to_string(::getpid()) + "_";
    const std::filesystem::path InFile = Temp / (Stem + "in"), OutFile = Temp / (Stem + "out"),
                                ErrFile = Temp / (Stem + "err");
    WriteFile(InFile, Input);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, InFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&Actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The child starts in Folder (a glibc extension since 2.29).
    posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
    std::vector<char*> Args;
    for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    pid_t Child = 0;
    const int Error = posix_spawnp(&Child, Args[0], &Actions, nullptr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) throw std::runtime_error("cannot start " + Argv[0]);
    int Status = 0;
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    ProcessResult Result;
    Result.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    Result.Out = ReadFile(OutFile);
    Result.Err = ReadFile(ErrFile);
    std::filesystem::remove(InFile);
    std::filesystem::remove(OutFile);
    std::filesystem::remove(ErrFile);
    return Result;
}

}  // namespace

std::vector<std::string> ProcessResult::OutLines() const {
    return SplitLines(Out);
}
std::vector<std::string> ProcessResult::ErrLines() const {
    return SplitLines(Err);
}

ProcessResult RunVcam(const std::vector<std::string>& Args, const std::string& Input,
                      const std::filesystem::path& Folder) {
    std::vector<std::string> Argv{VCAM_BINARY};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return Spawn(Argv, Input, Folder);
}

ProcessResult RunShell(const std::string& CommandLine, const std::filesystem::path& Folder) {
    return Spawn({"/bin/sh", "-c", CommandLine}, "", Folder);
}

bool HaveProgram(const std::string& Program) {
    return RunShell("command -v " + Program + " >/dev/null 2>&1", std::filesystem::current_path())
               .ExitStatus == 0;
}

ScratchFolder::ScratchFolder(const std::string& Name) {
    path_ = std::filesystem::temp_directory_path() /
            ("vcam_test_" + std::to_string(::getpid()) + "_" + Name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code Error;
    std::filesystem::remove_all(path_, Error);
}

std::string ReadFile(const std::filesystem::path& File) {
    std::ifstream In(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& File, const std::string& Bytes) {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

}  // namespace vcam_test
