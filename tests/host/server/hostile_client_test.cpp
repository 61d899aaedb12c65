// A client the server must not trust: malformed datagrams close that connection only; requests
// beyond their limits, on handles of another connection or with memory that is not a sealed
// memfd get an error reply; the server serves everyone else throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "control/feed_interface.h"
#include "host/client/ks_object.h"
#include "host/protocol/socket_io.h"
#include "host/server/device_server.h"
#include "platform/ks.h"
#include "tests/host/server/service_fixture.h"

namespace {

using host::client::RemoteTransport;
using host::wire::MessageHeader;
using host::wire::MessageType;
using host::wire::UniqueFd;
using service_test::ServerProcess;
using service_test::SocketFolder;

// Lets the reply to a request sent by hand with Call be compared with the STATUS_ constants, as
// the typed methods' results are.
NTSTATUS StatusOf(const RemoteTransport::Reply& R) {
    return static_cast<NTSTATUS>(R.Head.Status);
}

// Connects and greets by hand; the socket is then the test's to misuse.
UniqueFd Greeted(const std::string& Socket) {
    int Error = 0;
    UniqueFd Fd = host::wire::ConnectTo(Socket.c_str(), &Error);
    const host::wire::HelloRequest Hello{host::wire::kMagic, host::wire::kVersion};
    host::wire::SendMessage(Fd.Get(), {static_cast<uint32_t>(MessageType::Hello), 1, 0, 0, 0},
                            {{&Hello, sizeof(Hello)}});
    std::vector<uint8_t> Bytes;
    std::vector<UniqueFd> Fds;
    // The greeting's reply is taken off the socket here. Left unread, it would be what ClosedAfter
    // receives, and the close behind it would go unseen.
    EXPECT_EQ(host::wire::ReceiveMessage(Fd.Get(), &Bytes, &Fds, 5000),
              host::wire::ReceiveResult::Message);
    return Fd;
}

// The server answers a malformed datagram by closing the connection: the next receive sees it.
bool ClosedAfter(int Socket) {
    // Makes a single receive: a reply of any kind, even one with an error status, or no answer in
    // time counts as not closed.
    std::vector<uint8_t> Bytes;
    std::vector<UniqueFd> Fds;
    return host::wire::ReceiveMessage(Socket, &Bytes, &Fds, 5000) ==
           host::wire::ReceiveResult::Closed;
}

// Builds header and body as one block of bytes. With the defaults the header matches the body;
// BodySizeSkew makes it claim another size, so 8 bytes with a skew of +4 are announced as 12.
std::vector<uint8_t> Datagram(uint32_t Type, uint64_t Handle, std::vector<uint8_t> Body,
                              int BodySizeSkew = 0, uint32_t Reserved = 0) {
    const MessageHeader Header{Type, 7, Handle,
                               static_cast<uint32_t>(static_cast<int>(Body.size()) + BodySizeSkew),
                               Reserved};
    std::vector<uint8_t> Bytes(sizeof(Header));
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    // Growing the vector keeps the header already copied to its front.
    Bytes.resize(sizeof(Header) + Body.size());
    // An empty vector's data may be null, which memcpy must not be given even for zero bytes.
    if (!Body.empty()) std::memcpy(Bytes.data() + sizeof(Header), Body.data(), Body.size());
    return Bytes;
}

class HostileClientTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so no two tests share a socket path. The
    // folder outlives the ServerProcess in the test body, which is destroyed first.
    SocketFolder Folder;
};

