// An open filter or pin as a program holds it: closed with its holder, requests with raw bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "host/ks/ks_host.h"

namespace host::client {

using host::ks::RequestOptions;
using host::ks::RequestResult;

// What filters and pins share: the handle, its close, and property and method requests.
// Move-only; the destructor closes the handle. Statuses of the driver come back as values.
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

    // The request bytes of a plain KSPROPERTY / KSMETHOD.
    static std::vector<uint8_t> MakeRequest(const GUID& Set, ULONG Id, ULONG Flags);

protected:
    explicit KsObject(host::ks::Handle Handle) : Handle_(Handle) {}
    void Adopt(host::ks::Handle Handle);

private:
    host::ks::Handle Handle_ = host::ks::kNoHandle;
};

}  // namespace host::client
