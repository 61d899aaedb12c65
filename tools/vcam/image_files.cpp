// BMP reading and writing by hand, PNG through libpng's simplified API, JPEG read through
// libjpeg-turbo.
#include "tools/vcam/image_files.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tools/vcam/input_files.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// Converts between picture files and BGR pixels in memory. ReadPicture looks at the first bytes,
// picks a decoder and reads on into the same vector, so Bytes is the file from its start and
// offsets in the headers index it directly. The decoders check the picture's size before they
// allocate pixels, and return rows top-down without padding. In the other direction the encoders
// build a complete file in memory, honouring the frame's row order, and only then does WriteAll
// open the target, so a failed encoding leaves an existing file untouched.
constexpr size_t kBmpFileHeaderSize = 14;
constexpr size_t kBmpInfoHeaderSize = 40;
constexpr uint32_t kBiRgb = 0;

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t ReadLe32(const uint8_t* P) {
    return uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24;
}
uint16_t ReadLe16(const uint8_t* P) {
    return static_cast<uint16_t>(P[0] | P[1] << 8);
}
void PutLe32(uint8_t* P, uint32_t V) {
    for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}
void PutLe16(uint8_t* P, uint16_t V) {
    P[0] = static_cast<uint8_t>(V);
    P[1] = static_cast<uint8_t>(V >> 8);
}

// Because this is marked as not returning, ReadPicture can end in a call to it without a return
// statement.
[[noreturn]] void Refuse(const std::string& Name, const std::string& Why) {
    throw InputError(Name + ": " + Why);
}

// Where a BMP's pixels lie, from its headers.
struct BmpLayout {
    int Width = 0;
    int Height = 0;
    bool StoredBottomUp = true;
    size_t BytesPerPixel = 0;
    size_t Stride = 0;
    uint64_t PixelOffset = 0;
    uint64_t PixelEnd = 0;  // the offset just past the last row
};

// Checks a BMP's headers (Bytes holds them at least) and says where its pixels lie.
BmpLayout ReadBmpLayout(const std::string& File, const std::vector<uint8_t>& Bytes) {
    // Only the headers are required here, since ReadPicture calls this before it has read any
    // pixels. Whether the pixels are all present is checked in DecodeBmp.
    if (Bytes.size() < kBmpFileHeaderSize + kBmpInfoHeaderSize)
        Refuse(File, "BMP file is too short");
    const uint8_t* Info = Bytes.data() + kBmpFileHeaderSize;
    const uint32_t PixelOffset = ReadLe32(Bytes.data() + 10);
    const uint32_t InfoSize = ReadLe32(Info);
    const int32_t Width = static_cast<int32_t>(ReadLe32(Info + 4));
    const int32_t RawHeight = static_cast<int32_t>(ReadLe32(Info + 8));
    const uint16_t BitCount = ReadLe16(Info + 14);
    const uint32_t Compression = ReadLe32(Info + 16);
    // Longer headers are accepted: the fields used here lie in the first 40 bytes, and the pixels
    // are found through the offset in the file header, not by the header's length.
    if (InfoSize < kBmpInfoHeaderSize)
        Refuse(File, "BMP with an old-style header is not supported");
    if (Compression != kBiRgb)
        Refuse(File, "compressed BMP is not supported (need uncompressed 24 or 32 bits)");
    if (BitCount != 24 && BitCount != 32) {
        Refuse(File, "BMP has " + std::to_string(BitCount) + " bits per pixel (need 24 or 32)");
    }
    // INT32_MIN has no positive counterpart; it is refused by the size check below.
    const int64_t Height = RawHeight < 0 ? -int64_t{RawHeight} : int64_t{RawHeight};
    if (Width <= 0 || Height <= 0 || Width > kLargestPictureSide || Height > kLargestPictureSide) {
        Refuse(File, "BMP size " + std::to_string(Width) + "x" + std::to_string(RawHeight) +
                         " is outside 1.." + std::to_string(kLargestPictureSide));
    }
    BmpLayout Layout;
    Layout.Width = Width;
    Layout.Height = static_cast<int>(Height);
    Layout.StoredBottomUp = RawHeight > 0;
    Layout.BytesPerPixel = BitCount / 8;
    // Rows are padded to whole 32-bit words. A 24-bit row 5 pixels wide has 120 bits: (120 + 31) /
    // 32 is 4 words, so 16 bytes for 15 bytes of pixels.
    Layout.Stride = (static_cast<size_t>(Width) * BitCount + 31) / 32 * 4;
    Layout.PixelOffset = PixelOffset;
    // The sum is made in 64 bits, as the offset comes from the file and may be close to 4 GiB; in
    // 32 bits it could wrap to a small value and pass the length checks.
    Layout.PixelEnd = Layout.PixelOffset + Layout.Stride * static_cast<uint64_t>(Height);
    return Layout;
}