TEST_F(HostileClientTest, MalformedDatagramsCloseThatConnectionOnly) {
    ServerProcess Server(Folder.Socket());
    ASSERT_TRUE(Server.Running());
    auto Bystander = service_test::Connect(Folder.Socket());
    ASSERT_TRUE(Bystander);
    host::ks::Handle Kept = 0;
    // Opened before the malformed traffic and used again after it, so the last check covers the
    // handle as well as the connection.
    ASSERT_EQ(Bystander->OpenFilter(0, &Kept), STATUS_SUCCESS);

    const auto Open = static_cast<uint32_t>(MessageType::OpenFilter);
    const auto Close = static_cast<uint32_t>(MessageType::Close);
    const std::vector<uint8_t> Eight(8, 0);
    struct Case {
        const char* What;
        std::vector<uint8_t> Bytes;
    };
    const Case Cases[] = {
        {"shorter than a header", std::vector<uint8_t>(10, 0)},
        {"body size not the datagram's", Datagram(Open, 0, Eight, +4)},
        {"reserved field set", Datagram(Open, 0, Eight, 0, 1)},
        {"unknown type", Datagram(999, 0, Eight)},
        {"a reply type", Datagram(Open | host::wire::kReplyBit, 0, Eight)},
        {"an event type", Datagram(static_cast<uint32_t>(MessageType::BufferDone), 0, Eight)},
        {"body too short", Datagram(Open, 0, std::vector<uint8_t>(4, 0))},
        {"body too long", Datagram(Open, 0, std::vector<uint8_t>(12, 0))},
        {"a handle where none belongs", Datagram(Open, 5, Eight)},
        {"no handle where one belongs", Datagram(Close, 0, {})},
        {"automation request longer than the body",
         Datagram(static_cast<uint32_t>(MessageType::Property), 5,
                  [] {
                      // The first four bytes claim a request of 1000 bytes, though the whole body
                      // has only 24.
                      std::vector<uint8_t> B(24, 0);
                      const uint32_t RequestSize = 1000;
                      std::memcpy(B.data(), &RequestSize, 4);
                      return B;
                  }())},
        // Larger than any message: the socket cuts it, and a cut datagram is malformed.
        {"oversized", Datagram(Open, 0, std::vector<uint8_t>(host::wire::kMaxMessage + 64, 0))},
    };
    for (const Case& C : Cases) {
        // Each case needs a connection of its own, since the one before should be closed by now.
        UniqueFd Socket = Greeted(Folder.Socket());
        // Sent raw, so that the bytes leave exactly as built. MSG_NOSIGNAL turns a peer that has
        // already closed into an error return; SIGPIPE would end the whole test program.
        ASSERT_GE(::send(Socket.Get(), C.Bytes.data(), C.Bytes.size(), MSG_NOSIGNAL), 0) << C.What;
        EXPECT_TRUE(ClosedAfter(Socket.Get())) << C.What;
    }
    // A request before the greeting, and a descriptor on a request that takes none.
    {
        int Error = 0;
        // No Hello is sent here. The datagram itself is well formed, so the missing greeting is
        // the one thing wrong with it.
        UniqueFd Socket = host::wire::ConnectTo(Folder.Socket().c_str(), &Error);
        const std::vector<uint8_t> Bytes = Datagram(Open, 0, Eight);
        ASSERT_GE(::send(Socket.Get(), Bytes.data(), Bytes.size(), MSG_NOSIGNAL), 0);
        EXPECT_TRUE(ClosedAfter(Socket.Get())) << "before the greeting";
    }
    {
        UniqueFd Socket = Greeted(Folder.Socket());
        UniqueFd Spare(::memfd_create("spare", MFD_CLOEXEC));
        // Header and body are valid for OpenFilter, which leaves the extra descriptor as the only
        // reason to close.
        const host::wire::OpenFilterRequest Body{0, 0};
        host::wire::SendMessage(Socket.Get(), {Open, 2, 0, 0, 0}, {{&Body, sizeof(Body)}},
                                Spare.Get());
        EXPECT_TRUE(ClosedAfter(Socket.Get())) << "a descriptor on OpenFilter";
    }
    // The bystander never noticed.
    std::vector<std::vector<uint8_t>> Ranges;
    EXPECT_EQ(Bystander->GetPinDataRanges(Kept, 0, &Ranges), STATUS_SUCCESS);
    EXPECT_FALSE(Ranges.empty());
    Bystander.reset();
    // Stopping by hand checks the exit status here; the destructor then finds nothing running and
    // does not stop it again.
    EXPECT_EQ(Server.Stop(), 0);
}

