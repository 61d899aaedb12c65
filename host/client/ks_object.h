// An open filter or pin as a program holds it: closed with its holder, requests with raw bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/client/transport.h"
#include "host/ks/ks_host.h"

namespace host::client {

using host::ks::RequestOptions;
using host::ks::RequestResult;

// What filters and pins share: the handle, the device it belongs to, its close, and property
// and method requests. Move-only; the destructor closes the handle. Statuses of the driver come
// back as values.
class KsObject {
public:
    KsObject() = default;
    ~KsObject();
    KsObject(KsObject&& Other) noexcept;
    KsObject& operator=(KsObject&& Other) noexcept;
    KsObject(const KsObject&) = delete;
    KsObject& operator=(const KsObject&) = delete;

    bool IsOpen() const { return Handle_ != host::ks::kNoHandle; }
    host::ks::Handle NativeHandle() const { return Handle_; }
    // The device the handle was opened on (null while nothing is open).
    const Device& HandleDevice() const { return Device_; }
    // Closes the handle (STATUS_SUCCESS when none is held; a pin closed with its filter
    // answers STATUS_INVALID_HANDLE).
    NTSTATUS Close();

    // A request of Set, Id and Flags; Data is sent whole and receives the bytes returned
    // (Information of them; the rest of Data keeps what it held).
    RequestResult Property(const GUID& Set, ULONG Id, ULONG Flags, std::vector<uint8_t>& Data,
                           const RequestOptions& Options = {}) const;
    RequestResult GetProperty(const GUID& Set, ULONG Id, std::vector<uint8_t>& Data,
                              const RequestOptions& Options = {}) const;
    RequestResult SetProperty(const GUID& Set, ULONG Id, std::vector<uint8_t>& Data,
                              const RequestOptions& Options = {}) const;
    RequestResult Method(const GUID& Set, ULONG Id, ULONG Flags, std::vector<uint8_t>& Data,
                         const RequestOptions& Options = {}) const;
    // The same with the request's bytes as given (a KSPROPERTY or KSMETHOD and anything
    // after it, or fewer bytes than that).
    RequestResult RawProperty(const std::vector<uint8_t>& Request, std::vector<uint8_t>& Data,
                              const RequestOptions& Options = {}) const;
    RequestResult RawMethod(const std::vector<uint8_t>& Request, std::vector<uint8_t>& Data,
                            const RequestOptions& Options = {}) const;
    // A method whose data is Size bytes at the start of Block: memory from AllocateShared, which
    // the device reads and writes in place, with no copy on either transport.
    RequestResult MethodShared(const GUID& Set, ULONG Id, ULONG Flags, const SharedBlock& Block,
                               ULONG Size) const;
    // Memory of Size bytes for MethodShared, from the handle's device; null when none can be had.
    std::shared_ptr<SharedBlock> AllocateShared(size_t Size) const;

    // The request bytes of a plain KSPROPERTY / KSMETHOD.
    static std::vector<uint8_t> MakeRequest(const GUID& Set, ULONG Id, ULONG Flags);

protected:
    KsObject(Device On, host::ks::Handle Handle) : Device_(std::move(On)), Handle_(Handle) {}
    void Adopt(Device On, host::ks::Handle Handle);

private:
    Device Device_;
    host::ks::Handle Handle_ = host::ks::kNoHandle;
};

}  // namespace host::client
