// The service transport: requests and replies matched by sequence, buffer events dispatched to
// their pins, shared regions for frame buffers and large data.
#include "host/client/remote_transport.h"

#include <cstring>

namespace host::client {
namespace {

using wire::MessageType;

// Inline data rides in the request and comes back in the reply; beyond this it goes through
// shared memory.
constexpr size_t kInlineLimit = 32 * 1024;

// Reads through memcpy because fields in a message need not be aligned. A value that does not fit
// completely comes back as zero, so a missing count makes the loops over it run zero times.
template <typename T>
T ReadAt(const std::vector<uint8_t>& Bytes, size_t Offset) {
    T Value{};
    if (Offset + sizeof(T) <= Bytes.size()) std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
}

// Memory shared with the server: mapped here and there, forgotten there when it goes.
class RemoteBlock : public SharedBlock {
public:
    // The owner is held weakly because the transport itself keeps a block in Scratch_: a strong
    // pointer would make a cycle that never frees either. A block may therefore outlive its
    // connection.
    RemoteBlock(wire::MappedMemory Memory, uint32_t Region, std::weak_ptr<RemoteTransport> Owner)
        : Memory_(std::move(Memory)), Owner_(std::move(Owner)) {
        Data_ = Memory_.Data();
        Size_ = Memory_.Size();
        Region_ = Region;
    }
    ~RemoteBlock() override {
        // Runs before Memory_ is destroyed, so the server is told while the mapping here still
        // exists. Once the transport is gone there is nobody to tell.
        if (auto Owner = Owner_.lock()) Owner->UnmapRegion(Region_);
    }

private:
    wire::MappedMemory Memory_;
    std::weak_ptr<RemoteTransport> Owner_;
};

NTSTATUS StatusOf(const RemoteTransport::Reply& R) {
    return static_cast<NTSTATUS>(R.Head.Status);
}

}  // namespace

std::shared_ptr<RemoteTransport> RemoteTransport::Connect(const std::string& SocketPath,
                                                          std::string* Why) {
    int Error = 0;
    wire::UniqueFd Socket = wire::ConnectTo(SocketPath.c_str(), &Error);
    if (!Socket.Valid()) {
        *Why = "cannot connect to '" + SocketPath + "': " + std::strerror(Error);
        // Both errors mean that nothing listens at the path: there is no socket file, or no
        // process accepts on it.
        if (Error == ENOENT || Error == ECONNREFUSED) *Why += " (is `vcam serve` running?)";
        return nullptr;
    }
    return Adopt(std::move(Socket), Why);
}

std::shared_ptr<RemoteTransport> RemoteTransport::Adopt(wire::UniqueFd Socket, std::string* Why) {
    std::shared_ptr<RemoteTransport> Transport(new RemoteTransport(std::move(Socket)));
    // Greets before anyone else can hold the transport, so Hello is the first message on the
    // socket. On failure the transport is dropped, and the socket it took over with it.
    if (!Transport->Greet(Why)) return nullptr;
    return Transport;
}

bool RemoteTransport::Greet(std::string* Why) {
    const wire::HelloRequest Hello{wire::kMagic, wire::kVersion};
    const Reply R = Call(MessageType::Hello, 0, {{&Hello, sizeof(Hello)}});
    // Call also reports this status when the send fails or the connection ends before a reply, so
    // it stands for a closed connection here.
    if (StatusOf(R) == STATUS_DEVICE_NOT_CONNECTED) {
        *Why = "the server closed the connection (refused, or too many clients)";
        return false;
    }
    if (!NT_SUCCESS(StatusOf(R))) {
        *Why = "the server speaks another protocol version";
        return false;
    }
    // The process id is the second 32-bit word of the reply body; a shorter body gives 0.
    ServerPid_ = static_cast<int>(ReadAt<uint32_t>(R.Rest, 4));
    return true;
}

// Waits until Ready holds, without a thread of its own for the socket: one waiting thread reads
// for all, and the others sleep on Changed_. Guard must hold Lock_ on entry and holds it again on
// return, but it is released in between, so state looked up earlier must be looked up again.
// Returns false when the connection is broken or the deadline passes with Ready still false.
template <typename Predicate>
bool RemoteTransport::PumpUntil(std::unique_lock<std::mutex>& Guard, Predicate Ready,
                                std::optional<std::chrono::steady_clock::time_point> Deadline) {
    std::vector<uint8_t> Bytes;
    std::vector<wire::UniqueFd> Fds;
    while (!Ready()) {
        // Tested after Ready, so a reply that arrived before the connection broke still reaches
        // its caller.
        if (Broken_) return false;
        if (Reading_) {
            if (!Deadline) {
                Changed_.wait(Guard);
            } else if (Changed_.wait_until(Guard, *Deadline) == std::cv_status::timeout) {
                return Ready();
            }
            // Back to the top: the reader may have stored what this thread waits for, or may have
            // left, in which case this thread takes over the reading.
            continue;
        }
        int TimeoutMs = -1;
        if (Deadline) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *Deadline - std::chrono::steady_clock::now());
            // A deadline already past gives 0, which polls: messages that have arrived are read
            // and nothing is waited for. TakeCompleted and Connected rely on this. Fractions are
            // cut, so 1.9 ms left becomes 1.
            TimeoutMs = static_cast<int>(std::max<int64_t>(0, Left.count()));
        }
        // Set before the lock is let go, so no second thread starts to read the socket. With the
        // lock free during the receive, other threads can still send requests.
        Reading_ = true;
        Guard.unlock();
        const wire::ReceiveResult Result =
            wire::ReceiveMessage(Socket_.Get(), &Bytes, &Fds, TimeoutMs);
        Guard.lock();
        Reading_ = false;
        // Woken threads cannot go on before this one gives up Lock_, so by then the message below
        // has been dispatched. They must be woken even if it was not theirs, since this thread may
        // now return and leave the reading to one of them.
        Changed_.notify_all();
        if (Result == wire::ReceiveResult::Message) {
            DispatchLocked(Bytes);
        } else if (Result == wire::ReceiveResult::Timeout) {
            return Ready();
        } else {
            // Final: this code never clears Broken_, so later calls fail at once.
            Broken_ = true;
        }
    }
    return true;
}

