// Datagram I/O with SCM_RIGHTS: one sendmsg or recvmsg per message.
#include "host/protocol/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace host::wire {
namespace {

// Sizes the control buffer in ReceiveMessage. Descriptors beyond it are dropped by the kernel,
// which then sets MSG_CTRUNC.
constexpr size_t kMaxFds = 4;

}  // namespace

bool SendMessage(int Socket, MessageHeader Header, const Piece* Body, size_t Pieces, int Fd) {
    // One entry is for the header, which leaves room for seven non-empty body pieces; an eighth
    // makes the call return false.
    iovec Vectors[8];
    size_t Count = 0, Total = 0;
    // The entry holds the address of Header, not a copy, so the BodySize stored further down is
    // still what gets sent.
    Vectors[Count++] = iovec{&Header, sizeof(Header)};
    for (const Piece& P : std::span(Body, Pieces)) {
        // Empty pieces take no entry, so callers may pass a null pointer with size 0.
        if (P.Size == 0) continue;
        if (Count == sizeof(Vectors) / sizeof(Vectors[0])) return false;
        Vectors[Count++] = iovec{const_cast<void*>(P.Data), P.Size};
        Total += P.Size;
    }
    if (Total + sizeof(Header) > kMaxMessage) return false;
    Header.BodySize = static_cast<uint32_t>(Total);

    msghdr Message{};
    Message.msg_iov = Vectors;
    Message.msg_iovlen = Count;
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))];
    // Without a descriptor the control fields stay zero and the message carries no ancillary data.
    if (Fd >= 0) {
        std::memset(Control, 0, sizeof(Control));
        Message.msg_control = Control;
        Message.msg_controllen = sizeof(Control);
        cmsghdr* C = CMSG_FIRSTHDR(&Message);
        C->cmsg_level = SOL_SOCKET;
        C->cmsg_type = SCM_RIGHTS;
        C->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(C), &Fd, sizeof(int));
    }
    for (;;) {
        const ssize_t Sent = ::sendmsg(Socket, &Message, MSG_NOSIGNAL);
        if (Sent >= 0) return static_cast<size_t>(Sent) == Total + sizeof(Header);
        if (errno != EINTR) return false;
    }
}

ReceiveResult ReceiveMessage(int Socket, std::vector<uint8_t>* Bytes, std::vector<UniqueFd>* Fds,
                             int TimeoutMs) {
    // Closes whatever the caller left in the vector from an earlier message.
    Fds->clear();
    if (TimeoutMs >= 0) {
        pollfd Wait{Socket, POLLIN, 0};
        int Ready;
        do {
            Ready = ::poll(&Wait, 1, TimeoutMs);
        } while (Ready < 0 && errno == EINTR);
        if (Ready < 0) return ReceiveResult::Failed;
        if (Ready == 0) return ReceiveResult::Timeout;
    }
    // The buffer is opened to the full limit for recvmsg and cut back to the received length
    // below.
    Bytes->resize(kMaxMessage);
    iovec Vector{Bytes->data(), Bytes->size()};
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr Message{};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
    ssize_t Received;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptors arrive, leaving no gap in which a
        // fork and exec could inherit them.
        Received = ::recvmsg(Socket, &Message, MSG_CMSG_CLOEXEC);
    } while (Received < 0 && errno == EINTR);
    if (Received < 0) {
        Bytes->clear();
        return errno == ECONNRESET ? ReceiveResult::Closed : ReceiveResult::Failed;
    }
    // Every descriptor that arrived gets an owner first, so none leaks on any way out.
    for (cmsghdr* C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C)) {
        if (C->cmsg_level != SOL_SOCKET || C->cmsg_type != SCM_RIGHTS) continue;
        // The length counts the control header as well: with two descriptors, CMSG_LEN(8) less
        // CMSG_LEN(0) is 8 bytes, so N is 2.
        const size_t N = (C->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t I = 0; I < N; ++I) {
            int Fd;
            std::memcpy(&Fd, CMSG_DATA(C) + I * sizeof(int), sizeof(int));
            Fds->emplace_back(Fd);
        }
    }
    Bytes->resize(static_cast<size_t>(Received));
    // A zero-byte read is taken as the peer's end of the connection. Real messages are never
    // empty, since each has a header.
    if (Received == 0) return ReceiveResult::Closed;
    if (Message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return ReceiveResult::Malformed;
    return ReceiveResult::Message;
}

bool SocketPair(UniqueFd* First, UniqueFd* Second) {
    int Fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Fds) != 0) return false;
    First->Reset(Fds[0]);
    Second->Reset(Fds[1]);
    return true;
}

UniqueFd ConnectTo(const char* Path, int* Error) {
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // Equality is refused too, because strcpy also writes the terminating zero: a 108-byte
    // sun_path takes 107 characters.
    if (std::strlen(Path) >= sizeof(Address.sun_path)) {
        *Error = ENAMETOOLONG;
        return UniqueFd();
    }
    std::strcpy(Address.sun_path, Path);
    UniqueFd Socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!Socket.Valid()) {
        *Error = errno;
        return UniqueFd();
    }
    int Result;
    do {
        Result =
            ::connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof(Address));
    } while (Result != 0 && errno == EINTR);
    if (Result != 0) {
        *Error = errno;
        // Returning an empty UniqueFd lets Socket close the unconnected descriptor; *Error was
        // saved before that close can change errno.
        return UniqueFd();
    }
    *Error = 0;
    return Socket;
}

}  // namespace host::wire