TEST_F(HostileClientTest, RequestsBeyondLimitsGetErrorReplies) {
    ServerProcess Server(Folder.Socket());
    ASSERT_TRUE(Server.Running());
    auto Owner = service_test::Connect(Folder.Socket());
    auto Stranger = service_test::Connect(Folder.Socket());
    ASSERT_TRUE(Owner && Stranger);
    host::ks::Handle Filter = 0;
    ASSERT_EQ(Owner->OpenFilter(0, &Filter), STATUS_SUCCESS);

    // Another connection's handle, and one nobody opened, are no handles at all.
    std::vector<std::vector<uint8_t>> Ranges;
    EXPECT_EQ(Stranger->GetPinDataRanges(Filter, 0, &Ranges), STATUS_INVALID_HANDLE);
    // The refused close must also leave the owner's filter open: the owner goes on using the same
    // handle below.
    EXPECT_EQ(Stranger->Close(Filter), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Owner->GetPinDataRanges(Filter + 1000, 0, &Ranges), STATUS_INVALID_HANDLE);
    KSSTATE State;
    EXPECT_EQ(Owner->GetPinState(Filter, &State), STATUS_INVALID_HANDLE);  // a filter, not a pin

    // An intersection buffer larger than a reply can carry.
    ASSERT_EQ(Owner->GetPinDataRanges(Filter, 0, &Ranges), STATUS_SUCCESS);
    // Asks for 1 GiB (1073741824 bytes). The answer is an error reply and not a closed connection,
    // so the owner can carry on with the cases below.
    EXPECT_EQ(Owner->Intersect(Filter, 0, Ranges[0], 1u << 30).Status, STATUS_INVALID_PARAMETER);

    // Memory that is not a memfd sealed against shrinking, or shorter than claimed.
    auto Map = [&](int Fd, uint64_t Size) {
        // Sends the claimed size and the descriptor separately, so that the two can disagree.
        const host::wire::MapRegionRequest Body{Size};
        return StatusOf(Owner->Call(MessageType::MapRegion, 0, {{&Body, sizeof(Body)}}, Fd));
    };
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    UniqueFd Reader(Pipe[0]), Writer(Pipe[1]);
    EXPECT_EQ(Map(Reader.Get(), 4096), STATUS_INVALID_PARAMETER) << "a pipe";
    // Without MFD_ALLOW_SEALING a memfd can never be given the seal against shrinking. Its length
    // is made right below, so the seal is all it lacks. Touching mapped pages that a client has
    // since cut off would raise SIGBUS in the server.
    UniqueFd Unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(Unsealed.Get(), 4096), 0);
    EXPECT_EQ(Map(Unsealed.Get(), 4096), STATUS_INVALID_PARAMETER) << "unsealed";
    std::string Why;
    host::wire::MappedMemory Sealed = host::wire::MappedMemory::Create(4096, &Why);
    ASSERT_TRUE(Sealed.Data()) << Why;
    EXPECT_EQ(Map(Sealed.Fd(), 8192), STATUS_INVALID_PARAMETER) << "shorter than claimed";
    // This claim is also longer than the 4096 bytes behind it, yet the status expected is the one
    // for resources: the size limit takes precedence over the comparison with the real length.
    EXPECT_EQ(Map(Sealed.Fd(), host::wire::kMaxSharedBytes + 1), STATUS_INSUFFICIENT_RESOURCES);

    // Buffers and data outside their region, misaligned, or in no region.
    auto Block = Owner->Allocate(4096);
    ASSERT_TRUE(Block);
    std::vector<uint8_t> Wanted = Ranges[0];
    KS_DATARANGE_VIDEO Range;
    // Copied out, changed and copied back, because the bytes of a vector are not a
    // KS_DATARANGE_VIDEO object to be written through a cast pointer. Whatever follows the
    // structure in Wanted stays as it was.
    std::memcpy(&Range, Wanted.data(), sizeof(Range));
    // The unit is 100 ns, so 333333 is one thirtieth of a second.
    Range.VideoInfoHeader.AvgTimePerFrame = 333333;
    std::memcpy(Wanted.data(), &Range, sizeof(Range));
    // The format that the intersection returns is what CreatePin takes below.
    const auto Format = Owner->Intersect(Filter, 0, Wanted, 4096);
    ASSERT_EQ(Format.Status, STATUS_SUCCESS);
    host::ks::Handle Pin = 0;
    ASSERT_EQ(Owner->CreatePin(Filter, 0, Format.Data, &Pin), STATUS_SUCCESS);
    // The pin is paused and never set to run. The checks below count on buffers staying queued.
    ASSERT_EQ(Owner->SetPinState(Pin, KSSTATE_PAUSE, nullptr), STATUS_SUCCESS);
    struct QueueCase {
        const char* What;
        uint32_t Region;
        uint32_t Size;
        uint64_t Offset;
    };
    // The block has 4096 bytes. "Past the end" runs from 8 to 4104; "wrapping" starts at 2^64 - 9,
    // and adding 4294967295 in 64 bits gives only 4294967286. "Misaligned" would fit, ending at
    // 67, so only its offset is wrong.
    const QueueCase Queues[] = {
        {"past the end", Block->Region(), 4096, 8},
        {"offset beyond", Block->Region(), 8, 1ull << 62},
        {"wrapping", Block->Region(), 0xFFFFFFFF, ~0ull - 8},
        {"misaligned", Block->Region(), 64, 3},
        {"empty", Block->Region(), 0, 0},
        {"no region", 999, 64, 0},
    };
    for (const QueueCase& Q : Queues) {
        // All the cases use one connection, so each further reply also shows that the refusal
        // before it did not close the socket.
        const host::wire::QueueBufferRequest Body{Q.Region, Q.Size, Q.Offset, 0};
        EXPECT_EQ(StatusOf(Owner->Call(MessageType::QueueBuffer, Pin, {{&Body, sizeof(Body)}})),
                  STATUS_INVALID_PARAMETER)
            << Q.What;
    }
    const std::vector<uint8_t> ChannelGet = host::client::KsObject::MakeRequest(
        PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_GET);
    // Eight bytes of data at offset 4092 end at 4100, four past the end of the block. The property
    // request is itself a normal one.
    host::wire::AutomationRequest Outside{static_cast<uint32_t>(ChannelGet.size()), 8,
                                          Block->Region(), 0, 4092};
    EXPECT_EQ(StatusOf(Owner->Call(
                  MessageType::Property, Filter,
                  {{&Outside, sizeof(Outside)}, {ChannelGet.data(), ChannelGet.size()}})),
              STATUS_INVALID_PARAMETER);

    // A region with a buffer queued stays mapped until the buffer is back.
    ASSERT_EQ(Owner->QueueBuffer(Pin, *Block, 0, 4096, 1), STATUS_SUCCESS);
    // Kept for a second use: the same request must succeed once the filter is closed.
    const host::wire::RegionRequest Unmap{Block->Region(), 0};
    EXPECT_EQ(StatusOf(Owner->Call(MessageType::UnmapRegion, 0, {{&Unmap, sizeof(Unmap)}})),
              STATUS_INVALID_DEVICE_STATE);

    // The handle limit: one filter and one pin are open already.
    std::vector<host::ks::Handle> Filters;
    NTSTATUS Last = STATUS_SUCCESS;
    // The loop ends at the first refusal, which Last then holds. With room for N handles and two
    // in use, N - 2 opens succeed and the next one fails, still inside the loop's bound. The bound
    // ends the loop if no refusal comes.
    for (uint32_t I = 0; I < host::wire::kMaxHandles && NT_SUCCESS(Last); ++I) {
        host::ks::Handle More = 0;
        Last = Owner->OpenFilter(0, &More);
        // These filters are not closed again, so the buffer checks below run with the handle limit
        // reached.
        if (NT_SUCCESS(Last)) Filters.push_back(More);
    }
    EXPECT_EQ(Last, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Filters.size(), host::wire::kMaxHandles - 2);

    // The queued-buffer limit.
    auto Big = Owner->Allocate(64 * (host::wire::kMaxQueuedBuffers + 1));
    ASSERT_TRUE(Big);
    Last = STATUS_SUCCESS;
    // Starts at one for the buffer over the whole of Block, which is still queued. The loop
    // therefore adds kMaxQueuedBuffers - 1 before it is refused.
    uint32_t Queued = 1;
    for (uint32_t I = 0; I <= host::wire::kMaxQueuedBuffers && NT_SUCCESS(Last); ++I) {
        Last = Owner->QueueBuffer(Pin, *Big, 64 * I, 64, 100 + I);
        if (NT_SUCCESS(Last)) ++Queued;
    }
    EXPECT_EQ(Last, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Queued, host::wire::kMaxQueuedBuffers);

    // The owner is still served; closing the filter closes its pin and frees the buffers.
    EXPECT_EQ(Owner->Close(Filter), STATUS_SUCCESS);
    // Follows the close without a wait, so the buffers must be released by the time Close has
    // answered.
    EXPECT_EQ(StatusOf(Owner->Call(MessageType::UnmapRegion, 0, {{&Unmap, sizeof(Unmap)}})),
              STATUS_SUCCESS);
    Block.reset();
    Big.reset();
    Owner.reset();
    Stranger.reset();
    EXPECT_EQ(Server.Stop(), 0);
}

