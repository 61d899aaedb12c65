// The socket's folder, lock and file: private by default, stale sockets replaced.
#include "host/server/socket_place.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/protocol/socket_io.h"

namespace host::server {
namespace {

// Finds a place for the service's socket and opens it there. ListenAt prepares the folder, takes
// the lock, clears away a dead socket, then binds and listens; the order matters, since the lock
// file needs the folder and an old socket may be removed only while the lock is held. A step that
// fails throws ServiceError, so a returned ListeningSocket is already listening. The two group
// helpers stand apart: one turns a name into an id, the other looks up a process's groups in
// /proc.
std::string Reason(int Error) {
    return std::strerror(Error);
}

// "/run/vcam/device" gives "/run/vcam", "/device" gives "/", and a bare "device" gives ".".
std::string FolderOf(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) return ".";
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}

// Makes Folder (and its parents, 0755 as mkdir -p would, the last one private) and checks it.
void PrepareFolder(const std::string& Folder, std::optional<gid_t> Group) {
    const mode_t Mode = Group ? 0750 : 0700;
    struct stat Info {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test below.
    if (::lstat(Folder.c_str(), &Info) != 0) {
        if (errno != ENOENT) throw ServiceError("folder '" + Folder + "': " + Reason(errno));
        const std::string Parent = FolderOf(Folder);
        // "/" and "." are their own parent, and there is nothing above them to make.
        if (Parent != Folder && ::access(Parent.c_str(), F_OK) != 0) {
            // The parents as mkdir -p makes them; only the last folder is private.
            for (size_t At = 0; At != std::string::npos;) {
                // For "/run/vcam" the passes make "/run" and then "/run/vcam", where find returns
                // npos and ends the loop. Results are ignored: parts that exist fail harmlessly,
                // and a real failure shows when Folder itself is made.
                const size_t Next = Parent.find('/', At + 1);
                const std::string Partial = Parent.substr(0, Next);
                if (!Partial.empty()) ::mkdir(Partial.c_str(), 0755);
                At = Next;
            }
        }
        // Another process may have made the folder in the meantime; it then goes through the same
        // checks as one that was there before.
        if (::mkdir(Folder.c_str(), Mode) != 0 && errno != EEXIST)
            throw ServiceError("cannot make folder '" + Folder + "': " + Reason(errno));
        if (::lstat(Folder.c_str(), &Info) != 0)
            throw ServiceError("folder '" + Folder + "': " + Reason(errno));
    }
    if (!S_ISDIR(Info.st_mode)) throw ServiceError("'" + Folder + "' is not a folder");
    // A folder's owner can replace the files in it whatever their own modes are.
    if (Info.st_uid != ::geteuid())
        throw ServiceError("folder '" + Folder + "' belongs to another user");
    // An owner of -1 leaves the owner unchanged. The group is set before the mode, so this chmod
    // does not open the folder to its former group.
    if (Group && Info.st_gid != *Group && ::chown(Folder.c_str(), static_cast<uid_t>(-1), *Group))
        throw ServiceError("cannot give folder '" + Folder + "' to the group: " + Reason(errno));
    // Corrects a mode that the umask reduced in mkdir, and tightens an existing folder, for
    // example from 0755 to 0700.
    if ((Info.st_mode & 07777) != Mode && ::chmod(Folder.c_str(), Mode) != 0)
        throw ServiceError("cannot make folder '" + Folder + "' private: " + Reason(errno));
}

}  // namespace

std::string DefaultSocketPath() {
    // A value that is unset, empty or not an absolute path is passed over.
    if (const char* Runtime = std::getenv("XDG_RUNTIME_DIR"); Runtime && *Runtime == '/')
        return std::string(Runtime) + "/vcam/device";
    if (::geteuid() == 0) return "/run/vcam/device";
    return "/tmp/vcam-" + std::to_string(::geteuid()) + "/device";
}

gid_t GroupByName(const std::string& Name) {
    const group* Found = ::getgrnam(Name.c_str());
    if (!Found) throw ServiceError("--group '" + Name + "': no such group");
    return Found->gr_gid;
}

bool ProcessInGroup(pid_t Pid, gid_t Group) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(Status, Line)) {
        if (Line.rfind("Groups:", 0) != 0) continue;
        // Skips the 7 characters of "Groups:"; the ids that follow are separated by white space.
        std::istringstream Groups(Line.substr(7));
        long Id;
        while (Groups >> Id) {
            if (static_cast<gid_t>(Id) == Group) return true;
        }
    }
    return false;
}

ListeningSocket ListenAt(const std::string& Path, std::optional<gid_t> Group) {
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // terminating zero.
    if (Path.empty() || Path.size() >= sizeof(Address.sun_path))
        throw ServiceError("--socket '" + Path + "': the path is empty or too long");
    std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
    PrepareFolder(FolderOf(Path), Group);

    ListeningSocket Result;
    Result.Path = Path;
    // The lock is held for the server's life: a second server finds it taken even while the
    // first is still binding.
    const std::string LockPath = Path + ".lock";
    Result.Lock.Reset(::open(LockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!Result.Lock.Valid())
        throw ServiceError("cannot open '" + LockPath + "': " + Reason(errno));
    // LOCK_NB fails at once instead of waiting for the other server. The kernel drops the lock
    // when its holder dies, so a leftover lock file does not block a new start.
    if (::flock(Result.Lock.Get(), LOCK_EX | LOCK_NB) != 0)
        throw ServiceError("a server is already running on '" + Path + "'");

    struct stat Info {};
    if (::lstat(Path.c_str(), &Info) == 0) {
        if (!S_ISSOCK(Info.st_mode))
            throw ServiceError("'" + Path + "' exists and is not a socket");
        int Error = 0;
        // Catches a server that answers on this path without holding the lock.
        if (wire::ConnectTo(Path.c_str(), &Error).Valid())
            throw ServiceError("a server is already running on '" + Path + "'");
        // Nobody answers: the socket of a server that died. Replace it.
        if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
            throw ServiceError("cannot remove the stale socket '" + Path + "': " + Reason(errno));
    }

    Result.Socket.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!Result.Socket.Valid()) throw ServiceError("socket: " + Reason(errno));
    // Created with its final mode, so that there is no moment when others may connect.
    const mode_t Former = ::umask(Group ? 0117 : 0177);
    // The umask turns 0777 into 0600, or 0660 with a group. It belongs to the whole process, so it
    // is restored before any error is thrown.
    const int Bound =
        ::bind(Result.Socket.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof(Address));
    const int BindError = errno;
    ::umask(Former);
    if (Bound != 0) throw ServiceError("cannot bind '" + Path + "': " + Reason(BindError));
    // Done before listen, so no client can connect until the group is right.
    if (Group && ::chown(Path.c_str(), static_cast<uid_t>(-1), *Group) != 0)
        throw ServiceError("cannot give '" + Path + "' to the group: " + Reason(errno));
    if (::listen(Result.Socket.Get(), 64) != 0)
        throw ServiceError("cannot listen on '" + Path + "': " + Reason(errno));
    return Result;
}

}  // namespace host::server
