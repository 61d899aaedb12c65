// Handle ownership and raw property and method requests of the client API.
#include "host/client/ks_object.h"

#include <cstring>
#include <utility>

namespace host::client {
namespace {

// An empty vector may return a non-null data(), so no data is turned into a plain null pointer
// here.
void* DataPointer(std::vector<uint8_t>& Data) {
    return Data.empty() ? nullptr : Data.data();
}

}  // namespace

KsObject::~KsObject() {
    Close();
}

// Taking kNoHandle in exchange leaves Other closed, so its destructor does nothing and the handle
// has one owner.
KsObject::KsObject(KsObject&& Other) noexcept
    : Device_(std::move(Other.Device_)),
      Handle_(std::exchange(Other.Handle_, host::ks::kNoHandle)) {}

KsObject& KsObject::operator=(KsObject&& Other) noexcept {
    if (this != &Other) {
        // Must come before Device_ is replaced: the old handle has meaning only on the device that
        // issued it.
        Close();
        Device_ = std::move(Other.Device_);
        Handle_ = std::exchange(Other.Handle_, host::ks::kNoHandle);
    }
    return *this;
}

NTSTATUS KsObject::Close() {
    if (!IsOpen()) return STATUS_SUCCESS;
    // Handle_ is cleared before the device is asked, so whatever status comes back, a second Close
    // finds nothing to do. Device_ stays set, and later requests on the closed object still go to
    // that device, with kNoHandle.
    return Device_->Close(std::exchange(Handle_, host::ks::kNoHandle));
}

void KsObject::Adopt(Device On, host::ks::Handle Handle) {
    // As in the move assignment, the old handle is closed while Device_ still names its device.
    Close();
    Device_ = std::move(On);
    Handle_ = Handle;
}

std::vector<uint8_t> KsObject::MakeRequest(const GUID& Set, ULONG Id, ULONG Flags) {
    KSIDENTIFIER Request{};
    Request.Set = Set;
    Request.Id = Id;
    Request.Flags = Flags;
    // The request travels as plain bytes: 16 for the GUID and 4 each for Id and Flags, 24 in all.
    // RawProperty and RawMethod accept longer or shorter ones.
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
    // A closed object answers as the host answers an unknown handle.
    const Device& On = Device_ ? Device_ : InProcessDevice();
    // Data serves as both input and output at its present size and is not resized afterwards, so
    // the caller must size it for the answer beforehand. Information in the result tells how much
    // of it was returned.
    return On->Property(Handle_, Request, {DataPointer(Data), static_cast<ULONG>(Data.size())},
                        Options);
}

RequestResult KsObject::RawMethod(const std::vector<uint8_t>& Request, std::vector<uint8_t>& Data,
                                  const RequestOptions& Options) const {
    const Device& On = Device_ ? Device_ : InProcessDevice();
    return On->Method(Handle_, Request, {DataPointer(Data), static_cast<ULONG>(Data.size())},
                      Options);
}

RequestResult KsObject::MethodShared(const GUID& Set, ULONG Id, ULONG Flags,
                                     const SharedBlock& Block, ULONG Size) const {
    if (Size > Block.Size()) return {STATUS_INVALID_PARAMETER, 0};
    const Device& On = Device_ ? Device_ : InProcessDevice();
    // The block goes along with the pointer so that a transport can name its shared region instead
    // of sending the bytes, as RemoteTransport::Automation does.
    return On->Method(Handle_, MakeRequest(Set, Id, Flags), {Block.Data(), Size, &Block}, {});
}

std::shared_ptr<SharedBlock> KsObject::AllocateShared(size_t Size) const {
    // An object that never had a device gets ordinary memory of this process.
    const Device& On = Device_ ? Device_ : InProcessDevice();
    return On->Allocate(Size);
}

}  // namespace host::client
