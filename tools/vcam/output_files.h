// Where vcam opens and writes the files it makes: folders created on the way, a file that is an
// input or another output refused, and writes that give up on a stalled pipe after a stop signal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/vcam/file_ledger.h"

namespace vcam {

// Files and folders a command made while setting up, removed again should the setup fail, so
// that a refused command leaves nothing behind.
class CreatedFiles {
public:
    CreatedFiles() = default;
    CreatedFiles(const CreatedFiles&) = delete;
    CreatedFiles& operator=(const CreatedFiles&) = delete;
    ~CreatedFiles();  // removes what it holds: files, then each folder if still empty
    void Note(const std::string& Path) { paths_.push_back(Path); }
    // The setup succeeded: everything made stays.
    void Keep() { paths_.clear(); }

private:
    std::vector<std::string> paths_;  // in the order made
};

// Creates the folders missing on the way to Path, noting them in Created when given. Throws
// InputError "Owner: cannot create folder ..." or "... is not writable".
void PrepareFolder(const std::string& Path, const std::string& Owner, CreatedFiles* Created);

// Throws InputError "Owner: 'NAME' exists; give -y (--overwrite) to replace it" when Path names
// a regular file (through links too).
void RefuseExisting(const std::string& Path, const std::string& Owner);

// The files an earlier run left of the numbered name Pattern ("out/f-%04d.png"): the entries of
// its folder whose names FrameFileName could have written, in name order. Links are not
// followed; an entry that is not a regular file (a link, a folder) throws InputError, as -y
// replaces only regular files.
std::vector<std::string> EarlierFrames(const std::string& Pattern, const std::string& Owner);

class OutputFile {
public:
    enum class Written {
        All,
        ReaderGone,  // the reader of a pipe went away (EPIPE)
        CutShort,    // a stop signal's grace ran out on a pipe that took no more
    };

    // Opens Path for writing, creating it, and claims it for Owner in Ledger before emptying it,
    // so that a refused file is never truncated. An existing regular file is emptied only when
    // Replace, else refused ("... exists; give -y"); pipes and devices are written as they are.
    // Throws InputError "Owner: ..." when it cannot be opened or is refused (a file this open
    // created is removed again), Interrupted when a stop signal ends the wait for a FIFO's
    // reader. A file it creates is noted in Created when given.
    static OutputFile Open(const std::string& Path, FileLedger& Ledger, const std::string& Owner,
                           CreatedFiles* Created, bool Replace);
    static OutputFile StandardOutput();
    static OutputFile StandardError();

    OutputFile(OutputFile&& Other) noexcept;
    OutputFile& operator=(OutputFile&& Other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // "'out.y4m'" or "standard output", for messages.
    const std::string& Name() const { return name_; }

    // Writes all of Data, retrying what a signal interrupts. Throws RunError "cannot write NAME
    // (why)" on an error (a full disk, a file size limit).
    Written Write(const void* Data, size_t Size);
    // Closes the file (nothing for the standard streams); RunError when the close reports a
    // failed write.
    void Close();

private:
    OutputFile() = default;

    int fd_ = -1;
    bool owned_ = false;
    bool regular_ = false;
    std::string name_;
};

}  // namespace vcam
