// File identities by device and inode, and the ledger that refuses a capture onto a file in use.
#include "tools/vcam/file_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// Turns files into comparable keys and maps each key to its first recorded user, so that a later
// claim can be compared with it. An existing regular file, FIFO or socket is keyed by device and
// inode with an empty Leaf; other existing kinds give nullopt, which the ledger methods skip.
// Inputs and standard streams have to be noted before outputs are claimed, because a claim is
// compared only with what the map holds at that moment.
std::optional<FileIdentity> IdentityOfStat(const struct stat& Info) {
    if (!S_ISREG(Info.st_mode) && !S_ISFIFO(Info.st_mode) && !S_ISSOCK(Info.st_mode))
        return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(Info.st_dev), static_cast<uint64_t>(Info.st_ino), {}};
}

}  // namespace

std::optional<FileIdentity> IdentityOfDescriptor(int Fd) {
    struct stat Info;
    if (::fstat(Fd, &Info) != 0) return std::nullopt;
    return IdentityOfStat(Info);
}

std::optional<FileIdentity> IdentityOfPath(const std::string& Path) {
    struct stat Info;
    if (::stat(Path.c_str(), &Info) == 0) return IdentityOfStat(Info);
    std::filesystem::path Folder = std::filesystem::path(Path).parent_path();
    if (Folder.empty()) Folder = ".";
    if (::stat(Folder.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(Info.st_dev), static_cast<uint64_t>(Info.st_ino),
                        std::filesystem::path(Path).filename().string()};
}

void FileLedger::NoteInput(const std::optional<FileIdentity>& Id, const std::string& Owner) {
    // emplace leaves an existing entry alone, so a file read by two owners stays under the first
    // one's name.
    if (Id) uses_.emplace(*Id, Use{Owner, true});
}

void FileLedger::NoteStandardStreams() {
    // Either may also be the capture to standard output; that capture claims nothing.
    if (const auto Out = IdentityOfDescriptor(STDOUT_FILENO))
        uses_.emplace(*Out, Use{"standard output", false});
    // With both streams sent to one file this emplace changes nothing, and the entry stays
    // "standard output".
    if (const auto Err = IdentityOfDescriptor(STDERR_FILENO))
        uses_.emplace(*Err, Use{"standard error", false});
}

void FileLedger::CheckRemovable(const std::optional<FileIdentity>& Id, const std::string& Owner,
                                const std::string& Name) const {
    if (!Id) return;
    const auto At = uses_.find(*Id);
    // A matching Owner helps only against an output's entry: a file noted as an input is refused
    // even to the owner that reads it.
    if (At == uses_.end() || (!At->second.Input && At->second.Owner == Owner)) return;
    throw InputError(Owner + ": " + Name + " is the same file as " +
                     (At->second.Input ? "the input of " : "") + At->second.Owner);
}

void FileLedger::ClaimOutput(const std::optional<FileIdentity>& Id, const std::string& Owner,
                             const std::string& Name) {
    if (!Id) return;
    const auto [At, Added] = uses_.emplace(*Id, Use{Owner, false});
    if (Added || (!At->second.Input && At->second.Owner == Owner)) return;
    throw InputError(Owner + ": " + Name + " is the same file as " +
                     (At->second.Input ? "the input of " : "") + At->second.Owner);
}

}  // namespace vcam