void RemoteTransport::DispatchLocked(const std::vector<uint8_t>& Message) {
    if (Message.size() < sizeof(wire::MessageHeader)) return;
    const auto Header = ReadAt<wire::MessageHeader>(Message, 0);
    const size_t Body = sizeof(wire::MessageHeader);
    if (Header.Type & wire::kReplyBit) {
        // Kept under its sequence number, since the thread that reads a reply need not be the one
        // whose Call waits for it.
        Replies_[Header.Sequence].assign(Message.begin() + Body, Message.end());
        return;
    }
    if (Header.Type != static_cast<uint32_t>(MessageType::BufferDone)) return;
    // Events for a pin not in Pins_ are dropped, so buffers that come back after a close do not
    // pile up in Completed_.
    if (Message.size() < Body + sizeof(wire::BufferDoneEvent) || !Pins_.count(Header.Handle))
        return;
    const auto Event = ReadAt<wire::BufferDoneEvent>(Message, Body);
    const size_t HeaderAt = Body + sizeof(wire::BufferDoneEvent);
    // The size check above guarantees that HeaderAt is within the message, so the subtraction
    // cannot wrap.
    if (Event.HeaderSize > Message.size() - HeaderAt) return;
    CompletedBuffer Buffer;
    Buffer.Header.assign(Message.begin() + HeaderAt, Message.begin() + HeaderAt + Event.HeaderSize);
    Buffer.DataUsed = Event.DataUsed;
    Buffer.Cancelled = (Event.Flags & wire::kBufferCancelled) != 0;
    // The event carries no frame bytes. They lie in the shared region, and Pin::NextFrame finds
    // them through the cookie.
    Buffer.External = true;
    Buffer.Cookie = Event.Cookie;
    Buffer.CompletedAt = Event.CompletedAt;
    Completed_[Header.Handle].push_back(std::move(Buffer));
}

