// Files: "\DosDevices\X:" mapped to host folders, ZwCreateFile (open for reading) and ZwReadFile.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/kernel/handles.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/text.h"

using namespace host::impl;
namespace fs = std::filesystem;

namespace {

constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
// What the platform answers for a file-system entry it has no file for (a pipe, socket or
// device node kept as a reparse point that no file-system filter handles).
constexpr NTSTATUS kStatusIoReparseTagNotHandled = static_cast<NTSTATUS>(0xC0000279L);
constexpr ULONG_PTR kFileOpened = 1;  // IO_STATUS_BLOCK.Information of a successful open
constexpr ACCESS_MASK kReadAccess = GENERIC_READ | SYNCHRONIZE | FILE_READ_DATA |
                                    0x0008 /* FILE_READ_EA */ | 0x0080 /* FILE_READ_ATTRIBUTES */ |
                                    0x00020000 /* READ_CONTROL */;
// ByteOffset value meaning "the current position".
constexpr LONGLONG kUseFilePointerPosition = -2;

using FileId = std::pair<dev_t, ino_t>;

struct FileSystem {
    std::mutex Lock;                             // guards every member
    std::map<char, fs::path> Drives;             // upper-case letter -> host folder
    std::map<FileId, std::vector<ULONG>> Opens;  // share access of every open of a file
};

FileSystem& Files() {
    static FileSystem files;
    return files;
}

class FileObject final : public HandleObject {
public:
    FileObject(std::string Name, int Descriptor, FileId Id, ULONG ShareAccess, bool Directory)
        : Name(std::move(Name)),
          Descriptor(Descriptor),
          Id(Id),
          ShareAccess(ShareAccess),
          Directory(Directory) {}
    ~FileObject() override {
        ::close(Descriptor);
        FileSystem& files = Files();
        std::lock_guard<std::mutex> hold(files.Lock);
        auto& shares = files.Opens[Id];
        shares.erase(std::find(shares.begin(), shares.end(), ShareAccess));
        if (shares.empty()) files.Opens.erase(Id);
    }
    std::string Describe() const override { return "file " + Name; }

    const std::string Name;
    const int Descriptor;
    const FileId Id;
    const ULONG ShareAccess;
    const bool Directory;
    std::mutex Lock;        // guards Position
    uint64_t Position = 0;  // where a read without ByteOffset starts
};

bool ValidComponent(const std::string& name) {
    for (unsigned char c : name) {
        if (c < 0x20 || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|') {
            return false;
        }
    }
    return true;
}

// The entry of Folder named Name without regard to ASCII case (an exact match first).
std::optional<fs::path> FindEntry(const fs::path& folder, const std::string& name) {
    std::error_code error;
    if (fs::exists(folder / name, error)) return folder / name;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (EqualsIgnoringCase(it->path().filename().string(), name)) return it->path();
    }
    return std::nullopt;
}

// Resolves "\DosDevices\X:\a\b" to the drive's folder and the names below it as they are
// spelled there. ".." is resolved on the names, and at the drive's root it stays there, as a
// drive root cannot be climbed above. Links are not judged here: OpenBeneath does that.
NTSTATUS Resolve(const std::string& objectName, fs::path& root, fs::path& relative) {
    std::string_view rest = objectName;
    bool prefixed = false;
    for (std::string_view prefix : {"\\DosDevices\\", "\\??\\"}) {
        if (rest.size() >= prefix.size() &&
            EqualsIgnoringCase(rest.substr(0, prefix.size()), prefix)) {
            rest.remove_prefix(prefix.size());
            prefixed = true;
            break;
        }
    }
    if (!prefixed) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (rest.size() < 2 || rest[1] != ':' || !std::isalpha(static_cast<unsigned char>(rest[0])) ||
        (rest.size() > 2 && rest[2] != '\\')) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    {
        FileSystem& files = Files();
        std::lock_guard<std::mutex> hold(files.Lock);
        auto drive = files.Drives.find(letter);
        if (drive == files.Drives.end()) return STATUS_OBJECT_PATH_NOT_FOUND;
        root = drive->second;
    }
    rest.remove_prefix(2);

    std::vector<std::string> names;
    while (!rest.empty()) {
        const size_t slash = rest.find('\\');
        const std::string name(rest.substr(0, slash));
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        if (!ValidComponent(name)) return STATUS_OBJECT_NAME_INVALID;
        names.push_back(name);
    }

    fs::path current = root;
    std::error_code error;
    if (!fs::is_directory(current, error)) return STATUS_OBJECT_PATH_NOT_FOUND;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        auto entry = FindEntry(current, names[i]);
        if (!entry) return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        if (!last && !fs::is_directory(*entry, error)) return STATUS_OBJECT_PATH_NOT_FOUND;
        current = *entry;
        relative /= entry->filename();
    }
    return STATUS_SUCCESS;
}

