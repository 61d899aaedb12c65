// The set timers and queued DPCs of one clock.
#include "host/kernel/timer_queue.h"

#include <algorithm>

#include "host/kernel/objects.h"

namespace host::impl {

// Keeps set timers in a map ordered by due time and queued DPCs in first-in, first-out order, each
// with a second index by object address. A timer enters through Set, which first cancels any
// earlier setting because keys_ holds one key per timer, and leaves through Cancel, PopDue,
// ForgetIn or Clear. Both indexes of a pair must change together, since lookups use one and
// ordering uses the other. The Inserted and SignalState fields in the objects are written for
// others to read and are not consulted here.
bool TimerQueue::Set(PKTIMER Timer, LONGLONG Due, PKDPC Dpc, bool Relative) {
    const bool wasSet = Cancel(Timer);
    // The sequence makes every key unique, so timers with equal due times fire in the order they
    // were set: due 100 with sequences 7 and 8 fires 7 first.
    const Key key{Due, ++sequence_};
    byDue_.emplace(key, Entry{Timer, Dpc, Relative});
    keys_.emplace(Timer, key);
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(Due);
    Timer->Sequence = key.second;
    Timer->Dpc = Dpc;
    AtomicField(Timer->SignalState).store(0);
    AtomicField(Timer->Inserted).store(1);
    return wasSet;
}

void TimerQueue::ShiftRelative(LONGLONG Delta) {
    // Moved entries wait in a separate map because the walk could meet them again. With Delta 50,
    // a timer due at 100 put straight back at 150 would lie ahead of the iterator and be shifted
    // to 200.
    std::map<Key, Entry> shifted;
    for (auto entry = byDue_.begin(); entry != byDue_.end();) {
        if (!entry->second.Relative) {
            ++entry;
            continue;
        }
        const Key key{entry->first.first + Delta, entry->first.second};
        shifted.emplace(key, entry->second);
        keys_[entry->second.Timer] = key;
        entry->second.Timer->DueTime.QuadPart = static_cast<ULONGLONG>(key.first);
        entry = byDue_.erase(entry);
    }
    // No entry can be left behind by a key collision, as the shifted keys keep their unique
    // sequence numbers.
    byDue_.merge(shifted);
}

bool TimerQueue::Cancel(PKTIMER Timer) {
    auto found = keys_.find(Timer);
    if (found == keys_.end()) return false;
    byDue_.erase(found->second);
    keys_.erase(found);
    AtomicField(Timer->Inserted).store(0);
    return true;
}

bool TimerQueue::IsSet(PKTIMER Timer) const {
    return keys_.count(Timer) != 0;
}

std::optional<int64_t> TimerQueue::NextDue() const {
    if (byDue_.empty()) return std::nullopt;
    return byDue_.begin()->first.first;
}

std::optional<FiredTimer> TimerQueue::PopDue(LONGLONG Limit) {
    if (byDue_.empty() || byDue_.begin()->first.first > Limit) return std::nullopt;
    auto first = byDue_.begin();
    // Copied before the erase below, which destroys the map node that first points to.
    FiredTimer fired{first->second.Timer, first->second.Dpc, first->first.first};
    keys_.erase(fired.Timer);
    byDue_.erase(first);
    AtomicField(fired.Timer->Inserted).store(0);
    AtomicField(fired.Timer->SignalState).store(1);
    return fired;
}

bool TimerQueue::InsertDpc(PKDPC Dpc, PVOID Argument1, PVOID Argument2) {
    // A DPC that is already queued keeps its place and the arguments of its first insertion; the
    // new ones are dropped.
    if (!queued_.insert(Dpc).second) return false;
    Dpc->SystemArgument1 = Argument1;
    Dpc->SystemArgument2 = Argument2;
    AtomicField(Dpc->Inserted).store(1);
    dpcs_.push_back(Dpc);
    return true;
}

bool TimerQueue::RemoveDpc(PKDPC Dpc) {
    if (queued_.erase(Dpc) == 0) return false;
    // The set lookup above guarantees that find succeeds; erasing at end() would be undefined.
    dpcs_.erase(std::find(dpcs_.begin(), dpcs_.end(), Dpc));
    AtomicField(Dpc->Inserted).store(0);
    return true;
}

std::optional<DpcCall> TimerQueue::PopDpc() {
    if (dpcs_.empty()) return std::nullopt;
    PKDPC dpc = dpcs_.front();
    dpcs_.pop_front();
    // Off both indexes before the routine runs, so the routine can queue its own DPC again.
    queued_.erase(dpc);
    AtomicField(dpc->Inserted).store(0);
    return DpcCall{dpc, dpc->DeferredRoutine, dpc->DeferredContext, dpc->SystemArgument1,
                   dpc->SystemArgument2};
}

// Compares addresses only and neither reads nor writes the objects, so Inserted keeps its value,
// unlike in Cancel and RemoveDpc. End is exclusive.
void TimerQueue::ForgetIn(uintptr_t Begin, uintptr_t End, size_t& Timers, size_t& Dpcs) {
    auto inside = [&](const void* object) {
        const auto address = reinterpret_cast<uintptr_t>(object);
        return address >= Begin && address < End;
    };
    Timers = 0;
    Dpcs = 0;
    for (auto it = byDue_.begin(); it != byDue_.end();) {
        if (inside(it->second.Timer)) {
            keys_.erase(it->second.Timer);
            it = byDue_.erase(it);
            ++Timers;
        } else {
            ++it;
        }
    }
    for (auto it = dpcs_.begin(); it != dpcs_.end();) {
        if (inside(*it)) {
            queued_.erase(*it);
            it = dpcs_.erase(it);
            ++Dpcs;
        } else {
            ++it;
        }
    }
}

void TimerQueue::Clear() {
    byDue_.clear();
    keys_.clear();
    dpcs_.clear();
    queued_.clear();
}

}  // namespace host::impl
