// What the exchange keeps and reads for one filter: its member record, embedded in the filter's.
#pragma once

#include "image/format_table.h"
#include "image/frame_copier.h"
#include "platform/nt_types.h"

// Bytes of a feeder's name, its NUL included.
constexpr ULONG kNameTextSize = 64;
// Slot of a filter that has never claimed one.
constexpr LONG kNoSlotClaimed = 255;
// I420Index of a filter that never had an I420 connection.
constexpr UCHAR kNoI420Index = 255;

// What a consumer's registration counted on the exchange. Set by RegisterConsumer, moved by
// SwitchChannel and cleared by ReleaseConsumer, all under the exchange lock. Release takes back
// exactly the rate and quality that registration counted, even when the member's QualityLevel
// has been changed while its pin ran, and a member that is not registered gives nothing back:
// no count is ever taken that was not given.
struct ExchangeRegistration {
    UCHAR Registered = 0;  // 1 while the member holds a count on (FormatIndex, Channel)
    UCHAR FrameRate = 0;   // 1..30, the rate tally row + 1 it is counted in
    UCHAR Quality = 0;     // 0..3, the quality tally row it is counted in
    UCHAR Reserved = 0;
};

// One per filter, embedded in its record (CaptureFilter::Member) and living as long as it. Every
// exchange operation takes the member of the filter it acts for; the exchange never sees the
// rest of the filter record.
//
// FormatIndex, I420Index and Slot hold 255 (and FormatIndex kUnmatchedFormat) as "none"; every
// user tests them before indexing a table.
struct ExchangeMember {
    // ---- The consumer's format key. Written at pin creation, before the clock can run for this
    // filter; read by the ticks, the processing and the exchange.
    ULONG IsRgb24{1};                                  // 1 RGB24, 0 I420
    UCHAR FormatIndex{static_cast<UCHAR>(kNoFormat)};  // 0..19; kNoFormat, or kUnmatchedFormat
    UCHAR I420Index{kNoI420Index};                     // 0..4 for an I420 connection
    // 100-ns units: the connection's frame interval, which paces the clock, stamps the frames
    // and gives the rate a registration counts.
    LONGLONG FrameInterval{0};

    // No lock: written only by the quality property, read by RegisterConsumer and
    // ReleaseConsumer on the pin's state-change thread. 0..3.
    LONG QualityLevel{1};

    // Unchanged after construction; Copy() may run on any processor.
    FrameCopier Copier;

    // ---- Exchange lock.
    // How far this member has delivered its store's pushed frames, counted in the store's
    // generation MarkerGeneration (in any other generation the marker counts as 0).
    ULONG DeliveredMarker{0};
    ULONG MarkerGeneration{0};
    // The name a feeder sets and publishes for its slot, NUL-terminated.
    CHAR NameText[kNameTextSize]{};
    // The claimed source slot 0..3, or kNoSlotClaimed.
    LONG Slot{kNoSlotClaimed};
    // The source slot this member's pin draws from, 0..3.
    LONG Channel{0};
    // Which slot's published name the name property returns.
    UCHAR NameSelect{0};
    // What RegisterConsumer counted for this member, so that the release takes back exactly that.
    ExchangeRegistration Registration{};
};

// The image size of the member's connection, or 0 while it has no format it can deliver (no pin
// created yet, or a size that matched no row). Reads only the format key.
inline ULONG ConnectionImageSize(const ExchangeMember& Member) {
    if (Member.FormatIndex >= kFormatCount) {
        return 0;
    }
    if (Member.IsRgb24 != 0) {
        return static_cast<ULONG>(FormatSizeRow(Member.FormatIndex).ImageSize);
    }
    if (Member.I420Index >= kI420FormatCount) {
        return 0;
    }
    return static_cast<ULONG>(I420SizeRow(Member.I420Index).ImageSize);
}
