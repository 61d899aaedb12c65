// The property items of the control set and the method items of the feed set.
#include "control/feed_automation.h"

#include "control/feed_control.h"
#include "control/feed_methods.h"

namespace {

// Every property request is a bare KSPROPERTY: Set, Id, Flags.
constexpr ULONG kMinFeedProperty = sizeof(KSPROPERTY);
static_assert(kMinFeedProperty == 24);

constexpr KSPROPERTY_ITEM FeedProperty(ULONG Id, bool Get, bool Set, ULONG MinData) {
    KSPROPERTY_ITEM item{};
    item.PropertyId = Id;
    item.GetPropertyHandler = Get ? FeedControlHandler : nullptr;
    item.MinProperty = kMinFeedProperty;
    item.MinData = MinData;
    item.SetPropertyHandler = Set ? FeedControlHandler : nullptr;
    item.Values = nullptr;
    item.RelationsCount = 0;
    item.Relations = nullptr;
    item.SupportHandler = nullptr;
    item.SerializedSize = 0;
    return item;
}

// Every method request is a bare KSMETHOD.
constexpr ULONG kMinFeedMethod = sizeof(KSMETHOD);

constexpr KSMETHOD_ITEM FeedMethod(ULONG Id, PFNKSHANDLER Handler, ULONG MinData, ULONG Flags) {
    KSMETHOD_ITEM item{};
    item.MethodId = Id;
    item.MethodHandler = Handler;
    item.MinMethod = kMinFeedMethod;
    item.MinData = MinData;
    item.SupportHandler = nullptr;
    item.Flags = Flags;
    return item;
}

// A push carries one RGB24 frame of the format index = method id, its whole image.
static_assert(FeedFrameBytes(0) == 57600 && FeedFrameBytes(9) == 4343040 &&
              FeedFrameBytes(19) == 6220800);

constexpr KSMETHOD_ITEM PushMethod(ULONG FormatIndex) {
    return FeedMethod(KSMETHOD_FEED_PUSH_FRAME + FormatIndex, FeedPushHandler,
                      FeedFrameBytes(FormatIndex), KSMETHOD_TYPE_SOURCE);
}

}  // namespace

constinit const KSPROPERTY_ITEM FeedControlProperties[kFeedPropertyCount] = {
    // clang-format off
    //          id                            get    set    MinData
    FeedProperty(KSPROPERTY_FEED_CHANNEL,      true,  true,  sizeof(LONG)),
    FeedProperty(KSPROPERTY_FEED_FREE_SLOT,    true,  false, sizeof(ULONG)),
    FeedProperty(KSPROPERTY_FEED_ACTIVE_SLOTS, true,  false, sizeof(ULONG)),
    FeedProperty(KSPROPERTY_FEED_CLAIM_SLOT,   false, true,  sizeof(ULONG)),
    FeedProperty(KSPROPERTY_FEED_HEARTBEAT,    false, true,  sizeof(LONG)),
    FeedProperty(KSPROPERTY_FEED_RELEASE_SLOT, false, true,  sizeof(ULONG)),
    FeedProperty(KSPROPERTY_FEED_NAME,         true,  true,  kFeedNameSize),
    FeedProperty(KSPROPERTY_FEED_NAME_SELECT,  false, true,  sizeof(UCHAR)),
    FeedProperty(KSPROPERTY_FEED_PUBLISH_NAME, true,  true,  sizeof(UCHAR)),
    // clang-format on
};

constinit const KSMETHOD_ITEM FeedFramesMethods[kFeedMethodCount] = {
    // clang-format off
    PushMethod(0),  PushMethod(1),  PushMethod(2),  PushMethod(3),  PushMethod(4),
    PushMethod(5),  PushMethod(6),  PushMethod(7),  PushMethod(8),  PushMethod(9),
    PushMethod(10), PushMethod(11), PushMethod(12), PushMethod(13), PushMethod(14),
    PushMethod(15), PushMethod(16), PushMethod(17), PushMethod(18), PushMethod(19),
    FeedMethod(KSMETHOD_FEED_STATUS, FeedStatusHandler, sizeof(ULONG), KSMETHOD_TYPE_SOURCE),
    FeedMethod(KSMETHOD_FEED_SHOW_IDLE, FeedShowIdleHandler, 0, KSMETHOD_TYPE_NONE),
    // clang-format on
};
