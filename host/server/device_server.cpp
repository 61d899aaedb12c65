// The service's accept loop, its connections' threads, and the status it reports.
#include "host/server/device_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "control/feed_interface.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "platform/ks.h"

namespace host::server {
namespace {

// How often the accept loop joins the threads of ended connections when nothing else happens.
constexpr int kReapPeriodMs = 250;

// Counts the process's open descriptors by listing its own entries in /proc, skipping "." and
// "..". Returns 0 when the folder can't be opened.
uint32_t OpenDescriptors() {
    uint32_t Count = 0;
    if (DIR* Folder = ::opendir("/proc/self/fd")) {
        while (const dirent* Entry = ::readdir(Folder)) {
            if (Entry->d_name[0] != '.') ++Count;
        }
        ::closedir(Folder);
        --Count;  // the listing's own descriptor
    }
    return Count;
}

// Sends one feed-control property request and keeps only its status. Data is the output buffer for
// a get and the input for a set, so a caller must check the status before relying on what a get
// left there.
NTSTATUS FeedProperty(uint64_t Filter, ULONG Id, ULONG Flags, void* Data, ULONG Size) {
    KSIDENTIFIER Request{};
    Request.Set = PROPSETID_FEED_CONTROL;
    Request.Id = Id;
    Request.Flags = Flags;
    return host::ks::SendProperty(Filter, &Request, sizeof(Request), Data, Size).Status;
}

// A failed query also yields 0, so callers can't tell "nothing dropped" from "could not ask".
uint64_t DroppedFrames(uint64_t Filter) {
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S Request{};
    Request.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
    Request.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
    Request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S Data = Request;
    const NTSTATUS Status =
        host::ks::SendProperty(Filter, &Request, sizeof(Request), &Data, sizeof(Data)).Status;
    return NT_SUCCESS(Status) ? static_cast<uint64_t>(Data.DropCount) : 0;
}

}  // namespace

DeviceServer::DeviceServer(ServerOptions Options) : Options_(std::move(Options)) {}

DeviceServer::~DeviceServer() {
    Stop();
}

// The socket, stop event and status filter are set up before the acceptor thread starts, because
// that thread reads them without a lock. A second call while running does nothing.
void DeviceServer::Start() {
    if (Running_) return;
    if (Options_.SocketPath.empty()) Options_.SocketPath = DefaultSocketPath();
    Listening_ = ListenAt(Options_.SocketPath, Options_.Group);
    StopEvent_.Reset(::eventfd(0, EFD_CLOEXEC));
    const NTSTATUS Status = host::ks::OpenFilter(0, &StatusFilter_);
    // Zero stands for "no status filter": the server still runs, and Snapshot skips the queries
    // that need it.
    if (!NT_SUCCESS(Status)) StatusFilter_ = 0;
    Started_ = std::chrono::steady_clock::now();
    Running_ = true;
    Acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is joined first so that no connection can be added afterwards,
// then the connections are ended, and only then are the handles they might use released. A
// repeated call, such as the destructor's, returns at once.
void DeviceServer::Stop() {
    if (!Running_) return;
    Running_ = false;
    const uint64_t One = 1;
    // Nothing reads the event's counter back, so it stays readable and wakes the acceptor even if
    // the write comes before its next poll.
    [[maybe_unused]] ssize_t Written = ::write(StopEvent_.Get(), &One, sizeof(One));
    Acceptor_.join();
    std::vector<Served> Ending;
    {
        // The list is swapped out so that the joins below run without Lock_. Snapshot takes Lock_,
        // so joining a thread that waits there while holding it would deadlock.
        std::lock_guard<std::mutex> Guard(Lock_);
        Ending.swap(Served_);
    }
    // All connections are told to stop before the first join, so they wind down together instead
    // of one after another.
    for (Served& S : Ending) S.Link->Shutdown();
    for (Served& S : Ending) S.Thread.join();
    Ending.clear();
    if (StatusFilter_) host::ks::CloseHandle(StatusFilter_);
    StatusFilter_ = 0;
    ::unlink(Listening_.Path.c_str());
    Listening_.Socket.Reset();
    Listening_.Lock.Reset();
    StopEvent_.Reset();
}

// Admits the server's own user and root, then members of the configured group. With no group set,
// everyone else is refused. The process lookup runs only when the peer's reported group doesn't
// match.
bool DeviceServer::PeerAllowed(const PeerIdentity& Peer) const {
    if (Peer.Uid == ::geteuid() || Peer.Uid == 0) return true;
    return Options_.Group &&
           (Peer.Gid == *Options_.Group || ProcessInGroup(Peer.Pid, *Options_.Group));
}

// The caller holds Lock_. A thread must be joined before its entry is erased, since destroying a
// joinable std::thread terminates the process.
void DeviceServer::ReapLocked() {
    for (auto It = Served_.begin(); It != Served_.end();) {
        if (It->Link->Finished()) {
            It->Thread.join();
            It = Served_.erase(It);
        } else {
            ++It;
        }
    }
}

void DeviceServer::AcceptLoop() {
    for (;;) {
        pollfd Waits[2] = {{Listening_.Socket.Get(), POLLIN, 0}, {StopEvent_.Get(), POLLIN, 0}};
        const int Ready = ::poll(Waits, 2, kReapPeriodMs);
        if (Ready > 0 && (Waits[1].revents & POLLIN)) return;
        // Held for the rest of the pass, including the refusal logging below, so a log callback
        // that called Snapshot here would deadlock.
        std::lock_guard<std::mutex> Guard(Lock_);
        ReapLocked();
        // Timeouts and poll errors end here too, after the reaping, so ended threads are collected
        // even when no client arrives.
        if (Ready <= 0 || !(Waits[0].revents & POLLIN)) continue;
        wire::UniqueFd Client(::accept4(Listening_.Socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!Client.Valid()) continue;
        ucred Credentials{};
        socklen_t Length = sizeof(Credentials);
        if (::getsockopt(Client.Get(), SOL_SOCKET, SO_PEERCRED, &Credentials, &Length) != 0)
            continue;
        const PeerIdentity Peer{Credentials.pid, Credentials.uid, Credentials.gid};
        if (!PeerAllowed(Peer)) {
            if (Options_.Log)
                Options_.Log("refused process " + std::to_string(Peer.Pid) + " of user " +
                             std::to_string(Peer.Uid));
            continue;
        }
        // Ended connections were reaped earlier in this pass, so they don't use up places.
        if (Served_.size() >= wire::kMaxConnections) {
            if (Options_.Log)
                Options_.Log("refused process " + std::to_string(Peer.Pid) +
                             ": too many connections");
            continue;
        }
        Served S;
        S.Link = std::make_unique<Connection>(std::move(Client), Peer, *this, Options_.Log);
        // The thread captures the Connection's heap address, which stays valid when S is moved or
        // the vector shifts its elements. Capturing S itself would dangle.
        Connection* Link = S.Link.get();
        S.Thread = std::thread([Link] { Link->Serve(); });
        Served_.push_back(std::move(S));
    }
}

// Works in two steps: copies each live connection's view under Lock_, then queries the driver
// under StatusLock_. The two locks are never held together, so driver calls don't hold up the
// accept loop.
ServiceStatus DeviceServer::Snapshot() {
    ServiceStatus Status;
    Status.ServerPid = static_cast<int>(::getpid());
    Status.Socket = Listening_.Path;
    const auto Now = std::chrono::steady_clock::now();
    Status.Uptime = std::chrono::duration<double>(Now - Started_).count();

    struct Seen {
        PeerIdentity Peer;
        std::vector<Connection::FeederView> Feeders;
        std::vector<Connection::ConsumerView> Consumers;
    };
    std::vector<Seen> Views;
    {
        std::lock_guard<std::mutex> Guard(Lock_);
        for (const Served& S : Served_) {
            if (S.Link->Finished()) continue;
            Seen View{S.Link->Peer(), {}, {}};
            S.Link->Observe(&View.Feeders, &View.Consumers);
            Views.push_back(std::move(View));
        }
    }
    Status.Connections = static_cast<uint32_t>(Views.size());

    // Reading a slot's name takes a select and then a get on the shared status filter. The lock
    // keeps another Snapshot from changing the selection between them.
    std::lock_guard<std::mutex> Guard(StatusLock_);
    // The driver's own word on the slots; reading the mask also expires slots whose feeder
    // stopped heartbeating, as the slots are designed to end.
    ULONG Active = 0;
    if (StatusFilter_)
        FeedProperty(StatusFilter_, KSPROPERTY_FEED_ACTIVE_SLOTS, KSPROPERTY_TYPE_GET, &Active,
                     sizeof(Active));
    for (int Slot = 0; Slot < static_cast<int>(kFeedSlotCount); ++Slot) {
        SlotEntry Entry;
        Entry.Slot = Slot;
        // Bit n of the mask stands for slot n: a mask of 5 marks slots 0 and 2 as claimed. Without
        // a status filter the mask stays 0.
        Entry.Claimed = (Active >> Slot) & 1;
        if (StatusFilter_) {
            UCHAR Select = static_cast<UCHAR>(Slot);
            char Name[kFeedNameSize] = {};
            if (NT_SUCCESS(FeedProperty(StatusFilter_, KSPROPERTY_FEED_NAME_SELECT,
                                        KSPROPERTY_TYPE_SET, &Select, sizeof(Select))) &&
                NT_SUCCESS(FeedProperty(StatusFilter_, KSPROPERTY_FEED_NAME, KSPROPERTY_TYPE_GET,
                                        Name, sizeof(Name)))) {
                // The bounded length copes with a name that fills the whole buffer without a
                // terminator.
                Entry.Name.assign(Name, strnlen(Name, sizeof(Name)));
            }
        }
        for (const Seen& View : Views) {
            for (const Connection::FeederView& Feeder : View.Feeders) {
                // A feeder that has no slot yet carries -1 and matches none. If several views name
                // the same slot, the last one sets the status word, pushes and process.
                if (Feeder.Slot != Slot) continue;
                Entry.StatusWord = Feeder.StatusWord;
                Entry.Pushes = Feeder.Pushes;
                Entry.Pid = View.Peer.Pid;
                if (Feeder.Heartbeat)
                    Entry.HeartbeatAge =
                        std::chrono::duration<double>(Now - *Feeder.Heartbeat).count();
            }
        }
        Status.Slots.push_back(std::move(Entry));
    }
    for (const Seen& View : Views) {
        for (const Connection::ConsumerView& Pin : View.Consumers) {
            ConsumerEntry Entry;
            Entry.Pid = View.Peer.Pid;
            Entry.Pin = Pin.Pin;
            Entry.Format = Pin.Format;
            LONG Channel = 0;
            // Lock_ is no longer held, so the pin's filter may have been closed since its view was
            // copied. Channel is filled in only if the query succeeds.
            if (NT_SUCCESS(FeedProperty(Pin.Filter, KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_GET,
                                        &Channel, sizeof(Channel))))
                Entry.Channel = Channel;
            Entry.Delivered = Pin.Delivered;
            Entry.Dropped = DroppedFrames(Pin.Filter);
            const double Seconds = std::chrono::duration<double>(Now - Pin.Since).count();
            // An average over the pin's whole life: 300 buffers in 10 seconds give 30. Now was
            // taken before the views, so a pin started in between has a negative age and reports
            // 0.
            Entry.Rate = Seconds > 0 ? static_cast<double>(Pin.Delivered) / Seconds : 0;
            Status.Consumers.push_back(std::move(Entry));
        }
    }
    for (const host::PoolTagUsage& Usage : host::OutstandingPool()) {
        Status.PoolBlocks += Usage.Blocks;
        Status.PoolBytes += Usage.Bytes;
    }
    Status.Descriptors = OpenDescriptors();
    return Status;
}

}  // namespace host::server