Picture DecodeBmp(const std::string& File, const std::vector<uint8_t>& Bytes) {
    const BmpLayout Layout = ReadBmpLayout(File, Bytes);
    if (Bytes.size() < Layout.PixelEnd) {
        Refuse(File, "BMP pixel data is shorter than its " + std::to_string(Layout.Width) + "x" +
                         std::to_string(Layout.Height) + " size");
    }
    Picture Result;
    Result.Width = Layout.Width;
    Result.Height = Layout.Height;
    Result.Pixels.resize(size_t{3} * Layout.Width * Layout.Height);
    for (int Y = 0; Y < Result.Height; ++Y) {
        // With 480 bottom-up rows, picture row 0 is stored row 479; top-down rows keep their
        // index.
        const int SourceRow = Layout.StoredBottomUp ? Result.Height - 1 - Y : Y;
        const uint8_t* Source = Bytes.data() + Layout.PixelOffset + Layout.Stride * SourceRow;
        uint8_t* Target = Result.Pixels.data() + size_t{3} * Layout.Width * Y;
        // Three bytes are copied whatever the source depth, so the fourth byte of a 32-bit pixel
        // is dropped and not blended.
        for (int X = 0; X < Layout.Width; ++X)
            std::memcpy(Target + 3 * X, Source + Layout.BytesPerPixel * X, 3);
    }
    return Result;
}

Picture DecodePng(const std::string& File, const std::vector<uint8_t>& Bytes) {
    png_image Image;
    // libpng expects the structure zeroed apart from its version, including the opaque pointer to
    // its own state.
    std::memset(&Image, 0, sizeof(Image));
    Image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&Image, Bytes.data(), Bytes.size())) {
        Refuse(File, std::string("PNG cannot be decoded: ") + Image.message);
    }
    if (Image.width == 0 || Image.height == 0 || Image.width > kLargestPictureSide ||
        Image.height > kLargestPictureSide) {
        // The read has begun, so libpng holds state that must be freed by hand before Refuse
        // throws. The width and height used in the message stay in Image.
        png_image_free(&Image);
        Refuse(File, "PNG size " + std::to_string(Image.width) + "x" +
                         std::to_string(Image.height) + " is outside 1.." +
                         std::to_string(kLargestPictureSide));
    }
    // The format must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it:
    // 640x480 in BGR needs 921600 bytes.
    Image.format = PNG_FORMAT_BGR;
    Picture Result;
    Result.Width = static_cast<int>(Image.width);
    Result.Height = static_cast<int>(Image.height);
    Result.Pixels.resize(PNG_IMAGE_SIZE(Image));
    // The output format has no alpha channel, so libpng composes transparent pixels onto this
    // colour.
    png_color Black{0, 0, 0};
    // A row stride of 0 means rows packed without gaps, as Picture holds them; the last argument
    // is a colour map, which BGR output does not use.
    if (!png_image_finish_read(&Image, &Black, Result.Pixels.data(), 0, nullptr)) {
        png_image_free(&Image);
        Refuse(File, std::string("PNG cannot be decoded: ") + Image.message);
    }
    return Result;
}

