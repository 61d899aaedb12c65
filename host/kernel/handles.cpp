// The handle table, ZwClose and the unload report of open handles.
#include "host/kernel/handles.h"

#include <map>
#include <mutex>
#include <string>

#include "host/kernel/host_kernel.h"
#include "host/kernel/thread_state.h"

namespace host::impl {
namespace {

struct HandleTable {
    std::mutex Lock;  // guards every member
    // Ordered by value, and values only rise, so listings come out in the order the handles were
    // opened.
    std::map<uintptr_t, std::shared_ptr<HandleObject>> Open;
    uintptr_t Next = 0x1004;  // multiples of 4, as the platform's handles are
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

}  // namespace

// Object must not be null: DescribeHandles calls through it, and ZwClose takes a null entry for a
// handle that is not open.
HANDLE InsertHandle(std::shared_ptr<HandleObject> Object) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> hold(table.Lock);
    const uintptr_t value = table.Next;
    // The first handle is 0x1004, the next 0x1008; closing one never moves this back.
    table.Next += 4;
    table.Open.emplace(value, std::move(Object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE Handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> hold(table.Lock);
    auto found = table.Open.find(reinterpret_cast<uintptr_t>(Handle));
    // The copied reference keeps the object alive for the caller even if another thread closes the
    // handle meanwhile.
    return found == table.Open.end() ? nullptr : found->second;
}

std::vector<std::string> DescribeHandles() {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> hold(table.Lock);
    std::vector<std::string> lines;
    // Describe runs with the table locked, so an implementation must not call back into the handle
    // table.
    for (const auto& [value, object] : table.Open) lines.push_back(object->Describe());
    return lines;
}

void CloseAllHandles() {
    std::map<uintptr_t, std::shared_ptr<HandleObject>> open;
    HandleTable& table = Table();
    {
        std::lock_guard<std::mutex> hold(table.Lock);
        // Swapped out so that the objects are released after the lock, when the local map goes out
        // of scope. Next is left alone, so handles from before a reset stay invalid.
        open.swap(table.Open);
    }
}

// Only reports: when the handler returns, the caller carries on with its operation.
void RequirePassive(const char* Operation) {
    const KIRQL irql = CurrentThread().Irql;
    if (irql != PASSIVE_LEVEL) {
        ReportVerifierFailure(
            "IRQL_NOT_LESS_OR_EQUAL",
            std::string(Operation) + " above PASSIVE_LEVEL (at " + IrqlName(irql) + ")");
    }
}

}  // namespace host::impl

NTSTATUS ZwClose(HANDLE Handle) {
    host::impl::RequirePassive("ZwClose");
    // Declared outside the locked block so that a destructor run by this close happens with the
    // table unlocked.
    std::shared_ptr<host::impl::HandleObject> object;
    auto& table = host::impl::Table();
    {
        std::lock_guard<std::mutex> hold(table.Lock);
        auto found = table.Open.find(reinterpret_cast<uintptr_t>(Handle));
        if (found != table.Open.end()) {
            object = std::move(found->second);
            table.Open.erase(found);
        }
    }
    // Reached for a second close as well as for a value never issued. The message gives the value
    // in decimal, so 0x1004 reads 4100.
    if (!object) {
        host::ReportVerifierFailure("INVALID_HANDLE",
                                    "ZwClose of a handle that is not open (" +
                                        std::to_string(reinterpret_cast<uintptr_t>(Handle)) + ")");
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

namespace host {

size_t OpenHandleCount() {
    auto& table = impl::Table();
    std::lock_guard<std::mutex> hold(table.Lock);
    return table.Open.size();
}

std::vector<std::string> DescribeOpenHandles() {
    return impl::DescribeHandles();
}

}  // namespace host
