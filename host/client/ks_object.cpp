// Handle ownership and raw property and method requests of the client API.
#include "host/client/ks_object.h"

#include <cstring>
#include <utility>

namespace host::client {
namespace {

void* DataPointer(std::vector<uint8_t>& Data) {
    return Data.empty() ? nullptr : Data.data();
}

}  // namespace

KsObject::~KsObject() {
    Close();
}

KsObject::KsObject(KsObject&& Other) noexcept
    : Handle_(std::exchange(Other.Handle_, host::ks::kNoHandle)) {}

KsObject& KsObject::operator=(KsObject&& Other) noexcept {
    if (this != &Other) {
        Close();
        Handle_ = std::exchange(Other.Handle_, host::ks::kNoHandle);
    }
    return *this;
}

NTSTATUS KsObject::Close() {
    if (!IsOpen()) return STATUS_SUCCESS;
    return host::ks::CloseHandle(std::exchange(Handle_, host::ks::kNoHandle));
}

void KsObject::Adopt(host::ks::Handle Handle) {
    Close();
    Handle_ = Handle;
}

std::vector<uint8_t> KsObject::MakeRequest(const GUID& Set, ULONG Id, ULONG Flags) {
    KSIDENTIFIER Request{};
    Request.Set = Set;
    Request.Id = Id;
    Request.Flags = Flags;
    std::vector<uint8_t> Bytes(sizeof(Request));
    std::memcpy(Bytes.data(), &Request, sizeof(Request));
    return Bytes;
}

RequestResult KsObject::Property(const GUID& Set, ULONG Id, ULONG Flags, std::vector<uint8_t>& Data,
                                 const RequestOptions& Options) const {
    return RawProperty(MakeRequest(Set, Id, Flags), Data, Options);
}

RequestResult KsObject::GetProperty(const GUID& Set, ULONG Id, std::vector<uint8_t>& Data,
                                    const RequestOptions& Options) const {
    return Property(Set, Id, KSPROPERTY_TYPE_GET, Data, Options);
}

RequestResult KsObject::SetProperty(const GUID& Set, ULONG Id, std::vector<uint8_t>& Data,
                                    const RequestOptions& Options) const {
    return Property(Set, Id, KSPROPERTY_TYPE_SET, Data, Options);
}

RequestResult KsObject::Method(const GUID& Set, ULONG Id, ULONG Flags, std::vector<uint8_t>& Data,
                               const RequestOptions& Options) const {
    return RawMethod(MakeRequest(Set, Id, Flags), Data, Options);
}

RequestResult KsObject::RawProperty(const std::vector<uint8_t>& Request, std::vector<uint8_t>& Data,
                                    const RequestOptions& Options) const {
    return host::ks::SendProperty(Handle_, Request.data(), Request.size(), DataPointer(Data),
                                  static_cast<ULONG>(Data.size()), Options);
}

RequestResult KsObject::RawMethod(const std::vector<uint8_t>& Request, std::vector<uint8_t>& Data,
                                  const RequestOptions& Options) const {
    return host::ks::SendMethod(Handle_, Request.data(), Request.size(), DataPointer(Data),
                                static_cast<ULONG>(Data.size()), Options);
}

}  // namespace host::client