// A second server on a socket that is served fails; a socket left by a dead server is replaced.
TEST_F(HostileClientTest, OneServerPerSocketAndStaleSocketsReplaced) {
    {
        ServerProcess First(Folder.Socket());
        ASSERT_TRUE(First.Running());
        host::server::ServerOptions Options;
        Options.SocketPath = Folder.Socket();
        // This server lives in the test's own process, while the first runs in another, so the
        // refusal has to work across processes.
        host::server::DeviceServer Second(Options);
        EXPECT_THROW(Second.Start(), host::server::ServiceError);
        // Killed: its socket file stays behind.
        ::kill(First.Pid(), SIGKILL);
        // Reaps the killed process, so it is surely gone before the next server starts. The
        // result, 128 + 9 = 137, is ignored, and the destructor no longer expects a clean exit.
        First.Stop();
    }
    // Without the file left behind, the next start would not show that a stale socket is replaced.
    // It also shows that the second server's failed start did not remove it.
    EXPECT_EQ(::access(Folder.Socket().c_str(), F_OK), 0);
    ServerProcess Next(Folder.Socket());
    EXPECT_TRUE(Next.Running());
    struct stat Info {};
    ASSERT_EQ(::stat(Folder.Socket().c_str(), &Info), 0);
    // The mask drops the file type bits. Connecting to a socket file on Linux takes write
    // permission, so 0600 keeps other ordinary users out.
    EXPECT_EQ(Info.st_mode & 0777, 0600u);
}

}  // namespace