// Sends one request and waits for its reply without a time limit; only the reply or a broken
// connection ends the wait. Takes Lock_ itself, so it must not be called with Lock_ held. Several
// threads may have calls outstanding, told apart by sequence number.
RemoteTransport::Reply RemoteTransport::Call(MessageType Type, Handle Object,
                                             std::initializer_list<wire::Piece> Body, int Fd) {
    Reply Result;
    // Set in advance, so each early return before a reply is taken reports a lost connection.
    Result.Head.Status = static_cast<int32_t>(STATUS_DEVICE_NOT_CONNECTED);
    std::unique_lock<std::mutex> Guard(Lock_);
    if (Broken_) return Result;
    const uint32_t Sequence = NextSequence_++;
    const wire::MessageHeader Header{static_cast<uint32_t>(Type), Sequence, Object, 0, 0};
    if (!wire::SendMessage(Socket_.Get(), Header, Body, Fd)) {
        // Too large to send is the caller's fault; anything else means the server is gone.
        return Result;
    }
    if (!PumpUntil(
            Guard, [&] { return Replies_.count(Sequence) != 0; }, std::nullopt))
        return Result;
    // Taken out and erased, since nobody asks for this number again and the map would otherwise
    // grow with each call.
    std::vector<uint8_t> Bytes = std::move(Replies_[Sequence]);
    Replies_.erase(Sequence);
    if (Bytes.size() < sizeof(wire::ReplyHead)) {
        Result.Head.Status = static_cast<int32_t>(STATUS_INTERNAL_ERROR);
        return Result;
    }
    std::memcpy(&Result.Head, Bytes.data(), sizeof(Result.Head));
    // Rest is the body behind the fixed head, so offsets used by the other methods count from
    // there.
    Result.Rest.assign(Bytes.begin() + sizeof(wire::ReplyHead), Bytes.end());
    return Result;
}

NTSTATUS RemoteTransport::OpenFilter(ULONG FilterType, Handle* Filter) {
    const wire::OpenFilterRequest Body{FilterType, 0};
    const Reply R = Call(MessageType::OpenFilter, 0, {{&Body, sizeof(Body)}});
    if (NT_SUCCESS(StatusOf(R))) *Filter = R.Head.Information;
    return StatusOf(R);
}

NTSTATUS RemoteTransport::Close(Handle Object) {
    const Reply R = Call(MessageType::Close, Object, {});
    // Taken only after Call has returned, because Call locks the same mutex. The bookkeeping is
    // cleared whatever the status.
    std::lock_guard<std::mutex> Guard(Lock_);
    // A filter's close closes its pins too.
    for (auto It = Pins_.begin(); It != Pins_.end();) {
        // Pins_ maps each pin to its filter, so both sides are compared. With pins 6 and 7 on
        // filter 5, closing 5 removes both, while closing 6 removes only that one.
        if (It->first == Object || It->second == Object) {
            Completed_.erase(It->first);
            It = Pins_.erase(It);
        } else {
            ++It;
        }
    }
    return StatusOf(R);
}

NTSTATUS RemoteTransport::GetPinDataRanges(Handle Filter, ULONG PinId,
                                           std::vector<std::vector<uint8_t>>* Ranges) {
    Ranges->clear();
    const wire::PinIdRequest Body{PinId, 0};
    const Reply R = Call(MessageType::GetRanges, Filter, {{&Body, sizeof(Body)}});
    if (!NT_SUCCESS(StatusOf(R))) return StatusOf(R);
    const uint32_t Count = ReadAt<uint32_t>(R.Rest, 0);
    // The count sits in the first 8 bytes. Then each range follows as a 32-bit size and its bytes,
    // unpadded: a first range of 64 bytes has its size at 8 and its data at 12 to 75, and the next
    // size is at 76.
    size_t At = 8;
    for (uint32_t I = 0; I < Count; ++I) {
        const uint32_t Size = ReadAt<uint32_t>(R.Rest, At);
        At += sizeof(uint32_t);
        if (Size > R.Rest.size() - std::min(At, R.Rest.size())) return STATUS_INTERNAL_ERROR;
        Ranges->emplace_back(R.Rest.begin() + At, R.Rest.begin() + At + Size);
        At += Size;
    }
    return StatusOf(R);
}

