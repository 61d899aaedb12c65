// The idle picture: the centred paste into RGB24 and I420 stores.
#include "image/idle_picture.h"

#include "platform/strings.h"

namespace {

// Largest dimension a description may give; keeps every size product inside 32 bits.
constexpr LONG kMaxDimension = 16384;

// Where a picture extent lands in a store extent: centred, or cropped to its middle when the
// picture is the larger one.
struct Span {
    LONG Store;    // first store row or column written
    LONG Picture;  // first picture row or column read
    LONG Count;    // rows or columns copied
};

Span CentreSpan(LONG PictureExtent, LONG StoreExtent) {
    if (PictureExtent <= StoreExtent) {
        return {(StoreExtent - PictureExtent) / 2, 0, PictureExtent};
    }
    return {0, (PictureExtent - StoreExtent) / 2, StoreExtent};
}

bool DimensionsUsable(const FrameSizeRow& Description) {
    return Description.Width > 0 && Description.Width <= kMaxDimension && Description.Height > 0 &&
           Description.Height <= kMaxDimension;
}

bool Rgb24DescriptionUsable(const FrameSizeRow& Description) {
    return DimensionsUsable(Description) &&
           Description.ImageSize >= Rgb24ImageSize(Description.Width, Description.Height);
}

// The paste places U at W x H and V at W x H + W x H / 4 of the unrounded dimensions.
bool I420DescriptionUsable(const FrameSizeRow& Description) {
    if (!DimensionsUsable(Description)) {
        return false;
    }
    const LONG luma = Description.Width * Description.Height;
    return Description.ImageSize >= luma + 2 * (luma / 4);
}

}  // namespace

void PasteRgb24Centred(const UCHAR* Picture, const FrameSizeRow& PictureDescription, UCHAR* Store,
                       const FrameSizeRow& StoreDescription) {
    if (Picture == nullptr || Store == nullptr || !Rgb24DescriptionUsable(PictureDescription) ||
        !Rgb24DescriptionUsable(StoreDescription)) {
        return;
    }
    const LONG pictureStride = Rgb24Stride(PictureDescription.Width);
    const LONG storeStride = Rgb24Stride(StoreDescription.Width);
    const Span rows = CentreSpan(PictureDescription.Height, StoreDescription.Height);
    const Span columns = CentreSpan(PictureDescription.Width, StoreDescription.Width);

    memset(Store, 0, static_cast<size_t>(StoreDescription.ImageSize));

    // Both are bottom-up, so row 0 in memory is the bottom row of each. Only pixel bytes are
    // copied: a picture row's fill bytes (none at the sizes used) would show as pixels.
    const UCHAR* source = Picture + rows.Picture * pictureStride + columns.Picture * 3;
    UCHAR* destination = Store + rows.Store * storeStride + columns.Store * 3;
    const size_t rowBytes = static_cast<size_t>(columns.Count) * 3;
    for (LONG row = 0; row < rows.Count; ++row) {
        memcpy(destination, source, rowBytes);
        source += pictureStride;
        destination += storeStride;
    }
}

void PasteI420Centred(const UCHAR* Picture, const FrameSizeRow& PictureDescription, UCHAR* Store,
                      const FrameSizeRow& StoreDescription) {
    if (Picture == nullptr || Store == nullptr || !I420DescriptionUsable(PictureDescription) ||
        !I420DescriptionUsable(StoreDescription)) {
        return;
    }
    const LONG w = PictureDescription.Width;
    const LONG h = PictureDescription.Height;
    const LONG W = StoreDescription.Width;
    const LONG H = StoreDescription.Height;
    const LONG P = w * h;
    const LONG S = W * H;
    const Span rows = CentreSpan(h, H);
    const Span columns = CentreSpan(w, W);

    // Y 0 lies below studio black (16), so the background stays apart from black pixels.
    memset(Store, 0, static_cast<size_t>(S));
    memset(Store + S, 128, static_cast<size_t>(S / 4));
    memset(Store + S + S / 4, 128, static_cast<size_t>(S / 4));

    const UCHAR* luma = Picture + rows.Picture * w + columns.Picture;
    UCHAR* lumaOut = Store + rows.Store * W + columns.Store;
    for (LONG row = 0; row < rows.Count; ++row) {
        memcpy(lumaOut + row * W, luma + row * w, static_cast<size_t>(columns.Count));
    }

    // Each chroma sample covers a 2x2 block, so every luma offset and count is halved.
    const LONG pictureChromaStride = w / 2;
    const LONG storeChromaStride = W / 2;
    const LONG pictureChroma = (rows.Picture / 2) * pictureChromaStride + columns.Picture / 2;
    const LONG storeChroma = (rows.Store / 2) * storeChromaStride + columns.Store / 2;
    const size_t chromaBytes = static_cast<size_t>(columns.Count / 2);
    for (LONG row = 0; row < rows.Count / 2; ++row) {
        const LONG from = pictureChroma + row * pictureChromaStride;
        const LONG to = storeChroma + row * storeChromaStride;
        memcpy(Store + S + to, Picture + P + from, chromaBytes);
        memcpy(Store + S + S / 4 + to, Picture + P + P / 4 + from, chromaBytes);
    }
}
