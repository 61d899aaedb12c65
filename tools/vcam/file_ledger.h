// The files one command reads and writes, known by device and inode rather than by name, so that
// no capture is written over an input, over another capture, or into standard output or error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vcam {

// A file as the kernel knows it, whatever name reached it: its device and inode. A file that does
// not exist yet is known by its folder's device and inode and its own name (Leaf).
struct FileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    std::string Leaf;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of an open descriptor; nullopt for devices and terminals, which any number of
// inputs and outputs may share (two captures may both go to /dev/null).
std::optional<FileIdentity> IdentityOfDescriptor(int Fd);
// The identity of the file Path names, or of the place it would be created (its folder must
// exist); nullopt for devices and for a path that names neither.
std::optional<FileIdentity> IdentityOfPath(const std::string& Path);

class FileLedger {
public:
    // Notes an input read by Owner ("--feed 'raw:in.raw:640x480'").
    void NoteInput(const std::optional<FileIdentity>& Id, const std::string& Owner);
    // Notes standard output and standard error where they are files or pipes; a capture may
    // not write into them unless it is the capture to standard output itself.
    void NoteStandardStreams();
    // Notes an output of Owner, named Name ("'out.y4m'") in messages. Throws InputError
    // "NAME is the same file as ..." when it is an input or another owner's output; the same
    // owner may claim one file again (a picture rewritten at the end).
    void ClaimOutput(const std::optional<FileIdentity>& Id, const std::string& Owner,
                     const std::string& Name);

    // Throws as ClaimOutput would, without claiming: for a file Owner is about to remove (an
    // earlier run's frame), which must be no input and no other capture's file.
    void CheckRemovable(const std::optional<FileIdentity>& Id, const std::string& Owner,
                        const std::string& Name) const;

private:
    struct Use {
        std::string Owner;
        bool Input = false;
    };
    std::map<FileIdentity, Use> uses_;
};

}  // namespace vcam