IntersectResult RemoteTransport::Intersect(Handle Filter, ULONG PinId,
                                           const std::vector<uint8_t>& CallerRange,
                                           ULONG DataBufferSize) {
    const wire::IntersectRequest Body{PinId, DataBufferSize};
    const Reply R = Call(MessageType::Intersect, Filter,
                         {{&Body, sizeof(Body)}, {CallerRange.data(), CallerRange.size()}});
    IntersectResult Result;
    Result.Status = StatusOf(R);
    Result.DataSize = static_cast<ULONG>(R.Head.Information);
    Result.Data = R.Rest;
    return Result;
}

NTSTATUS RemoteTransport::CreatePin(Handle Filter, ULONG PinId, const std::vector<uint8_t>& Format,
                                    Handle* Pin) {
    const wire::CreatePinRequest Body{PinId, 0};
    const Reply R = Call(MessageType::CreatePin, Filter,
                         {{&Body, sizeof(Body)}, {Format.data(), Format.size()}});
    if (NT_SUCCESS(StatusOf(R))) {
        *Pin = R.Head.Information;
        std::lock_guard<std::mutex> Guard(Lock_);
        // Recorded before the caller learns the handle and can queue buffers, because
        // DispatchLocked drops events of pins it does not find here.
        Pins_[*Pin] = Filter;
    }
    return StatusOf(R);
}

NTSTATUS RemoteTransport::SetPinState(Handle Pin, KSSTATE Target, std::vector<StateStep>* Steps) {
    const wire::SetStateRequest Body{static_cast<uint32_t>(Target), 0};
    const Reply R = Call(MessageType::SetState, Pin, {{&Body, sizeof(Body)}});
    // The steps are read whatever the status, so a caller can see at which step a failed walk
    // stopped. They are appended to what Steps already holds.
    if (Steps) {
        const uint32_t Count = ReadAt<uint32_t>(R.Rest, 0);
        // The second condition ends the loop at the last record that is completely present, even
        // if the count promises more.
        for (uint32_t I = 0;
             I < Count && 8 + (I + 1) * sizeof(wire::StateStepRecord) <= R.Rest.size(); ++I) {
            const auto Step =
                ReadAt<wire::StateStepRecord>(R.Rest, 8 + I * sizeof(wire::StateStepRecord));
            Steps->push_back({static_cast<KSSTATE>(Step.From), static_cast<KSSTATE>(Step.To),
                              static_cast<NTSTATUS>(Step.Status)});
        }
    }
    return StatusOf(R);
}

NTSTATUS RemoteTransport::GetPinState(Handle Pin, KSSTATE* State) {
    const Reply R = Call(MessageType::GetState, Pin, {});
    if (NT_SUCCESS(StatusOf(R))) *State = static_cast<KSSTATE>(R.Head.Information);
    return StatusOf(R);
}

