// Subprocess running for the tool tests: standard streams through temporary files.
#include "tests/tools/vcam_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// Runs child processes for the tests in two ways. Spawn takes a child from start to end in one
// call: its standard streams are files named after this process, read back and removed once the
// child has ended. LiveVcam keeps its child running behind non-blocking pipes, and bytes move only
// inside Step, which WaitFor, Pump and Wait call in a loop. So fed input goes out, and output is
// gathered, just while the test is in one of those calls. Once Step has reaped the child, status_
// is set and further steps do nothing.
extern char** environ;

namespace vcam_test {
namespace {

// The newline that ends the text starts no further line: "a\n\nb\n" gives "a", "" and "b", and
// empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& Text) {
    std::vector<std::string> Lines;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
    return Lines;
}

int ExitStatusOf(int Status) {
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// The pointers borrow the strings of Argv, which must outlive them unchanged. The null marks the
// end of the list for posix_spawn.
std::vector<char*> ArgvOf(const std::vector<std::string>& Argv) {
    std::vector<char*> Args;
    for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    return Args;
}

// With files instead of pipes, a child with much output cannot block on a reader that is itself
// waiting for the child to end. The wait has no time limit. The file names differ between
// processes but not between calls, so calls within one process must not overlap.
ProcessResult Spawn(const std::vector<std::string>& Argv, const std::string& Input,
                    const std::filesystem::path& Folder, bool CloseStandardError = false) {
    const std::filesystem::path Temp = std::filesystem::temp_directory_path();
    const std::string Stem = "vcam_test_" + std::to_string(::getpid()) + "_";
    const std::filesystem::path InFile = Temp / (Stem + "in"), OutFile = Temp / (Stem + "out"),
                                ErrFile = Temp / (Stem + "err");
    WriteFile(InFile, Input);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // The child carries out the actions in the order they are added. The opens come before the
    // folder change, so a relative temporary path still means the one this process uses.
    posix_spawn_file_actions_addopen(&Actions, 0, InFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (CloseStandardError) {
        // This child makes no ErrFile; ReadFile gives an empty string for a file it cannot open,
        // and remove accepts a missing one.
        posix_spawn_file_actions_addclose(&Actions, 2);
    } else {
        posix_spawn_file_actions_addopen(&Actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    // The child starts in Folder (a glibc extension since 2.29).
    posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
    std::vector<char*> Args = ArgvOf(Argv);
    pid_t Child = 0;
    const int Error = posix_spawnp(&Child, Args[0], &Actions, nullptr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) throw std::runtime_error("cannot start " + Argv[0]);
    int Status = 0;
    // A signal handled meanwhile makes waitpid fail with EINTR before Status is filled in, so the
    // wait is repeated.
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    ProcessResult Result;
    Result.ExitStatus = ExitStatusOf(Status);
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

ProcessResult RunVcamWithoutStandardError(const std::vector<std::string>& Args,
                                          const std::filesystem::path& Folder) {
    std::vector<std::string> Argv{VCAM_BINARY};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return Spawn(Argv, "", Folder, true);
}

ProcessResult RunShell(const std::string& CommandLine, const std::filesystem::path& Folder) {
    return Spawn({"/bin/sh", "-c", "VCAM='" VCAM_BINARY "'; " + CommandLine}, "", Folder);
}

LiveVcam::LiveVcam(const std::vector<std::string>& Args, const std::filesystem::path& Folder) {
    // A write to the input of a vcam that has ended must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    int In[2], Out[2], Err[2];
    // Close-on-exec keeps the child from inheriting the test's ends; holding the write end of its
    // own input, it would never see that input end. The copies that dup2 makes as 0, 1 and 2 do
    // not carry the flag.
    if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0 || ::pipe2(Err, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, Err[1], 2);
    posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
    std::vector<std::string> Argv{VCAM_BINARY};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    std::vector<char*> Pointers = ArgvOf(Argv);
    const int Error =
        posix_spawn(&child_, VCAM_BINARY, &Actions, nullptr, Pointers.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(In[0]);
    ::close(Out[1]);
    ::close(Err[1]);
    in_ = In[1];
    out_ = Out[0];
    err_ = Err[0];
    // Step reads until a pipe is empty, which would hang on a blocking end. The child's ends keep
    // their blocking mode, as the two ends of a pipe have separate flags.
    for (int Fd : {in_, out_, err_}) ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
    if (Error != 0) throw std::runtime_error("cannot start vcam");
}

LiveVcam::~LiveVcam() {
    // A set status_ means the child was reaped; its process id may then belong to another process
    // and must not be signalled. Otherwise the wait after the kill leaves no zombie.
    if (!status_) {
        ::kill(child_, SIGKILL);
        int Status = 0;
        ::waitpid(child_, &Status, 0);
    }
    for (int Fd : {in_, out_, err_}) ::close(Fd);
}

void LiveVcam::Feed(std::string Bytes) {
    pending_ += Bytes;
}

bool LiveVcam::Step(std::chrono::milliseconds Slice) {
    if (status_) return false;
    // poll skips negative descriptors. An input pipe with room is always ready, so with nothing
    // queued it would end the wait at once.
    pollfd Fds[3] = {{err_, POLLIN, 0},
                     {outputStalled_ ? -1 : out_, POLLIN, 0},
                     {pending_.empty() ? -1 : in_, POLLOUT, 0}};
    ::poll(Fds, 3, static_cast<int>(Slice.count()));
    char Buffer[65536];
    for (;;) {
        const ssize_t Got = ::read(err_, Buffer, sizeof(Buffer));
        if (Got <= 0) break;
        result_.Err.append(Buffer, static_cast<size_t>(Got));
    }
    while (!outputStalled_) {
        const ssize_t Got = ::read(out_, Buffer, sizeof(Buffer));
        if (Got <= 0) break;
        result_.Out.append(Buffer, static_cast<size_t>(Got));
    }
    if (!pending_.empty()) {
        // The pipe may take just a part: of 100000 bytes queued for an empty pipe of 65536, 34464
        // stay in pending_ for later rounds. When it is full, write fails and nothing is erased.
        const ssize_t Done = ::write(in_, pending_.data(), pending_.size());
        if (Done > 0) pending_.erase(0, static_cast<size_t>(Done));
    }
    int Status = 0;
    if (::waitpid(child_, &Status, WNOHANG) == child_) {
        status_ = ExitStatusOf(Status);
        // What it wrote before it ended is still in the pipes.
        for (int Fd : {err_, out_}) {
            // Standard output left unread after StallOutput is collected here too, so the final
            // result includes it.
            std::string& Into = Fd == err_ ? result_.Err : result_.Out;
            for (ssize_t Got; (Got = ::read(Fd, Buffer, sizeof(Buffer))) > 0;)
                Into.append(Buffer, static_cast<size_t>(Got));
        }
        return false;
    }
    return true;
}

bool LiveVcam::WaitFor(const std::string& Text, bool InError, std::chrono::milliseconds Timeout) {
    const auto Until = std::chrono::steady_clock::now() + Timeout;
    const std::string& Where = InError ? result_.Err : result_.Out;
    while (Where.find(Text) == std::string::npos) {
        // Step can return false in the very round that collected Text, so the buffer is searched
        // once more before giving up.
        if (std::chrono::steady_clock::now() >= Until || !Step(std::chrono::milliseconds(20)))
            return Where.find(Text) != std::string::npos;
    }
    return true;
}

void LiveVcam::Pump(std::chrono::milliseconds Time) {
    const auto Until = std::chrono::steady_clock::now() + Time;
    while (std::chrono::steady_clock::now() < Until && Step(std::chrono::milliseconds(20))) {
    }
}

void LiveVcam::Signal(int Number) {
    ::kill(child_, Number);
}

// On nullopt the child is still running and stays so until the destructor kills it, so the test
// may call Wait again.
std::optional<ProcessResult> LiveVcam::Wait(std::chrono::milliseconds Timeout) {
    const auto Until = std::chrono::steady_clock::now() + Timeout;
    while (Step(std::chrono::milliseconds(20))) {
        if (std::chrono::steady_clock::now() >= Until) return std::nullopt;
    }
    result_.ExitStatus = *status_;
    return result_;
}

bool HaveProgram(const std::string& Program) {
    return RunShell("command -v " + Program + " >/dev/null 2>&1", std::filesystem::current_path())
               .ExitStatus == 0;
}

ScratchFolder::ScratchFolder(const std::string& Name) {
    path_ = std::filesystem::temp_directory_path() /
            ("vcam_test_" + std::to_string(::getpid()) + "_" + Name);
    // Two live objects of one process need different names, or the second empties the first one's
    // folder.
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

std::vector<std::string> Y4mFrames(const std::string& Stream, size_t FrameSize,
                                   std::string* Header) {
    std::vector<std::string> Frames;
    size_t At = Stream.find('\n');
    *Header = Stream.substr(0, At);
    // Without a newline At is npos and wraps to 0 here: an empty stream gives no frames, any other
    // throws at byte 0.
    ++At;
    while (At < Stream.size()) {
        if (Stream.compare(At, 6, "FRAME\n") != 0)
            throw std::runtime_error("y4m: no FRAME line at byte " + std::to_string(At));
        At += 6;
        // substr stops at the end of Stream, so a last frame that was cut off comes back shorter
        // than FrameSize instead of throwing.
        Frames.push_back(Stream.substr(At, FrameSize));
        At += FrameSize;
    }
    return Frames;
}

}  // namespace vcam_test
