// Where the service's socket lives: the default path, a private folder, one server at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "host/protocol/shared_memory.h"

namespace host::server {

// Why the service cannot start or a client cannot reach it; one line naming the path at fault.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// $XDG_RUNTIME_DIR/vcam/device; /run/vcam/device for root; else /tmp/vcam-UID/device.
std::string DefaultSocketPath();

// The listening socket at Path, and the lock that says this process serves it.
struct ListeningSocket {
    wire::UniqueFd Socket;
    wire::UniqueFd Lock;
    std::string Path;
};

// Makes Path's folder (0700, or 0750 with its group set to Group), refuses a folder that
// another user owns or that others may write, takes the folder's lock (a server already there:
// ServiceError "a server is already running on PATH"), replaces a stale socket file left by a
// server that died, and listens on a socket created 0600 (0660 with Group).
ListeningSocket ListenAt(const std::string& Path, std::optional<gid_t> Group);

// The group named Name; ServiceError for an unknown one.
gid_t GroupByName(const std::string& Name);

// Whether the process Pid has Group among its groups (from /proc).
bool ProcessInGroup(pid_t Pid, gid_t Group);

}  // namespace host::server