// Takes one of three routes for the data: in place when it lies in a shared block, inside the
// message when it is small, or through the scratch region otherwise.
RequestResult RemoteTransport::Automation(MessageType Type, Handle Object,
                                          const std::vector<uint8_t>& Request,
                                          const RequestData& Data, const RequestOptions& Options) {
    wire::AutomationRequest Body{};
    Body.RequestSize = static_cast<uint32_t>(Request.size());
    Body.DataSize = Data.Size;
    Body.Flags = Options.IrpNamesNoFilter ? wire::kRequestNamesNoFilter : 0;
    RequestResult Result;
    auto Finish = [&](const Reply& R) {
        Result.Status = StatusOf(R);
        Result.Information = static_cast<ULONG_PTR>(R.Head.Information);
        return Result;
    };
    const SharedBlock* Block = Data.Block;
    if (Block && Block->Region() && Data.Size) {
        Body.Region = Block->Region();
        // The server maps the region at an address of its own, so the position is sent as an
        // offset from the block's start. Nothing is copied back, since the server works on the
        // same memory.
        Body.DataOffset = static_cast<uint8_t*>(Data.Data) - Block->Data();
        return Finish(
            Call(Type, Object, {{&Body, sizeof(Body)}, {Request.data(), Request.size()}}));
    }
    // 32768 bytes still travel inline; 32769 take the scratch region below.
    if (Data.Size <= kInlineLimit) {
        const Reply R =
            Call(Type, Object,
                 {{&Body, sizeof(Body)}, {Request.data(), Request.size()}, {Data.Data, Data.Size}});
        // The data comes back whole.
        if (Data.Size && R.Rest.size() == Data.Size)
            std::memcpy(Data.Data, R.Rest.data(), Data.Size);
        return Finish(R);
    }
    // Large data not in shared memory goes through a scratch region, copied there and back.
    std::lock_guard<std::mutex> Hold(ScratchLock_);
    // The region is kept between calls and only grows: after a request of 50000 bytes, one of
    // 40000 reuses it, and one of 60000 replaces it.
    if (!Scratch_ || Scratch_->Size() < Data.Size) {
        // Dropped first, so the old and the new region do not exist side by side. This and
        // Allocate both end in Call, which takes Lock_; that works because the scratch region has
        // a lock of its own.
        Scratch_.reset();
        Scratch_ = Allocate(Data.Size);
        if (!Scratch_) {
            Result.Status = STATUS_INSUFFICIENT_RESOURCES;
            return Result;
        }
    }
    std::memcpy(Scratch_->Data(), Data.Data, Data.Size);
    Body.Region = Scratch_->Region();
    Body.DataOffset = 0;
    const Reply R = Call(Type, Object, {{&Body, sizeof(Body)}, {Request.data(), Request.size()}});
    // ScratchLock_ is still held, so no other request can have overwritten the region since the
    // call. If the request was never sent, this puts back the bytes copied in above.
    std::memcpy(Data.Data, Scratch_->Data(), Data.Size);
    return Finish(R);
}

RequestResult RemoteTransport::Property(Handle Object, const std::vector<uint8_t>& Request,
                                        const RequestData& Data, const RequestOptions& Options) {
    return Automation(MessageType::Property, Object, Request, Data, Options);
}

RequestResult RemoteTransport::Method(Handle Object, const std::vector<uint8_t>& Request,
                                      const RequestData& Data, const RequestOptions& Options) {
    return Automation(MessageType::Method, Object, Request, Data, Options);
}

std::shared_ptr<SharedBlock> RemoteTransport::Allocate(size_t Size) {
    std::string Why;
    wire::MappedMemory Memory = wire::MappedMemory::Create(Size, &Why);
    if (!Memory.Data()) return nullptr;
    const wire::MapRegionRequest Body{Size};
    // The descriptor goes with the message so that the server can map the same memory. Its reply
    // carries the region number in Information.
    const Reply R = Call(MessageType::MapRegion, 0, {{&Body, sizeof(Body)}}, Memory.Fd());
    if (!NT_SUCCESS(StatusOf(R))) return nullptr;
    // weak_from_this needs a transport already owned by a shared_ptr, which Adopt sees to.
    return std::make_shared<RemoteBlock>(
        std::move(Memory), static_cast<uint32_t>(R.Head.Information), weak_from_this());
}

void RemoteTransport::UnmapRegion(uint32_t Region) {
    const wire::RegionRequest Body{Region, 0};
    // The reply is ignored because the block's destructor could do nothing with a failure. Since
    // this waits in Call, a block must not be destroyed while Lock_ is held.
    Call(MessageType::UnmapRegion, 0, {{&Body, sizeof(Body)}});
}

