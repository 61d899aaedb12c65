// The handle table shared by registry keys and files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace host::impl {

// What a handle refers to. Closing the handle drops the table's reference; the object's
// destructor releases what it holds once no call is using it any more.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    // "key \Registry\Machine\..." or "file \DosDevices\D:\...".
    virtual std::string Describe() const = 0;
};

// Handle values are never reused, so a second close of a handle is always recognised.
HANDLE InsertHandle(std::shared_ptr<HandleObject> Object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE Handle);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE Handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(Handle));
}
std::vector<std::string> DescribeHandles();
// Closes every handle without a report.
void CloseAllHandles();
// Reports (IRQL_NOT_LESS_OR_EQUAL) a Zw or registry call made above PASSIVE_LEVEL.
void RequirePassive(const char* Operation);

}  // namespace host::impl
