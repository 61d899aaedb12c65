// The service transport: the client API's requests as messages to the device service, frame
// buffers and large request data in memory shared with it.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/client/transport.h"
#include "host/protocol/shared_memory.h"
#include "host/protocol/socket_io.h"
#include "host/protocol/wire.h"

namespace host::client {

class RemoteTransport : public Transport, public std::enable_shared_from_this<RemoteTransport> {
public:
    // Connects and greets the server; null with the reason in *Why when it cannot.
    static std::shared_ptr<RemoteTransport> Connect(const std::string& SocketPath,
                                                    std::string* Why);
    // Over a socket already connected (tests hand one end of a pair to a server).
    static std::shared_ptr<RemoteTransport> Adopt(wire::UniqueFd Socket, std::string* Why);

    NTSTATUS OpenFilter(ULONG FilterType, Handle* Filter) override;
    NTSTATUS Close(Handle Object) override;
    NTSTATUS GetPinDataRanges(Handle Filter, ULONG PinId,
                              std::vector<std::vector<uint8_t>>* Ranges) override;
    IntersectResult Intersect(Handle Filter, ULONG PinId, const std::vector<uint8_t>& CallerRange,
                              ULONG DataBufferSize) override;
    NTSTATUS CreatePin(Handle Filter, ULONG PinId, const std::vector<uint8_t>& Format,
                       Handle* Pin) override;
    NTSTATUS SetPinState(Handle Pin, KSSTATE Target, std::vector<StateStep>* Steps) override;
    NTSTATUS GetPinState(Handle Pin, KSSTATE* State) override;
    RequestResult Property(Handle Object, const std::vector<uint8_t>& Request,
                           const RequestData& Data, const RequestOptions& Options) override;
    RequestResult Method(Handle Object, const std::vector<uint8_t>& Request,
                         const RequestData& Data, const RequestOptions& Options) override;
    std::shared_ptr<SharedBlock> Allocate(size_t Size) override;
    NTSTATUS QueueBuffer(Handle Pin, const SharedBlock& Block, size_t Offset, ULONG Size,
                         uint64_t Cookie) override;
    NTSTATUS TakeCompleted(Handle Pin, std::vector<CompletedBuffer>* Buffers) override;
    bool WaitForCompleted(Handle Pin, size_t Count, std::chrono::milliseconds Timeout) override;
    NTSTATUS QueuedCount(Handle Pin, size_t* Count) override;
    NTSTATUS GetAllocatorFraming(Handle Pin, std::vector<uint8_t>* Framing) override;
    NTSTATUS GetConnectionFormat(Handle Pin, std::vector<uint8_t>* Format) override;

    // The service's status as JSON text; false when the server is gone.
    bool ReadStatus(std::string* Json);
    int ServerPid() const { return ServerPid_; }
    // False once the server has gone (or broke the protocol).
    bool Connected();
    // Forgets a region (a block going away); the server refuses while buffers are queued in it.
    void UnmapRegion(uint32_t Region);

    // One reply: its head and the bytes after it.
    struct Reply {
        wire::ReplyHead Head{};
        std::vector<uint8_t> Rest;
    };
    // Sends a request and waits for its reply. Head.Status is STATUS_DEVICE_NOT_CONNECTED when
    // the server is gone. For tests that speak the protocol directly as well.
    Reply Call(wire::MessageType Type, Handle Object, std::initializer_list<wire::Piece> Body,
               int Fd = -1);

private:
    explicit RemoteTransport(wire::UniqueFd Socket) : Socket_(std::move(Socket)) {}
    bool Greet(std::string* Why);
    RequestResult Automation(wire::MessageType Type, Handle Object,
                             const std::vector<uint8_t>& Request, const RequestData& Data,
                             const RequestOptions& Options);
    // Receives and dispatches messages until Ready() holds, the server is gone, or Deadline
    // passes; one thread reads at a time, the others wait for what it dispatches.
    template <typename Predicate>
    bool PumpUntil(std::unique_lock<std::mutex>& Guard, Predicate Ready,
                   std::optional<std::chrono::steady_clock::time_point> Deadline);
    void DispatchLocked(const std::vector<uint8_t>& Message);

    wire::UniqueFd Socket_;
    int ServerPid_ = 0;

    std::mutex Lock_;  // guards the members below
    std::condition_variable Changed_;
    bool Reading_ = false;
    bool Broken_ = false;
    uint32_t NextSequence_ = 1;
    std::map<uint32_t, std::vector<uint8_t>> Replies_;  // by sequence, the body of each
    std::map<Handle, Handle> Pins_;                     // open pins and their filters
    std::map<Handle, std::deque<CompletedBuffer>> Completed_;

    std::mutex ScratchLock_;  // guards Scratch_, held across the request that uses it
    std::shared_ptr<SharedBlock> Scratch_;
};

}  // namespace host::client