NTSTATUS StatusOfErrno(int error) {
    switch (error) {
        case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EXDEV:  // a link that leads out of the drive's folder
        case ELOOP: return STATUS_ACCESS_DENIED;
        default: return STATUS_UNSUCCESSFUL;
    }
}

// Set by tests to take the path a kernel without openat2 takes.
std::atomic<bool> ForceOpenFallback{false};

class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int Descriptor = -1) : descriptor_(Descriptor) {}
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor() { reset(); }
    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }
    void reset(int Descriptor = -1) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = Descriptor;
    }

private:
    int descriptor_;
};

// openat2 with RESOLVE_BENEATH: no name, ".." or link, absolute or not, leads out of Folder, and
// no /proc magic link is followed. -1 with ENOSYS where the kernel (or an emulator) lacks it.
int OpenAt2Beneath(int Folder, const char* Relative, int Flags) {
#ifdef SYS_openat2
    if (!ForceOpenFallback.load()) {
        open_how how{};
        how.flags = static_cast<uint64_t>(Flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long descriptor = ::syscall(SYS_openat2, Folder, Relative, &how, sizeof(how));
        // A sandbox that does not know the call may answer EPERM instead of ENOSYS.
        if (descriptor >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return static_cast<int>(descriptor);
        }
    }
#else
    (void)Folder;
    (void)Relative;
    (void)Flags;
#endif
    errno = ENOSYS;
    return -1;
}

// Whether the open descriptor names Folder or something below it, by the path the kernel keeps
// for it: the check for kernels without openat2, made on what was opened rather than on names.
bool OpenedBeneath(int Descriptor, const fs::path& Folder) {
    std::error_code error;
    const std::string folder = fs::canonical(Folder, error).string();
    if (error) return false;
    const std::string target =
        fs::read_symlink("/proc/self/fd/" + std::to_string(Descriptor), error).string();
    if (error) return false;
    if (folder == "/") return true;
    return target == folder ||
           (target.size() > folder.size() && target.compare(0, folder.size(), folder) == 0 &&
            target[folder.size()] == '/');
}

// Opens Relative below Root for reading. Nothing outside Root is opened, however the links inside
// it point, and nothing but a regular file or a folder: the entry is first reached with O_PATH,
// which opens nothing, its type checked, and only then is it opened itself, through that
// descriptor, so that a FIFO or a device never has its open (which may block, or act) run.
NTSTATUS OpenBeneath(const fs::path& Root, const fs::path& Relative, UniqueDescriptor& File,
                     struct stat& Info) {
    const std::string relative = Relative.empty() ? std::string(".") : Relative.string();
    UniqueDescriptor folder(::open(Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return STATUS_OBJECT_PATH_NOT_FOUND;
    UniqueDescriptor located(OpenAt2Beneath(folder.get(), relative.c_str(), O_PATH | O_CLOEXEC));
    if (located.get() < 0 && errno != ENOSYS) return StatusOfErrno(errno);
    if (located.get() < 0) {
        located.reset(::openat(folder.get(), relative.c_str(), O_PATH | O_CLOEXEC));
        if (located.get() < 0) return StatusOfErrno(errno);
        if (!OpenedBeneath(located.get(), Root)) return STATUS_ACCESS_DENIED;
    }
    if (::fstat(located.get(), &Info) != 0) return STATUS_UNSUCCESSFUL;
    if (!S_ISREG(Info.st_mode) && !S_ISDIR(Info.st_mode)) return kStatusIoReparseTagNotHandled;
    // O_NONBLOCK as well, should the entry have changed kind since it was looked at.
    File.reset(::open(("/proc/self/fd/" + std::to_string(located.get())).c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (File.get() < 0) return StatusOfErrno(errno);
    struct stat opened;
    if (::fstat(File.get(), &opened) != 0 || opened.st_dev != Info.st_dev ||
        opened.st_ino != Info.st_ino) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                  POBJECT_ATTRIBUTES ObjectAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                  ULONG CreateOptions, PVOID EaBuffer) {
    if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory || EaBuffer) return STATUS_NOT_SUPPORTED;
    // The host opens existing files for reading only.
    if (CreateDisposition != FILE_OPEN) return STATUS_NOT_SUPPORTED;
    if (DesiredAccess & ~kReadAccess) return STATUS_ACCESS_DENIED;

    const std::string name = CountedToUtf8(ObjectAttributes->ObjectName);
    fs::path root;
    fs::path relative;
    NTSTATUS status = Resolve(name, root, relative);
    if (!NT_SUCCESS(status)) return status;

    UniqueDescriptor file;
    struct stat info;
    status = OpenBeneath(root, relative, file, info);
    if (!NT_SUCCESS(status)) return status;
    const bool directory = S_ISDIR(info.st_mode);
    if (directory && (CreateOptions & FILE_NON_DIRECTORY_FILE)) return kStatusFileIsADirectory;
    const FileId id{info.st_dev, info.st_ino};
    {
        // Every open here reads: it conflicts with an open that does not share reading, and
        // when it does not share reading itself, with any other open.
        FileSystem& files = Files();
        std::lock_guard<std::mutex> hold(files.Lock);
        auto& shares = files.Opens[id];
        bool conflict = !shares.empty() && !(ShareAccess & FILE_SHARE_READ);
        for (ULONG other : shares) conflict = conflict || !(other & FILE_SHARE_READ);
        if (conflict) return STATUS_SHARING_VIOLATION;
        shares.push_back(ShareAccess);
    }
    *FileHandle = InsertHandle(
        std::make_shared<FileObject>(name, file.release(), id, ShareAccess, directory));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    (void)AllocationSize;
    (void)FileAttributes;
    (void)EaLength;
    RequirePassive("ZwCreateFile");
    if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = OpenFile(FileHandle, DesiredAccess, ObjectAttributes, ShareAccess,
                                     CreateDisposition, CreateOptions, EaBuffer);
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = NT_SUCCESS(status) ? kFileOpened : 0;
    return status;
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key) {
    (void)Event;
    (void)ApcRoutine;
    (void)ApcContext;
    (void)Key;
    RequirePassive("ZwReadFile");
    auto object = LookupHandle(FileHandle);
    auto file = std::dynamic_pointer_cast<FileObject>(object);
    if (!file) {
        if (object) return STATUS_OBJECT_TYPE_MISMATCH;
        host::ReportVerifierFailure("INVALID_HANDLE", "ZwReadFile with a handle that is not open");
        return STATUS_INVALID_HANDLE;
    }
    if (!IoStatusBlock || (!Buffer && Length != 0)) return STATUS_INVALID_PARAMETER;
    IoStatusBlock->Information = 0;
    if (file->Directory) return IoStatusBlock->Status = STATUS_INVALID_DEVICE_REQUEST;

    std::lock_guard<std::mutex> hold(file->Lock);
    uint64_t offset = file->Position;
    if (ByteOffset && ByteOffset->QuadPart != kUseFilePointerPosition) {
        if (ByteOffset->QuadPart < 0) return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
        offset = static_cast<uint64_t>(ByteOffset->QuadPart);
    }
    size_t done = 0;
    while (done < Length) {
        const ssize_t got = ::pread(file->Descriptor, static_cast<char*>(Buffer) + done,
                                    Length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return IoStatusBlock->Status = STATUS_UNSUCCESSFUL;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    if (done == 0 && Length != 0) return IoStatusBlock->Status = STATUS_END_OF_FILE;
    file->Position = offset + done;
    IoStatusBlock->Information = done;
    return IoStatusBlock->Status = STATUS_SUCCESS;
}

namespace host {

void MapDrive(char Letter, const std::filesystem::path& Folder) {
    if (!std::isalpha(static_cast<unsigned char>(Letter))) {
        ReportVerifierFailure(
            "HOST_API",
            std::string("MapDrive with a drive letter that is not a letter: ") + Letter);
        return;
    }
    std::error_code error;
    fs::path folder = fs::absolute(Folder, error);
    FileSystem& files = Files();
    std::lock_guard<std::mutex> hold(files.Lock);
    files.Drives[static_cast<char>(std::toupper(static_cast<unsigned char>(Letter)))] =
        error ? Folder : folder;
}

void UnmapDrive(char Letter) {
    FileSystem& files = Files();
    std::lock_guard<std::mutex> hold(files.Lock);
    files.Drives.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(Letter))));
}

void ClearDrives() {
    FileSystem& files = Files();
    std::lock_guard<std::mutex> hold(files.Lock);
    files.Drives.clear();
}

void ForceDriveOpenFallback(bool Force) {
    ForceOpenFallback.store(Force);
}

}  // namespace host
