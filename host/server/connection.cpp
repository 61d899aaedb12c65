// Serving one connection: requests checked against the connection's handles, regions and
// limits, then carried out on the class-driver host; completed buffers sent back as events.
#include "host/server/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "control/feed_interface.h"
#include "host/ks/ks_host.h"
#include "host/protocol/socket_io.h"
#include "platform/ks.h"

namespace host::server {
namespace {

using wire::MessageType;

// A client that does not take a message for this long is dropped: the server's thread must not
// hang on one that stopped reading.
constexpr int kSendTimeoutSeconds = 5;
// Bytes a reply can carry after its head.
constexpr size_t kReplyRoom =
    wire::kMaxMessage - sizeof(wire::MessageHeader) - sizeof(wire::ReplyHead) - 16;

// Zeroed storage aligned for the 64-bit members of the platform's structures.
class AlignedData {
public:
    // Rounds up to whole 64-bit words: 13 bytes take (13 + 7) / 8 = 2 words, while Size() still
    // answers 13. The vector zeroes them.
    explicit AlignedData(size_t Size) : Words((Size + 7) / 8), Size_(Size) {}
    // Null for size 0, so an absent buffer reaches the host as a null pointer with length 0.
    uint8_t* Data() { return Size_ ? reinterpret_cast<uint8_t*>(Words.data()) : nullptr; }
    size_t Size() const { return Size_; }

private:
    std::vector<uint64_t> Words;
    size_t Size_;
};

// Makes the short text that Observe hands out for a pin, such as "RGB24 640x480@30". Bytes too
// short for the structure give "?", and so does a subtype other than the two known here.
std::string DescribeFormat(const uint8_t* Bytes, size_t Size) {
    if (Size < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return "?";
    KS_DATAFORMAT_VIDEOINFOHEADER Format;
    // Copied out because Bytes need not be aligned for the structure.
    std::memcpy(&Format, Bytes, sizeof(Format));
    const char* Kind =
        IsEqualGUID(Format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24)  ? "RGB24"
        : IsEqualGUID(Format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_I420) ? "I420"
                                                                              : "?";
    const LONGLONG Interval = Format.VideoInfoHeader.AvgTimePerFrame;
    // The interval is in 100 ns units and the division rounds to the nearest rate: 333333 gives
    // (10000000 + 166666) / 333333 = 30. A zero or negative interval gives 0 instead of dividing.
    const long long Rate = Interval > 0 ? (10000000LL + Interval / 2) / Interval : 0;
    return std::string(Kind) + " " + std::to_string(Format.VideoInfoHeader.bmiHeader.biWidth) +
           "x" + std::to_string(Format.VideoInfoHeader.bmiHeader.biHeight) + "@" +
           std::to_string(Rate);
}

// Subtracts instead of adding, so a huge Offset cannot wrap round. In a region of 4096 bytes,
// Offset 4000 with Size 200 fails, as only 96 bytes are left; Offset 4096 passes only with Size 0.
bool RangeInside(uint64_t Offset, uint64_t Size, size_t RegionSize) {
    return Offset <= RegionSize && Size <= RegionSize - Offset;
}

}  // namespace

Connection::Connection(wire::UniqueFd Socket, PeerIdentity Peer, StatusSource& Status,
                       ServerLog Log)
    : Socket_(std::move(Socket)), Peer_(Peer), Status_(Status), Log_(std::move(Log)) {
    // Nonblocking, so neither the completion callback's write nor the read in Serve can hang. If
    // eventfd fails, Wake_ stays invalid and Serve goes straight to its cleanup.
    Wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Once the timeout runs out sendmsg fails, SendMessage returns false, and that ends the loop
    // in Serve.
    timeval Timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(Socket_.Get(), SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
}

Connection::~Connection() {
    // After Serve has run this finds nothing left to close; it matters for a connection that was
    // never served.
    CloseEverything();
}

// Meant to be called while another thread is in Serve: shutdown makes its poll return and the loop
// then ends by itself. The descriptor is not closed here, and SocketLock_ keeps Serve from closing
// it between the check and the call.
void Connection::Shutdown() {
    std::lock_guard<std::mutex> Guard(SocketLock_);
    if (Socket_.Valid()) ::shutdown(Socket_.Get(), SHUT_RDWR);
}

// Runs the connection on the calling thread until the peer leaves, a message breaks the rules or a
// send fails. Requests and completions are handled in turn here, so replies and events are never
// sent at the same time.
void Connection::Serve() {
    std::vector<uint8_t> Bytes;
    std::vector<wire::UniqueFd> Fds;
    std::string Why;
    while (Wake_.Valid()) {
        pollfd Waits[2] = {{Socket_.Get(), POLLIN, 0}, {Wake_.Get(), POLLIN, 0}};
        if (::poll(Waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Why = "poll failed";
            break;
        }
        if (Waits[1].revents & POLLIN) {
            uint64_t Count;
            // One read resets the counter however many completions were signalled. It comes before
            // the buffers are taken, so a completion landing in between raises the eventfd again
            // and is not missed.
            [[maybe_unused]] ssize_t Read = ::read(Wake_.Get(), &Count, sizeof(Count));
            if (!DeliverCompletions()) break;
        }
        // Hang-ups and errors go on to ReceiveMessage, which reports the end. Skipping them would
        // make poll return at once, over and over.
        if (!(Waits[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Timeout 0 makes this return at once when the socket has nothing to read after all.
        const wire::ReceiveResult Result = wire::ReceiveMessage(Socket_.Get(), &Bytes, &Fds, 0);
        if (Result == wire::ReceiveResult::Timeout) continue;
        // Why is still empty here, so a peer that simply leaves is not logged.
        if (Result == wire::ReceiveResult::Closed || Result == wire::ReceiveResult::Failed) break;
        DecodedRequest Request;
        if (Result == wire::ReceiveResult::Malformed) {
            Why = "a datagram longer than the largest message or with too many descriptors";
            break;
        }
        if (!DecodeRequest(Bytes.data(), Bytes.size(), Fds.size(), &Request, &Why)) break;
        // Greeted_ is set only by a Hello with the right version. A client refused for its version
        // may send Hello again, but any other request ends the connection.
        if (!Greeted_ && Request.Type != MessageType::Hello) {
            Why = "a request before the greeting";
            break;
        }
        // False means that the reply could not be sent or the type has no handler. A refused
        // request is answered with its status and the connection goes on.
        if (!Handle(Request, Fds)) break;
        // Closes descriptors that no handler took over, instead of holding them until the next
        // message; one moved out by MapRegion is already -1 here.
        Fds.clear();
    }
    if (!Why.empty() && Log_)
        Log_("closed the connection of process " + std::to_string(Peer_.Pid) + ": " + Why);
    CloseEverything();
    // The descriptors go now, not when the accept loop next reaps: the peer sees the end at once.
    {
        // Pairs with Shutdown: under the lock it sees either the open socket or none, never a
        // number that has been closed and perhaps reused.
        std::lock_guard<std::mutex> Guard(SocketLock_);
        Socket_.Reset();
    }
    // Must follow CloseEverything. The pins' completion callbacks hold the bare eventfd number,
    // and with a pin still open one could write to a descriptor that has since taken that number.
    Wake_.Reset();
    // Has to stay the last statement: once the flag is seen, the object may be destroyed.
    Finished_.store(true);
}

// Used at the end of Serve and again by the destructor; with the maps empty, a second run does
// nothing.
void Connection::CloseEverything() {
    // Filters close their pins first, as the platform closes a process's handles; then nothing
    // can touch the regions any more.
    std::vector<uint64_t> Filters;
    for (const auto& [Handle, Entry] : Handles_) {
        if (!Entry.IsPin) Filters.push_back(Handle);
    }
    // Done without Lock_, so Observe is not held up while the driver tears its pins down.
    for (uint64_t Filter : Filters) host::ks::CloseHandle(Filter);
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        Handles_.clear();
    }
    Regions_.clear();
    SharedBytes_ = 0;
    QueuedTotal_ = 0;
}

// Also checks the kind, so a pin's handle in a filter request is treated like an unknown one, and
// the other way round.
Connection::HandleEntry* Connection::Find(uint64_t Handle, bool WantPin) {
    auto It = Handles_.find(Handle);
    if (It == Handles_.end() || It->second.IsPin != WantPin) return nullptr;
    return &It->second;
}

// The caller holds Lock_. Each queued entry stands for one InUse on its region and one in
// QueuedTotal_, and both are given back before the entry goes. A pin with 3 buffers queued in one
// region lowers that region's InUse and the total by 3 each; UnmapRegion depends on this to
// succeed later.
void Connection::ForgetPinLocked(uint64_t Pin) {
    auto It = Handles_.find(Pin);
    if (It == Handles_.end()) return;
    for (const QueuedBuffer& Buffer : It->second.Queued) {
        auto Region = Regions_.find(Buffer.Region);
        if (Region != Regions_.end()) --Region->second.InUse;
        --QueuedTotal_;
    }
    Handles_.erase(It);
}

// Builds the body from the head and up to three pieces from More; further ones would be dropped.
// BodySize is left 0 because SendMessage fills it in. The result tells only whether the send
// worked, not whether Status is a success.
bool Connection::Reply(const DecodedRequest& Request, NTSTATUS Status, uint64_t Information,
                       std::initializer_list<wire::Piece> More) {
    wire::ReplyHead Head{static_cast<int32_t>(Status), 0, Information};
    wire::MessageHeader Header{static_cast<uint32_t>(Request.Type) | wire::kReplyBit,
                               Request.Sequence, Request.Handle, 0, 0};
    wire::Piece Pieces[4] = {{&Head, sizeof(Head)}};
    size_t Count = 1;
    for (const wire::Piece& P : More) {
        if (Count < 4) Pieces[Count++] = P;
    }
    return wire::SendMessage(Socket_.Get(), Header, Pieces, Count);
}

bool Connection::Handle(const DecodedRequest& Request, std::vector<wire::UniqueFd>& Fds) {
    switch (Request.Type) {
        case MessageType::Hello: {
            // The connection stays open and ungreeted, so the client learns the reason from the
            // status.
            if (Request.Value != wire::kVersion) return Reply(Request, STATUS_NOT_SUPPORTED);
            Greeted_ = true;
            wire::HelloReply Hello{};
            Hello.Head = {STATUS_SUCCESS, 0, 0};
            Hello.Version = wire::kVersion;
            Hello.ServerPid = static_cast<uint32_t>(::getpid());
            Hello.MaxMessage = wire::kMaxMessage;
            Hello.MaxHandles = wire::kMaxHandles;
            Hello.MaxRegions = wire::kMaxRegions;
            Hello.MaxQueuedBuffers = wire::kMaxQueuedBuffers;
            Hello.MaxSharedBytes = wire::kMaxSharedBytes;
            Hello.PointerSize = sizeof(void*);
            wire::MessageHeader Header{static_cast<uint32_t>(Request.Type) | wire::kReplyBit,
                                       Request.Sequence, 0, 0, 0};
            // The head and the rest of HelloReply go out as two neighbouring pieces of 16 and 40
            // bytes, which together are the 56-byte structure.
            const uint8_t* After = reinterpret_cast<const uint8_t*>(&Hello) + sizeof(Hello.Head);
            return wire::SendMessage(
                Socket_.Get(), Header,
                {{&Hello.Head, sizeof(Hello.Head)}, {After, sizeof(Hello) - sizeof(Hello.Head)}});
        }
        case MessageType::OpenFilter: {
            // Filters and pins share this limit: 4 filters and 60 pins leave no room for another
            // of either.
            if (Handles_.size() >= wire::kMaxHandles)
                return Reply(Request, STATUS_INSUFFICIENT_RESOURCES);
            host::ks::Handle Filter = host::ks::kNoHandle;
            const NTSTATUS Status = host::ks::OpenFilter(Request.Value, &Filter);
            if (NT_SUCCESS(Status)) {
                // Handles_ is changed under Lock_ because Observe may be walking it from another
                // thread.
                std::lock_guard<std::mutex> Guard(Lock_);
                Handles_[Filter] = HandleEntry{};
            }
            return Reply(Request, Status, NT_SUCCESS(Status) ? Filter : 0);
        }
        case MessageType::Close: {
            auto It = Handles_.find(Request.Handle);
            if (It == Handles_.end()) return Reply(Request, STATUS_INVALID_HANDLE);
            const bool IsPin = It->second.IsPin;
            // The host closes the handle before the bookkeeping is undone, so the queued buffers'
            // regions count as in use until then.
            const NTSTATUS Status = host::ks::CloseHandle(Request.Handle);
            std::lock_guard<std::mutex> Guard(Lock_);
            if (IsPin) {
                ForgetPinLocked(Request.Handle);
            } else {
                // Collected first, because ForgetPinLocked erases from Handles_ and would
                // invalidate the iterator of a running loop.
                std::vector<uint64_t> Pins;
                for (const auto& [Handle, Entry] : Handles_) {
                    if (Entry.IsPin && Entry.Filter == Request.Handle) Pins.push_back(Handle);
                }
                for (uint64_t Pin : Pins) ForgetPinLocked(Pin);
                Handles_.erase(Request.Handle);
            }
            return Reply(Request, Status);
        }
        case MessageType::GetRanges: {
            if (!Find(Request.Handle, false)) return Reply(Request, STATUS_INVALID_HANDLE);
            std::vector<std::vector<uint8_t>> Ranges;
            NTSTATUS Status = host::ks::GetPinDataRanges(Request.Handle, Request.Value, &Ranges);
            // These 8 bytes are the Count and Reserved fields that follow the head in RangesReply.
            // Two ranges of 10 and 20 bytes make a body of 8 + 4 + 10 + 4 + 20 = 46 bytes after
            // the head.
            std::vector<uint8_t> Body(8, 0);
            const uint32_t Count = static_cast<uint32_t>(Ranges.size());
            std::memcpy(Body.data(), &Count, sizeof(Count));
            for (const std::vector<uint8_t>& Range : Ranges) {
                const uint32_t Size = static_cast<uint32_t>(Range.size());
                const uint8_t* SizeBytes = reinterpret_cast<const uint8_t*>(&Size);
                Body.insert(Body.end(), SizeBytes, SizeBytes + sizeof(Size));
                Body.insert(Body.end(), Range.begin(), Range.end());
            }
            // Ranges are never sent in part: if they do not all fit, the reply has a count of 0
            // and the overflow status.
            if (Body.size() > kReplyRoom) {
                Status = STATUS_BUFFER_OVERFLOW;
                Body.assign(8, 0);
            }
            // A failed query likewise answers with a count of 0, whatever was gathered.
            if (!NT_SUCCESS(Status)) Body.assign(8, 0);
            return Reply(Request, Status, 0, {{Body.data(), Body.size()}});
        }
        case MessageType::Intersect: {
            if (!Find(Request.Handle, false)) return Reply(Request, STATUS_INVALID_HANDLE);
            // The reply must carry what the handler writes: a larger buffer is refused.
            if (Request.Value2 > kReplyRoom) return Reply(Request, STATUS_INVALID_PARAMETER);
            // The host gets an aligned copy of the caller's range, as the bytes in the datagram
            // need not be aligned for 64-bit members.
            AlignedData Range(Request.TailSize);
            if (Request.TailSize) std::memcpy(Range.Data(), Request.Tail, Request.TailSize);
            const host::ks::IntersectResult Result = host::ks::Intersect(
                Request.Handle, Request.Value, Range.Data(), Range.Size(), Request.Value2);
            // Information carries DataSize separately from the bytes, so a size query can answer
            // with a length and no data.
            return Reply(Request, Result.Status, Result.DataSize,
                         {{Result.Data.data(), Result.Data.size()}});
        }
        case MessageType::CreatePin: {
            if (!Find(Request.Handle, false)) return Reply(Request, STATUS_INVALID_HANDLE);
            if (Handles_.size() >= wire::kMaxHandles)
                return Reply(Request, STATUS_INSUFFICIENT_RESOURCES);
            AlignedData Format(Request.TailSize);
            if (Request.TailSize) std::memcpy(Format.Data(), Request.Tail, Request.TailSize);
            host::ks::Handle Pin = host::ks::kNoHandle;
            const NTSTATUS Status = host::ks::CreatePin(Request.Handle, Request.Value,
                                                        Format.Data(), Format.Size(), &Pin);
            if (NT_SUCCESS(Status)) {
                HandleEntry Entry;
                Entry.IsPin = true;
                Entry.Filter = Request.Handle;
                // Described from the format the client asked for, once, so Observe need not ask
                // the host.
                Entry.Format = DescribeFormat(Format.Data(), Format.Size());
                Entry.Since = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> Guard(Lock_);
                    Handles_[Pin] = std::move(Entry);
                }
                // The callback takes the number by value and not the connection, so it touches
                // none of its state. It only wakes poll in Serve, which collects and sends the
                // buffers on its own thread.
                const int Wake = Wake_.Get();
                host::ks::SetCompletionNotify(Pin, [Wake] {
                    const uint64_t One = 1;
                    [[maybe_unused]] ssize_t Written = ::write(Wake, &One, sizeof(One));
                });
            }
            return Reply(Request, Status, NT_SUCCESS(Status) ? Pin : 0);
        }
        case MessageType::SetState: {
            if (!Find(Request.Handle, true)) return Reply(Request, STATUS_INVALID_HANDLE);
            std::vector<host::ks::StateStep> Steps;
            const NTSTATUS Status =
                host::ks::SetPinState(Request.Handle, static_cast<KSSTATE>(Request.Value), &Steps);
            // The steps are sent whatever the status, so the client can see which transition
            // failed.
            std::vector<wire::StateStepRecord> Records;
            for (const host::ks::StateStep& Step : Steps) {
                Records.push_back({static_cast<uint32_t>(Step.From), static_cast<uint32_t>(Step.To),
                                   static_cast<int32_t>(Step.Status)});
            }
            // StepCount and Reserved of StateReply. With three steps the body is 16 + 8 + 3 * 12 =
            // 60 bytes.
            const uint32_t Count[2] = {static_cast<uint32_t>(Records.size()), 0};
            return Reply(Request, Status, 0,
                         {{Count, sizeof(Count)},
                          {Records.data(), Records.size() * sizeof(wire::StateStepRecord)}});
        }
        case MessageType::GetState: {
            if (!Find(Request.Handle, true)) return Reply(Request, STATUS_INVALID_HANDLE);
            KSSTATE State = KSSTATE_STOP;
            const NTSTATUS Status = host::ks::GetPinState(Request.Handle, &State);
            return Reply(Request, Status, static_cast<uint64_t>(State));
        }
        case MessageType::Property:
        case MessageType::Method: return HandleAutomation(Request);
        case MessageType::MapRegion: return HandleMapRegion(Request, Fds);
        case MessageType::UnmapRegion: {
            auto It = Regions_.find(Request.Value);
            if (It == Regions_.end()) return Reply(Request, STATUS_INVALID_PARAMETER);
            // The driver may still write into a queued buffer.
            if (It->second.InUse) return Reply(Request, STATUS_INVALID_DEVICE_STATE);
            // The size must be read before the erase, which unmaps the memory.
            SharedBytes_ -= It->second.Memory.Size();
            Regions_.erase(It);
            return Reply(Request, STATUS_SUCCESS);
        }
        case MessageType::QueueBuffer: return HandleQueueBuffer(Request);
        case MessageType::QueuedCount: {
            if (!Find(Request.Handle, true)) return Reply(Request, STATUS_INVALID_HANDLE);
            size_t Count = 0;
            const NTSTATUS Status = host::ks::GetQueuedBufferCount(Request.Handle, &Count);
            return Reply(Request, Status, Count);
        }
        case MessageType::GetFraming:
        case MessageType::GetFormat: {
            if (!Find(Request.Handle, true)) return Reply(Request, STATUS_INVALID_HANDLE);
            std::vector<uint8_t> Bytes;
            // Information repeats the byte count, so a pin without framing answers with 0 and an
            // empty tail.
            const NTSTATUS Status = Request.Type == MessageType::GetFraming
                                        ? host::ks::GetAllocatorFraming(Request.Handle, &Bytes)
                                        : host::ks::GetConnectionFormat(Request.Handle, &Bytes);
            if (Bytes.size() > kReplyRoom) return Reply(Request, STATUS_BUFFER_OVERFLOW);
            return Reply(Request, Status, Bytes.size(), {{Bytes.data(), Bytes.size()}});
        }
        case MessageType::Status: {
            ServiceStatus Status = Status_.Snapshot();
            std::string Text = StatusToJson(Status);
            // A status too long for one message keeps the consumers that fit.
            while (Text.size() > kReplyRoom && !Status.Consumers.empty()) {
                // Halving rounds down, so five consumers become 2, then 1, then 0, and the loop
                // always ends. The text is built anew each time.
                Status.Consumers.resize(Status.Consumers.size() / 2);
                Text = StatusToJson(Status);
            }
            return Reply(Request, STATUS_SUCCESS, Text.size(), {{Text.data(), Text.size()}});
        }
        default: return false;
    }
}

bool Connection::HandleMapRegion(const DecodedRequest& Request, std::vector<wire::UniqueFd>& Fds) {
    // Checking RegionSize alone first keeps the sum from wrapping. With 768 MiB already shared, a
    // region of 256 MiB still fits exactly and one byte more is refused.
    if (Regions_.size() >= wire::kMaxRegions || Request.RegionSize > wire::kMaxSharedBytes ||
        SharedBytes_ + Request.RegionSize > wire::kMaxSharedBytes) {
        return Reply(Request, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::string Why;
    // Needs at least one descriptor in Fds, since front() of an empty vector is undefined; the
    // count was passed to DecodeRequest beforehand. Adopt takes the descriptor over and closes it
    // on failure too.
    wire::MappedMemory Memory = wire::MappedMemory::Adopt(
        std::move(Fds.front()), static_cast<size_t>(Request.RegionSize), &Why);
    if (!Memory.Data()) return Reply(Request, STATUS_INVALID_PARAMETER);
    // Taken from a counter and not from the map's size, so unmapping one region cannot make the
    // next number collide with a live one.
    const uint32_t Number = NextRegion_++;
    SharedBytes_ += Memory.Size();
    Regions_[Number].Memory = std::move(Memory);
    return Reply(Request, STATUS_SUCCESS, Number);
}

// Hands the host a pointer straight into the client's shared region, with no copy. The entry in
// Queued, the region's InUse and QueuedTotal_ rise together here and fall together in
// DeliverCompletions or ForgetPinLocked.
bool Connection::HandleQueueBuffer(const DecodedRequest& Request) {
    HandleEntry* Pin = Find(Request.Handle, true);
    if (!Pin) return Reply(Request, STATUS_INVALID_HANDLE);
    const wire::QueueBufferRequest& Queue = Request.Queue;
    auto It = Regions_.find(Queue.Region);
    // Offsets must be multiples of 8, which keeps the buffer aligned within its page-aligned
    // mapping, and an empty buffer is refused.
    if (It == Regions_.end() || Queue.Size == 0 || Queue.Offset % 8 != 0 ||
        !RangeInside(Queue.Offset, Queue.Size, It->second.Memory.Size())) {
        return Reply(Request, STATUS_INVALID_PARAMETER);
    }
    // Counts the buffers of all the connection's pins: with 256 outstanding, the next waits until
    // one has come back.
    if (QueuedTotal_ >= wire::kMaxQueuedBuffers)
        return Reply(Request, STATUS_INSUFFICIENT_RESOURCES);
    // Counted before the call: processing may give the buffer back before it returns.
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        Pin->Queued.push_back({Queue.Region});
    }
    ++It->second.InUse;
    ++QueuedTotal_;
    const NTSTATUS Status = host::ks::QueueBufferAt(
        Request.Handle, It->second.Memory.Data() + Queue.Offset, Queue.Size, Queue.Cookie);
    // A refused buffer brings no event, so the counts are undone here. The entry is still the last
    // one, as DeliverCompletions runs on this same thread and has not run in between.
    if (!NT_SUCCESS(Status)) {
        std::lock_guard<std::mutex> Guard(Lock_);
        Pin->Queued.pop_back();
        --It->second.InUse;
        --QueuedTotal_;
    }
    return Reply(Request, Status);
}

// Works for a filter or a pin. Inline data is copied to aligned storage and sent back in the
// reply; region data is used in place, so the client finds the results in shared memory and the
// reply carries only the head.
bool Connection::HandleAutomation(const DecodedRequest& Request) {
    const bool IsPin = Find(Request.Handle, true) != nullptr;
    if (!IsPin && !Find(Request.Handle, false)) return Reply(Request, STATUS_INVALID_HANDLE);
    const wire::AutomationRequest& A = Request.Automation;
    // Stays empty for a region request, and SendMessage then skips the piece made from it.
    AlignedData InlineData(A.Region == 0 ? A.DataSize : 0);
    uint8_t* Data = nullptr;
    if (A.Region == 0) {
        if (A.DataSize) std::memcpy(InlineData.Data(), Request.Inline, A.DataSize);
        Data = InlineData.Data();
    } else {
        auto It = Regions_.find(A.Region);
        // An unknown region, an offset that is not a multiple of 8 and a range past the region's
        // end all get the same status.
        if (It == Regions_.end() || A.DataOffset % 8 != 0 ||
            !RangeInside(A.DataOffset, A.DataSize, It->second.Memory.Size())) {
            return Reply(Request, STATUS_INVALID_PARAMETER);
        }
        // No data is a null pointer here too, as AlignedData gives for inline requests.
        Data = A.DataSize ? It->second.Memory.Data() + A.DataOffset : nullptr;
    }
    host::ks::RequestOptions Options;
    Options.IrpNamesNoFilter = (A.Flags & wire::kRequestNamesNoFilter) != 0;
    const host::ks::RequestResult Result =
        Request.Type == MessageType::Property
            ? host::ks::SendProperty(Request.Handle, Request.Tail, Request.TailSize, Data,
                                     A.DataSize, Options)
            : host::ks::SendMethod(Request.Handle, Request.Tail, Request.TailSize, Data, A.DataSize,
                                   Options);
    // Looked at only after success, so the view follows what the driver accepted. The size check
    // matters because NoteFeederTraffic reads a ULONG from Data without checking again.
    if (NT_SUCCESS(Result.Status) && !IsPin && A.DataSize >= sizeof(ULONG))
        NoteFeederTraffic(Request, Data, Request.Handle);
    // Inline data goes back whole, so that bytes the request did not return stay as they were.
    return Reply(Request, Result.Status, Result.Information,
                 {{InlineData.Data(), InlineData.Size()}});
}

// Keeps the filter's FeederView up to date by watching requests that have already succeeded; it
// changes nothing in the driver. Data is what the call left in the buffer, so for a method it may
// hold output.
void Connection::NoteFeederTraffic(const DecodedRequest& Request, const uint8_t* Data,
                                   uint64_t Handle) {
    // Tail may be shorter than an identifier, and the copy below would then read past it.
    if (Request.TailSize < sizeof(KSIDENTIFIER)) return;
    KSIDENTIFIER Id;
    std::memcpy(&Id, Request.Tail, sizeof(Id));
    auto It = Handles_.find(Handle);
    if (It == Handles_.end()) return;
    FeederView& Feeder = It->second.Feeder;
    ULONG Value;
    std::memcpy(&Value, Data, sizeof(Value));
    // From here on the view is changed, and Observe copies it from another thread.
    std::lock_guard<std::mutex> Guard(Lock_);
    // Only sets count: reading one of these properties does not make the filter a feeder.
    if (Request.Type == MessageType::Property && IsEqualGUID(Id.Set, PROPSETID_FEED_CONTROL) &&
        (Id.Flags & KSPROPERTY_TYPE_SET)) {
        if (Id.Id == KSPROPERTY_FEED_CLAIM_SLOT) {
            // A claim also starts the heartbeat, so the slot has a time from the beginning.
            Feeder.Slot = static_cast<int>(Value);
            Feeder.Heartbeat = std::chrono::steady_clock::now();
        }
        // Values from kFeedAttentionHeartbeat on raise attention; they refresh nothing.
        if (Id.Id == KSPROPERTY_FEED_HEARTBEAT &&
            Value < static_cast<ULONG>(kFeedAttentionHeartbeat))
            Feeder.Heartbeat = std::chrono::steady_clock::now();
        // Only the slot on record is cleared: with slot 2 noted, releasing 3 changes nothing. At
        // -1 Observe leaves the filter out.
        if (Id.Id == KSPROPERTY_FEED_RELEASE_SLOT && Feeder.Slot == static_cast<int>(Value)) {
            Feeder.Slot = -1;
            Feeder.StatusWord.reset();
            Feeder.Heartbeat.reset();
        }
        if (Id.Id == KSPROPERTY_FEED_NAME && Request.Automation.DataSize >= kFeedNameSize) {
            const char* Text = reinterpret_cast<const char*>(Data);
            // The length is capped at kFeedNameSize - 1, so a name without a terminating zero
            // cannot be read past its field.
            Feeder.Name.assign(Text, strnlen(Text, kFeedNameSize - 1));
        }
    } else if (Request.Type == MessageType::Method &&
               IsEqualGUID(Id.Set, METHODSETID_FEED_FRAMES)) {
        // Method numbers below kFeedFormatCount are counted as pushes, one per successful call
        // whatever its size.
        if (Id.Id < kFeedFormatCount) ++Feeder.Pushes;
        if (Id.Id == KSMETHOD_FEED_STATUS) Feeder.StatusWord = Value;
    }
}

// Collects the finished buffers of every pin, lowers the counts and sends one BufferDone event for
// each. All pins are asked because the eventfd does not tell which one signalled. False means a
// send failed, and Serve then closes the connection.
bool Connection::DeliverCompletions() {
    std::vector<uint64_t> Pins;
    for (const auto& [Handle, Entry] : Handles_) {
        if (Entry.IsPin) Pins.push_back(Handle);
    }
    std::vector<host::ks::CompletedBuffer> Buffers;
    for (uint64_t Pin : Pins) {
        // Emptied for each pin, so one pin's buffers cannot be sent again under the next pin's
        // handle.
        Buffers.clear();
        host::ks::TakeCompletedBuffers(Pin, &Buffers);
        for (host::ks::CompletedBuffer& Buffer : Buffers) {
            {
                // The lock covers only the counts and ends before the send, so a slow client does
                // not hold up Observe.
                std::lock_guard<std::mutex> Guard(Lock_);
                HandleEntry& Entry = Handles_.at(Pin);
                if (!Entry.Queued.empty()) {
                    // Buffers are matched to entries by order, oldest first, and not by cookie.
                    // Lowering InUse is what lets UnmapRegion release the region again.
                    auto Region = Regions_.find(Entry.Queued.front().Region);
                    if (Region != Regions_.end()) --Region->second.InUse;
                    Entry.Queued.pop_front();
                    --QueuedTotal_;
                }
                // Cancelled and empty buffers still give an event but do not count as delivered.
                if (!Buffer.Cancelled && Buffer.DataUsed > 0) ++Entry.Delivered;
            }
            wire::BufferDoneEvent Event{};
            Event.Cookie = Buffer.Cookie;
            Event.DataUsed = Buffer.DataUsed;
            Event.Flags = Buffer.Cancelled ? wire::kBufferCancelled : 0;
            Event.HeaderSize = static_cast<uint32_t>(Buffer.Header.size());
            Event.CompletedAt = Buffer.CompletedAt;
            // With a shorter header the decoded fields stay zero from the initializer, and the raw
            // bytes are sent as they are.
            if (Buffer.Header.size() >= sizeof(KSSTREAM_HEADER)) {
                KSSTREAM_HEADER Header;
                std::memcpy(&Header, Buffer.Header.data(), sizeof(Header));
                Event.PresentationTime = Header.PresentationTime.Time;
                Event.Duration = Header.Duration;
                Event.OptionsFlags = Header.OptionsFlags;
                // The server's addresses are no business of the client's.
                std::memset(Buffer.Header.data() + offsetof(KSSTREAM_HEADER, Data), 0,
                            sizeof(Header.Data));
            }
            // The frame info directly follows the stream header. The flag tells the client that
            // the zeros in these fields, if any, are real values.
            if (Buffer.Header.size() >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
                KS_FRAME_INFO Info;
                std::memcpy(&Info, Buffer.Header.data() + sizeof(KSSTREAM_HEADER), sizeof(Info));
                Event.Flags |= wire::kBufferHasFrameInfo;
                Event.PictureNumber = Info.PictureNumber;
                Event.DropCount = Info.DropCount;
                Event.FrameFlags = Info.dwFrameFlags;
            }
            // Sequence 0 marks an event, which answers no request; the handle tells the client
            // which pin the buffer belongs to.
            wire::MessageHeader Header{static_cast<uint32_t>(MessageType::BufferDone), 0, Pin, 0,
                                       0};
            if (!wire::SendMessage(
                    Socket_.Get(), Header,
                    {{&Event, sizeof(Event)}, {Buffer.Header.data(), Buffer.Header.size()}})) {
                return false;
            }
        }
    }
    return true;
}

// Appends copies to both lists, so the caller may keep them after the lock is gone. It can run
// beside Serve, which is why changes to Handles_ and to the fields read here are made under Lock_.
void Connection::Observe(std::vector<FeederView>* Feeders,
                         std::vector<ConsumerView>* Consumers) const {
    std::lock_guard<std::mutex> Guard(Lock_);
    for (const auto& [Handle, Entry] : Handles_) {
        // An open filter counts as a feeder only while it holds a slot, whereas every pin counts
        // as a consumer, even before its first buffer.
        if (!Entry.IsPin && Entry.Feeder.Slot >= 0) Feeders->push_back(Entry.Feeder);
        if (Entry.IsPin)
            Consumers->push_back(
                {Handle, Entry.Filter, Entry.Format, Entry.Delivered, Entry.Since});
    }
}

}  // namespace host::server