NTSTATUS RemoteTransport::QueueBuffer(Handle Pin, const SharedBlock& Block, size_t Offset,
                                      ULONG Size, uint64_t Cookie) {
    // Names the memory by region and offset, as an address of this process means nothing to the
    // server.
    const wire::QueueBufferRequest Body{Block.Region(), Size, Offset, Cookie};
    return StatusOf(Call(MessageType::QueueBuffer, Pin, {{&Body, sizeof(Body)}}));
}

NTSTATUS RemoteTransport::TakeCompleted(Handle Pin, std::vector<CompletedBuffer>* Buffers) {
    std::unique_lock<std::mutex> Guard(Lock_);
    if (!Pins_.count(Pin)) return STATUS_INVALID_HANDLE;
    // Whatever has arrived is read now, without waiting.
    if (!Reading_)
        PumpUntil(
            Guard, [] { return false; }, std::chrono::steady_clock::now());
    // Looked up only now, since pumping releases the lock and adds to Completed_. If another
    // thread is reading, it dispatches the events itself and this call takes what is there so far.
    auto It = Completed_.find(Pin);
    if (It != Completed_.end()) {
        for (CompletedBuffer& Buffer : It->second) Buffers->push_back(std::move(Buffer));
        It->second.clear();
    }
    return STATUS_SUCCESS;
}

bool RemoteTransport::WaitForCompleted(Handle Pin, size_t Count,
                                       std::chrono::milliseconds Timeout) {
    std::unique_lock<std::mutex> Guard(Lock_);
    auto Enough = [&] {
        // A pin that has been closed can receive nothing more, so the wait ends. The lookup after
        // the pump then finds no queue and the answer is false.
        if (!Pins_.count(Pin)) return true;
        auto It = Completed_.find(Pin);
        return It != Completed_.end() && It->second.size() >= Count;
    };
    PumpUntil(Guard, Enough, std::chrono::steady_clock::now() + Timeout);
    // Counted afresh instead of using the result of PumpUntil, which is also true for a closed
    // pin. Frames that arrived before the connection broke still count.
    auto It = Completed_.find(Pin);
    return It != Completed_.end() && It->second.size() >= Count;
}

NTSTATUS RemoteTransport::QueuedCount(Handle Pin, size_t* Count) {
    const Reply R = Call(MessageType::QueuedCount, Pin, {});
    // Written only on success, so the 0 that Pin::QueuedBufferCount starts with survives a
    // failure.
    if (NT_SUCCESS(StatusOf(R))) *Count = static_cast<size_t>(R.Head.Information);
    return StatusOf(R);
}

NTSTATUS RemoteTransport::GetAllocatorFraming(Handle Pin, std::vector<uint8_t>* Framing) {
    const Reply R = Call(MessageType::GetFraming, Pin, {});
    *Framing = R.Rest;
    return StatusOf(R);
}

NTSTATUS RemoteTransport::GetConnectionFormat(Handle Pin, std::vector<uint8_t>* Format) {
    const Reply R = Call(MessageType::GetFormat, Pin, {});
    *Format = R.Rest;
    return StatusOf(R);
}

bool RemoteTransport::Connected() {
    std::unique_lock<std::mutex> Guard(Lock_);
    // A hang-up not yet read shows now.
    if (!Reading_)
        PumpUntil(
            Guard, [] { return false; }, std::chrono::steady_clock::now());
    // The predicate above never holds, so the pump stops only when nothing more is waiting or the
    // connection has ended. Events read on the way are kept for their pins.
    return !Broken_;
}

bool RemoteTransport::ReadStatus(std::string* Json) {
    const Reply R = Call(MessageType::Status, 0, {});
    if (!NT_SUCCESS(StatusOf(R))) return false;
    // Json keeps its old text when the request fails.
    Json->assign(R.Rest.begin(), R.Rest.end());
    return true;
}

// Null on failure, with the reason in Why. The default device is not changed; pass the result to
// SetDefaultDevice or Filter::Open to use it.
Device ConnectDevice(const std::string& SocketPath, std::string* Why) {
    return RemoteTransport::Connect(SocketPath, Why);
}

}  // namespace host::client
