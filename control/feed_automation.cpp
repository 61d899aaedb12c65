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

// A push carries one RGB24 frame of the format index = method id: the format table's RGB24
// image sizes, in format-index order (width x height x 3).
constexpr ULONG kPushMinData[kFeedFormatCount] = {
    57600,   230400,  331776,  360000,  518400,  921600,  1166400, 2359296, 3686400, 4343040,
    76032,   304128,  1216512, 311040,  1244160, 3932160, 691200,  1226880, 2764800, 6220800,
};

constexpr KSMETHOD_ITEM PushMethod(ULONG FormatIndex) {
    return FeedMethod(KSMETHOD_FEED_PUSH_FRAME + FormatIndex, FeedPushHandler,
                      kPushMinData[FormatIndex], KSMETHOD_TYPE_SOURCE);
}

}  // namespace

constinit const KSPROPERTY_ITEM FeedControlProperties[kFeedPropertyCount] = {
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
};

constinit const KSMETHOD_ITEM FeedFramesMethods[kFeedMethodCount] = {
    PushMethod(0),  PushMethod(1),  PushMethod(2),  PushMethod(3),  PushMethod(4),
    PushMethod(5),  PushMethod(6),  PushMethod(7),  PushMethod(8),  PushMethod(9),
    PushMethod(10), PushMethod(11), PushMethod(12), PushMethod(13), PushMethod(14),
    PushMethod(15), PushMethod(16), PushMethod(17), PushMethod(18), PushMethod(19),
    FeedMethod(KSMETHOD_FEED_STATUS, FeedStatusHandler, sizeof(ULONG), KSMETHOD_TYPE_SOURCE),
    FeedMethod(KSMETHOD_FEED_SHOW_IDLE, FeedShowIdleHandler, 0, KSMETHOD_TYPE_NONE),
};