Picture DecodeJpeg(const std::string& File, const std::vector<uint8_t>& Bytes) {
    tjhandle Handle = tjInitDecompress();
    if (!Handle) Refuse(File, "JPEG decoder cannot start");
    // Destroys the decoder on every way out, including the throws below. Refuse's message is
    // copied into a string before that happens, so it does not depend on the handle.
    struct Closer {
        tjhandle H;
        ~Closer() { tjDestroy(H); }
    } Close{Handle};
    int Width = 0, Height = 0, Subsampling = 0, Colorspace = 0;
    if (tjDecompressHeader3(Handle, Bytes.data(), static_cast<unsigned long>(Bytes.size()), &Width,
                            &Height, &Subsampling, &Colorspace) != 0) {
        Refuse(File, std::string("JPEG cannot be decoded: ") + tjGetErrorStr2(Handle));
    }
    if (Width <= 0 || Height <= 0 || Width > kLargestPictureSide || Height > kLargestPictureSide) {
        Refuse(File, "JPEG size " + std::to_string(Width) + "x" + std::to_string(Height) +
                         " is outside 1.." + std::to_string(kLargestPictureSide));
    }
    Picture Result;
    Result.Width = Width;
    Result.Height = Height;
    // Both sides are at most kLargestPictureSide by now, so this asks for no more than 8192 x 8192
    // x 3 bytes, 192 MiB.
    Result.Pixels.resize(size_t{3} * Width * Height);
    // A warning (a truncated file whose missing part is grey) still gives a picture; an error
    // does not.
    if (tjDecompress2(Handle, Bytes.data(), static_cast<unsigned long>(Bytes.size()),
                      Result.Pixels.data(), Width, 3 * Width, Height, TJPF_BGR, 0) != 0 &&
        tjGetErrorCode(Handle) == TJERR_FATAL) {
        Refuse(File, std::string("JPEG cannot be decoded: ") + tjGetErrorStr2(Handle));
    }
    return Result;
}

void WriteAll(const std::filesystem::path& File, const std::vector<uint8_t>& Bytes) {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    if (Out)
        Out.write(reinterpret_cast<const char*>(Bytes.data()),
                  static_cast<std::streamsize>(Bytes.size()));
    // Closing here flushes the buffered bytes while a failure can still be seen in the stream
    // state; the destructor would close too, but report nothing.
    if (Out) Out.close();
    if (!Out)
        throw RunError("cannot write " + Quote(File.string()) + " (" + std::strerror(errno) + ")");
}

}  // namespace

Picture ReadPicture(const std::filesystem::path& File) {
    InputFile Input = InputFile::Open(File.string(), InputUse::Whole);
    return ReadPicture(Input);
}

Picture ReadPicture(InputFile& File) {
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The signature first: a file that is no picture is refused after eight bytes.
    std::vector<uint8_t> Bytes;
    ReadUpTo(File, Bytes, sizeof(kPngSignature));
    if (Bytes.size() >= 2 && Bytes[0] == 'B' && Bytes[1] == 'M') {
        // Bytes already holds 8 bytes, so this reads up to 46 more to reach the 54 of both
        // headers. A shorter file is refused by ReadBmpLayout.
        ReadUpTo(File, Bytes, kBmpFileHeaderSize + kBmpInfoHeaderSize);
        const BmpLayout Layout = ReadBmpLayout(File.Name(), Bytes);
        // PixelEnd follows from header fields alone, so it is limited before ReadUpTo sizes the
        // vector by it; otherwise a tiny file could ask for gigabytes.
        if (Layout.PixelEnd > kLargestPictureFile) {
            Refuse(File.Name(), "BMP pixel data ends past the " +
                                    std::to_string(kLargestPictureFile) +
                                    " bytes a picture file may hold");
        }
        // Only as far as the pixels go: whatever follows them is never read.
        ReadUpTo(File, Bytes, static_cast<size_t>(Layout.PixelEnd));
        return DecodeBmp(File.Name(), Bytes);
    }
    // The size is compared first because a file shorter than 8 bytes leaves Bytes shorter than the
    // signature.
    if (Bytes.size() == sizeof(kPngSignature) &&
        std::memcmp(Bytes.data(), kPngSignature, sizeof(kPngSignature)) == 0) {
        ReadRest(File, Bytes, kLargestPictureFile);
        return DecodePng(File.Name(), Bytes);
    }
    // JPEG: a start-of-image marker followed by another marker.
    if (Bytes.size() >= 3 && Bytes[0] == 0xFF && Bytes[1] == 0xD8 && Bytes[2] == 0xFF) {
        ReadRest(File, Bytes, kLargestPictureFile);
        return DecodeJpeg(File.Name(), Bytes);
    }
    Refuse(File.Name(), "is neither a BMP, a PNG nor a JPEG file");
}

