// Opening outputs through the ledger, removing what a failed setup made, and writing to the end.
#include "tools/vcam/output_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/vcam/run_options.h"

#include "tools/vcam/stop_signals.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

namespace fs = std::filesystem;

// Opens, writes and closes output files, and takes back what an unfinished setup made.
// PrepareFolder and OutputFile::Open note what they create in a CreatedFiles, whose destructor
// removes it unless Keep ran first. Open claims the file in the ledger before truncating it, so a
// refused file keeps its contents. An OutputFile can be moved but not copied, and owned_ decides
// whether it closes its descriptor. Open and Write look at the stop signal when a call is
// interrupted or would block.
std::string Reason(int Error) {
    return std::string(" (") + std::strerror(Error) + ")";
}

bool IsRegular(int Fd) {
    struct stat Info;
    return ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode);
}

}  // namespace

CreatedFiles::~CreatedFiles() {
    std::error_code Error;
    // Newest first, so that a file goes before the folder made for it. Errors are dropped, as a
    // destructor must not throw.
    for (auto At = paths_.rbegin(); At != paths_.rend(); ++At) {
        // A folder goes only while empty: remove() refuses one that holds anything.
        fs::remove(*At, Error);
    }
}

void PrepareFolder(const std::string& Path, const std::string& Owner, CreatedFiles* Created) {
    fs::path Folder = fs::path(Path).parent_path();
    if (Folder.empty()) Folder = ".";
    std::error_code Error;
    // The folders missing on the way, outermost first, so that each can be noted.
    std::vector<fs::path> Missing;
    // For "x/y/f.png" with neither folder present, Missing becomes x, then x/y. A relative path
    // ends at an empty parent; the root is its own parent, which the break catches.
    for (fs::path At = Folder; !At.empty() && !fs::exists(At, Error); At = At.parent_path()) {
        Missing.insert(Missing.begin(), At);
        if (At == At.parent_path()) break;
    }
    for (const fs::path& Step : Missing) {
        // False for a folder that already exists, so only folders made here are noted and later
        // removed. A real failure shows in the is_directory check below.
        if (fs::create_directory(Step, Error) && Created) Created->Note(Step.string());
    }
    if (!fs::is_directory(Folder, Error))
        throw InputError(Owner + ": cannot create folder " + Quote(Folder.string()));
    if (::access(Folder.c_str(), W_OK) != 0)
        throw InputError(Owner + ": folder " + Quote(Folder.string()) + " is not writable");
}

void RefuseExisting(const std::string& Path, const std::string& Owner) {
    struct stat Info;
    if (::stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode))
        throw InputError(Owner + ": " + Quote(Path) +
                         " exists; give -y (--overwrite) to replace it");
}

std::vector<std::string> EarlierFrames(const std::string& Pattern, const std::string& Owner) {
    fs::path Folder = fs::path(Pattern).parent_path();
    std::error_code Error;
    std::vector<std::string> Found;
    for (fs::directory_iterator At(Folder.empty() ? fs::path(".") : Folder, Error), End;
         !Error && At != End; At.increment(Error)) {
        const std::string Leaf = At->path().filename().string();
        if (!IsFrameFileName(Pattern, Leaf)) continue;
        const std::string Name = (Folder / Leaf).string();
        struct stat Info;
        // lstat looks at the entry itself, not a link's target; one that has vanished since the
        // listing is skipped.
        if (::lstat(Name.c_str(), &Info) != 0) continue;
        if (!S_ISREG(Info.st_mode)) {
            throw InputError(Owner + ": " + Quote(Name) +
                             " is in the way and is not a regular file (-y replaces only "
                             "regular files); move it away");
        }
        Found.push_back(Name);
    }
    std::sort(Found.begin(), Found.end());
    return Found;
}

