// Sending and receiving whole datagrams, with descriptors, on a Unix seqpacket socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "host/protocol/shared_memory.h"
#include "host/protocol/wire.h"

namespace host::wire {

// One piece of a datagram's body.
struct Piece {
    const void* Data;
    size_t Size;
};

// Sends one datagram: Header (BodySize set here from the pieces) and the pieces in order, with
// Fd (when >= 0) attached. False when the peer has gone, the send timed out, or the datagram
// would exceed kMaxMessage. Never raises SIGPIPE.
bool SendMessage(int Socket, MessageHeader Header, const Piece* Body, size_t Count, int Fd = -1);
inline bool SendMessage(int Socket, MessageHeader Header, std::initializer_list<Piece> Body,
                        int Fd = -1) {
    return SendMessage(Socket, Header, Body.begin(), Body.size(), Fd);
}

enum class ReceiveResult { Message, Closed, Malformed, Timeout, Failed };

// Receives one datagram into *Bytes (resized to it) and the descriptors that came with it (at
// most 4; more are closed at once and make the datagram Malformed, as does a cut one). Waits at
// most TimeoutMs (negative: for ever).
ReceiveResult ReceiveMessage(int Socket, std::vector<uint8_t>* Bytes, std::vector<UniqueFd>* Fds,
                             int TimeoutMs);

// A connected pair (tests) and a client's connection to Path.
bool SocketPair(UniqueFd* First, UniqueFd* Second);
UniqueFd ConnectTo(const char* Path, int* Error);

}  // namespace host::wire