std::vector<uint8_t> EncodeBmp(const Picture& Frame) {
    const size_t Row = size_t{3} * Frame.Width;
    // Rounds up to a multiple of 4: a width of 5 gives 15 bytes of pixels and a stride of 16.
    const size_t Stride = (Row + 3) / 4 * 4;
    const size_t PixelBytes = Stride * Frame.Height;
    // The zero fill supplies the row padding and the header fields not set below.
    std::vector<uint8_t> Bytes(kBmpFileHeaderSize + kBmpInfoHeaderSize + PixelBytes, 0);
    uint8_t* Head = Bytes.data();
    Head[0] = 'B';
    Head[1] = 'M';
    PutLe32(Head + 2, static_cast<uint32_t>(Bytes.size()));
    PutLe32(Head + 10, kBmpFileHeaderSize + kBmpInfoHeaderSize);
    uint8_t* Info = Head + kBmpFileHeaderSize;
    PutLe32(Info, kBmpInfoHeaderSize);
    PutLe32(Info + 4, static_cast<uint32_t>(Frame.Width));
    PutLe32(Info + 8, static_cast<uint32_t>(Frame.Height));  // positive: bottom-up rows
    PutLe16(Info + 12, 1);
    PutLe16(Info + 14, 24);
    PutLe32(Info + 16, kBiRgb);
    PutLe32(Info + 20, static_cast<uint32_t>(PixelBytes));
    uint8_t* Pixels = Bytes.data() + kBmpFileHeaderSize + kBmpInfoHeaderSize;
    for (int Y = 0; Y < Frame.Height; ++Y) {
        // File row Y is picture row Height - 1 - Y counted from the top.
        const int SourceRow = Frame.BottomUp ? Y : Frame.Height - 1 - Y;
        // Row bytes are copied, not Stride: the picture's rows have no padding, and copying Stride
        // could read past its last row.
        std::memcpy(Pixels + Stride * Y, Frame.Pixels.data() + Row * SourceRow, Row);
    }
    return Bytes;
}

std::vector<uint8_t> EncodePng(const Picture& Frame) {
    png_image Image;
    std::memset(&Image, 0, sizeof(Image));
    Image.version = PNG_IMAGE_VERSION;
    Image.width = static_cast<png_uint_32>(Frame.Width);
    Image.height = static_cast<png_uint_32>(Frame.Height);
    Image.format = PNG_FORMAT_BGR;
    Image.flags = PNG_IMAGE_FLAG_FAST;
    const png_int_32 Row = 3 * Frame.Width;
    // A negative stride tells libpng that the rows in memory run bottom-up; the buffer is still
    // given by its start (libpng finds the top row itself).
    std::vector<uint8_t> Bytes(PNG_IMAGE_PNG_SIZE_MAX(Image));
    // Size goes in as the buffer's capacity and comes back as the encoded length, to which the
    // vector is then cut.
    png_alloc_size_t Size = Bytes.size();
    if (!png_image_write_to_memory(&Image, Bytes.data(), &Size, 0, Frame.Pixels.data(),
                                   Frame.BottomUp ? -Row : Row, nullptr)) {
        throw RunError(std::string("cannot encode a PNG: ") + Image.message);
    }
    Bytes.resize(Size);
    return Bytes;
}

void WriteBmp(const std::filesystem::path& File, const Picture& Frame) {
    WriteAll(File, EncodeBmp(Frame));
}

void WritePng(const std::filesystem::path& File, const Picture& Frame) {
    WriteAll(File, EncodePng(Frame));
}

}  // namespace vcam