OutputFile OutputFile::Open(const std::string& Path, FileLedger& Ledger, const std::string& Owner,
                            CreatedFiles* Created, bool Replace) {
    const std::string Name = Quote(Path);
    if (Path.find('\0') != std::string::npos)
        throw InputError(Owner + ": a file name cannot hold a NUL byte");
    // Created here only if it did not exist; an existing file is not emptied before the claim.
    int Fd;
    bool Made = true;
    for (;;) {
        // O_EXCL lets the open itself tell whether this call made the file, with no gap between a
        // check and the creation. The second open has neither O_CREAT nor O_TRUNC, so an existing
        // file is untouched so far.
        Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (Fd < 0 && errno == EEXIST) {
            Made = false;
            Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (Fd >= 0) break;
        if (errno != EINTR) throw InputError(Owner + ": cannot create " + Name + Reason(errno));
        // Opening a FIFO blocks until a reader comes; a signal interrupts that wait, and only a
        // stop signal ends it.
        if (StopRequested()) throw Interrupted(StopSignal(), "interrupted while opening " + Name);
    }
    // File takes the descriptor before anything below can throw, so its destructor closes it on
    // every refusal.
    OutputFile File;
    File.fd_ = Fd;
    File.owned_ = true;
    File.name_ = Name;
    File.regular_ = IsRegular(Fd);
    try {
        Ledger.ClaimOutput(IdentityOfDescriptor(Fd), Owner, Name);
    } catch (const InputError&) {
        // Not yet noted in Created, so the new file has to be removed here.
        if (Made) ::unlink(Path.c_str());
        throw;
    }
    // Checked after the claim, so a clash in the ledger is reported as such and not answered with
    // advice to give -y.
    if (!Made && File.regular_ && !Replace)
        throw InputError(Owner + ": " + Name + " exists; give -y (--overwrite) to replace it");
    if (Made && Created) Created->Note(Path);
    if (File.regular_ && ::ftruncate(Fd, 0) != 0)
        throw InputError(Owner + ": cannot empty " + Name + Reason(errno));
    return File;
}

OutputFile OutputFile::StandardOutput() {
    // owned_ stays false, so neither Close nor the destructor closes descriptor 1.
    OutputFile File;
    File.fd_ = STDOUT_FILENO;
    File.name_ = "standard output";
    File.regular_ = IsRegular(STDOUT_FILENO);
    return File;
}

OutputFile OutputFile::StandardError() {
    OutputFile File;
    File.fd_ = STDERR_FILENO;
    File.name_ = "standard error";
    File.regular_ = IsRegular(STDERR_FILENO);
    return File;
}

// The members start at their defaults, so the assignment finds owned_ false and closes nothing.
OutputFile::OutputFile(OutputFile&& Other) noexcept {
    *this = std::move(Other);
}

OutputFile& OutputFile::operator=(OutputFile&& Other) noexcept {
    if (this != &Other) {
        if (owned_) ::close(fd_);
        fd_ = Other.fd_;
        owned_ = Other.owned_;
        regular_ = Other.regular_;
        name_ = std::move(Other.name_);
        // The source gives up ownership, or both objects would close the same descriptor.
        Other.fd_ = -1;
        Other.owned_ = false;
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (owned_) ::close(fd_);
}

OutputFile::Written OutputFile::Write(const void* Data, size_t Size) {
    const auto* At = static_cast<const uint8_t*>(Data);
    while (Size) {
        const ssize_t Done = ::write(fd_, At, Size);
        if (Done > 0) {
            At += Done;
            Size -= static_cast<size_t>(Done);
            continue;
        }
        // Seen as an error only because main ignores SIGPIPE; by default the signal would end the
        // process.
        if (Done < 0 && errno == EPIPE) return Written::ReaderGone;
        if (Done < 0 && (errno == EINTR || errno == EAGAIN)) {
            // A regular file is always finished; a pipe or terminal only within the grace.
            if (StopRequested() && !regular_ && GraceLeft().count() == 0) return Written::CutShort;
            // The wait is at most 100 ms, so the stop check above is repeated even while the
            // reader is stalled.
            if (errno == EAGAIN) {
                // A descriptor someone left non-blocking: wait here as a blocking one would.
                pollfd Wait{fd_, POLLOUT, 0};
                ::poll(&Wait, 1, 100);
            }
            continue;
        }
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        throw RunError("cannot write " + name_ + Reason(Done < 0 ? errno : ENOSPC));
    }
    return Written::All;
}

void OutputFile::Close() {
    if (!owned_) return;
    // Cleared before the close, so that the destructor does not close the descriptor again when
    // this throws.
    owned_ = false;
    // Linux closes the descriptor even when close reports EINTR; only a true error is one.
    if (::close(fd_) != 0 && errno != EINTR)
        throw RunError("cannot write " + name_ + Reason(errno));
}

}  // namespace vcam
