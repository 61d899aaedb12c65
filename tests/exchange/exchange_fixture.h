// Shared fixture of the exchange tests: members in the roles of consumers and feeders, frames and
// the idle pictures they should see.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "exchange/consumer_registration.h"
#include "exchange/exchange_member.h"
#include "exchange/exchange_tables.h"
#include "exchange/frame_delivery_rule.h"
#include "exchange/frame_intake.h"
#include "exchange/idle_pictures.h"
#include "exchange/slot_names.h"
#include "exchange/source_slots.h"
#include "exchange/status_word.h"
#include "host/kernel/host_kernel.h"
#include "image/format_table.h"
#include "image/rgb24_to_i420.h"

namespace exchange_test {

using Bytes = std::vector<UCHAR>;

// Frame intervals (100 ns) of the rates the tests use.
constexpr LONGLONG k30Fps = 333333;
constexpr LONGLONG k15Fps = 666666;

// The format index whose link row names I420 index I420Index.
inline ULONG LinkedFormat(ULONG I420Index) {
    for (ULONG f = 0; f < kFormatCount; ++f) {
        const FormatLinkRow& link = FormatLink(f);
        if (link.HasI420 != 0 && static_cast<ULONG>(link.I420Index) == I420Index) {
            return f;
        }
    }
    ADD_FAILURE() << "no format links I420 index " << I420Index;
    return 0;
}

inline ULONG Rgb24Size(ULONG FormatIndex) {
    return static_cast<ULONG>(FormatSizeRow(FormatIndex).ImageSize);
}

inline ULONG I420Size(ULONG I420Index) {
    return static_cast<ULONG>(I420SizeRow(I420Index).ImageSize);
}

// An RGB24 frame of FormatIndex whose bytes depend on Seed, so two pushes tell apart.
inline Bytes PushedFrame(ULONG FormatIndex, unsigned Seed) {
    Bytes frame(Rgb24Size(FormatIndex));
    for (size_t k = 0; k < frame.size(); ++k) {
        frame[k] = static_cast<UCHAR>((k * 7 + Seed * 31 + (k >> 9)) & 0xFF);
    }
    return frame;
}

// What an idle store of the given kind holds: the built-in picture centred on black.
inline Bytes IdleRgb24(ULONG FormatIndex) {
    Bytes store(Rgb24Size(FormatIndex), 0xEE);
    PaintIdlePicture(store.data(), FormatSizeRow(FormatIndex), 1);
    return store;
}

inline Bytes IdleI420(ULONG I420Index) {
    Bytes store(I420Size(I420Index), 0xEE);
    PaintIdlePicture(store.data(), I420SizeRow(I420Index), 0);
    return store;
}

// The I420 form a push of Frame (format FormatIndex) should leave in the linked store.
inline Bytes ConvertedI420(ULONG FormatIndex, const Bytes& Frame) {
    const FormatLinkRow& link = FormatLink(FormatIndex);
    Bytes out(I420Size(static_cast<ULONG>(link.I420Index)));
    ConvertRgb24ToI420(Frame.data(), out.data(), FormatSizeRow(FormatIndex).Width,
                       FormatSizeRow(FormatIndex).Height);
    return out;
}

inline Bytes StoreBytes(const UCHAR* Store, ULONG Size) {
    return Store == nullptr ? Bytes() : Bytes(Store, Store + Size);
}

// Each test starts from the exchange's load state with the built-in picture prepared, and
// leaves no store behind (the test support's pool check runs after every test).
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReleaseExchange();
        PrepareBuiltInPicture();
    }

    void TearDown() override { ReleaseExchange(); }

    // A filter with no pin, as a feeder's.
    ExchangeMember& NewFilter() { return filters_.emplace_back(); }

    // A filter whose pin is connected in RGB24 format FormatIndex, not yet registered.
    ExchangeMember& Rgb24Filter(ULONG FormatIndex, LONG Channel = 0, LONGLONG Interval = k30Fps,
                                LONG Quality = 1) {
        ExchangeMember& filter = NewFilter();
        filter.FormatIndex = static_cast<UCHAR>(FormatIndex);
        filter.IsRgb24 = 1;
        filter.FrameInterval = Interval;
        filter.QualityLevel = Quality;
        filter.Channel = Channel;
        return filter;
    }

    // A filter connected in I420 size I420Index, counted under the RGB24 size of its dimensions.
    ExchangeMember& I420Filter(ULONG I420Index, LONG Channel = 0, LONGLONG Interval = k30Fps,
                               LONG Quality = 1) {
        ExchangeMember& filter = Rgb24Filter(LinkedFormat(I420Index), Channel, Interval, Quality);
        filter.IsRgb24 = 0;
        filter.I420Index = static_cast<UCHAR>(I420Index);
        return filter;
    }

    ExchangeMember& Rgb24Consumer(ULONG FormatIndex, LONG Channel = 0, LONGLONG Interval = k30Fps,
                                  LONG Quality = 1) {
        ExchangeMember& filter = Rgb24Filter(FormatIndex, Channel, Interval, Quality);
        EXPECT_EQ(RegisterConsumer(&filter), STATUS_SUCCESS);
        return filter;
    }

    ExchangeMember& I420Consumer(ULONG I420Index, LONG Channel = 0, LONGLONG Interval = k30Fps,
                                 LONG Quality = 1) {
        ExchangeMember& filter = I420Filter(I420Index, Channel, Interval, Quality);
        EXPECT_EQ(RegisterConsumer(&filter), STATUS_SUCCESS);
        return filter;
    }

    // A feeder's filter holding Slot.
    ExchangeMember& Feeder(ULONG Slot) {
        ExchangeMember& filter = NewFilter();
        EXPECT_EQ(ClaimSlot(&filter, Slot), STATUS_SUCCESS);
        return filter;
    }

    // One processing call: the delivered frame, or nothing when no frame was due.
    static std::optional<Bytes> Tick(ExchangeMember& Filter) {
        const ULONG size =
            Filter.IsRgb24 != 0 ? Rgb24Size(Filter.FormatIndex) : I420Size(Filter.I420Index);
        Bytes buffer(size, 0xA5);
        if (DeliverDueFrame(&Filter, buffer.data()) == FALSE) {
            return std::nullopt;
        }
        return buffer;
    }

    static void Push(ExchangeMember& Feeder, ULONG FormatIndex, const Bytes& Frame) {
        ASSERT_EQ(Frame.size(), Rgb24Size(FormatIndex));
        EXPECT_EQ(PushFrame(&Feeder, FormatIndex, Frame.data()), STATUS_SUCCESS);
    }

    static BOOLEAN NoConsumerLeft() {
        const KIRQL oldIrql = AcquireExchangeLock();
        const BOOLEAN zero = AllUsageCountsZero();
        ReleaseExchangeLock(oldIrql);
        return zero;
    }

private:
    std::deque<ExchangeMember> filters_;
};

}  // namespace exchange_test
