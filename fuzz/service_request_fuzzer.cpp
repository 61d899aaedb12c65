// Fuzz target: what a client process sends the device service. The input is a run of datagrams
// (each a 16-bit length and its bytes), checked by the request decoder and then served by a real
// connection over a socket pair, against the driver loaded on the virtual clock. A MapRegion
// datagram carries a sealed memfd, as a client's does. Any datagram may be malformed; the server
// must answer or close, never crash, and leave nothing behind when the connection ends.
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "host/protocol/shared_memory.h"
#include "host/protocol/socket_io.h"
#include "host/server/connection.h"
#include "host/server/request_decoder.h"

namespace {

constexpr size_t kLongestDatagram = 4096;
constexpr size_t kRegionBytes = 64 * 1024;

class FixedStatus : public host::server::StatusSource {
public:
    host::server::ServiceStatus Snapshot() override {
        host::server::ServiceStatus Status;
        Status.Slots.resize(4);
        Status.Consumers.resize(3);
        return Status;
    }
};

// The decoder's promise: whatever it accepts points inside the datagram.
void CheckDecoded(const std::vector<uint8_t>& Bytes, size_t Fds) {
    host::server::DecodedRequest Request;
    std::string Why;
    if (!host::server::DecodeRequest(Bytes.data(), Bytes.size(), Fds, &Request, &Why)) {
        fuzz::Require(!Why.empty(), "a refusal without a reason");
        return;
    }
    const uint8_t* End = Bytes.data() + Bytes.size();
    fuzz::Require(Request.Tail >= Bytes.data() && Request.Tail + Request.TailSize <= End,
                  "the decoded tail lies outside the datagram");
    if (Request.Inline) {
        fuzz::Require(Request.Inline >= Request.Tail && Request.Inline + Request.InlineSize <= End,
                      "the decoded inline data lies outside the datagram");
    }
}

void ServeInput(fuzz::InputReader& Input) {
    const bool Greet = (Input.Byte() & 1) == 0;
    host::wire::UniqueFd ServerEnd, ClientEnd;
    fuzz::Require(host::wire::SocketPair(&ServerEnd, &ClientEnd), "no socket pair");

    if (Greet) {
        const host::wire::HelloRequest Hello{host::wire::kMagic, host::wire::kVersion};
        host::wire::SendMessage(ClientEnd.Get(),
                                {static_cast<uint32_t>(host::wire::MessageType::Hello), 1, 0, 0, 0},
                                {{&Hello, sizeof(Hello)}});
    }
    while (!Input.Empty()) {
        const size_t Length = std::min<size_t>(Input.U16(), kLongestDatagram);
        const std::vector<uint8_t> Bytes = Input.Bytes(Length);
        uint32_t Type = 0;
        if (Bytes.size() >= sizeof(Type)) std::memcpy(&Type, Bytes.data(), sizeof(Type));
        host::wire::MappedMemory Region;
        if (Type == static_cast<uint32_t>(host::wire::MessageType::MapRegion)) {
            std::string Why;
            Region = host::wire::MappedMemory::Create(kRegionBytes, &Why);
        }
        CheckDecoded(Bytes, Region.Data() ? 1 : 0);
        msghdr Message{};
        iovec Vector{const_cast<uint8_t*>(Bytes.data()), Bytes.size()};
        Message.msg_iov = &Vector;
        Message.msg_iovlen = 1;
        alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
        if (Region.Data()) {
            const int Fd = Region.Fd();
            Message.msg_control = Control;
            Message.msg_controllen = sizeof(Control);
            cmsghdr* C = CMSG_FIRSTHDR(&Message);
            C->cmsg_level = SOL_SOCKET;
            C->cmsg_type = SCM_RIGHTS;
            C->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(C), &Fd, sizeof(Fd));
        }
        ::sendmsg(ClientEnd.Get(), &Message, MSG_NOSIGNAL);
    }
    ::shutdown(ClientEnd.Get(), SHUT_WR);

    // The replies are read and dropped, so that the server never waits on a full socket.
    std::thread Drain([&ClientEnd] {
        std::vector<uint8_t> Bytes;
        std::vector<host::wire::UniqueFd> Fds;
        while (host::wire::ReceiveMessage(ClientEnd.Get(), &Bytes, &Fds, -1) ==
               host::wire::ReceiveResult::Message) {
        }
    });
    {
        FixedStatus Status;
        host::server::Connection Link(std::move(ServerEnd), {1, 0, 0}, Status, {});
        Link.Serve();
    }
    Drain.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    return fuzz::RunWithLoadedDriver(Data, Size, ServeInput);
}
