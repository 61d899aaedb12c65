// The custom idle picture file: read and checked at pin creation, then handed to the exchange,
// which keeps the picture's forms under its lock.
#include "device/custom_picture.h"

#include "device/picture_path.h"
#include "exchange/idle_pictures.h"
#include "platform/pool_tags.h"
#include "platform/strings.h"

namespace {

constexpr ULONG kFileHeaderSize = 14;  // BITMAPFILEHEADER
constexpr ULONG kInfoHeaderSize = 40;  // BITMAPINFOHEADER, whatever its biSize says
constexpr ULONG kPixelBytes = static_cast<ULONG>(kCustomRgb24Description.ImageSize);
static_assert(kPixelBytes == 57600);

// Fields of the info header that are examined, by their offsets in it.
constexpr ULONG kWidthOffset = 4;
constexpr ULONG kHeightOffset = 8;
constexpr ULONG kBitCountOffset = 14;
constexpr ULONG kCompressionOffset = 16;

// Reads exactly Length bytes at the file's current position; a short read fails like an error,
// so no check ever looks at bytes the file did not provide.
bool ReadExactly(HANDLE File, void* Buffer, ULONG Length) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ZwReadFile(File, nullptr, nullptr, nullptr, &io, Buffer, Length, nullptr, nullptr);
    return NT_SUCCESS(status) && io.Information == Length;
}

template <typename T>
T FieldAt(const UCHAR* Header, ULONG Offset) {
    T value;
    memcpy(&value, Header + Offset, sizeof(value));
    return value;
}

bool HeadersAccepted(HANDLE File) {
    UCHAR fileHeader[kFileHeaderSize] = {};
    if (!ReadExactly(File, fileHeader, sizeof(fileHeader)) || fileHeader[0] != 'B' ||
        fileHeader[1] != 'M') {
        return false;
    }
    UCHAR infoHeader[kInfoHeaderSize] = {};
    if (!ReadExactly(File, infoHeader, sizeof(infoHeader))) {
        return false;
    }
    // A positive height: rows bottom-up, as the RGB24 form keeps them.
    return FieldAt<LONG>(infoHeader, kWidthOffset) == kCustomRgb24Description.Width &&
           FieldAt<LONG>(infoHeader, kHeightOffset) == kCustomRgb24Description.Height &&
           FieldAt<USHORT>(infoHeader, kBitCountOffset) == 24 &&
           FieldAt<ULONG>(infoHeader, kCompressionOffset) == 0;
}

}  // namespace

void ReadPictureFile(PCUNICODE_STRING Path) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    // No sharing: a file another program holds open is not read.
    if (!NT_SUCCESS(ZwCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, 0, 0,
                                 FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
        return;
    }
    if (HeadersAccepted(file)) {
        // Read outside the lock into a block no other thread sees; NonPagedPool because the
        // installation copies from it while holding the spin lock.
        auto* pixels = static_cast<UCHAR*>(
            ExAllocatePoolWithTag(NonPagedPool, kPixelBytes, kPoolTagPictureFileRead));
        if (pixels != nullptr) {
            if (ReadExactly(file, pixels, kPixelBytes)) {
                InstallCustomPicture(pixels);
            }
            ExFreePool(pixels);
        }
    }
    ZwClose(file);
}

void LoadCustomPicture() {
    PWSTR folder = ReadPicturePath();
    if (folder == nullptr) {
        return;
    }
    WCHAR pathBuffer[kPictureFilePathUnits];
    UNICODE_STRING path;
    path.Length = 0;
    path.MaximumLength = sizeof(pathBuffer);
    path.Buffer = pathBuffer;
    // A path longer than kPictureFilePathUnits is not opened at all.
    if (BuildPictureFilePath(folder, &path)) {
        ReadPictureFile(&path);
    }
    ExFreePool(folder);
}
