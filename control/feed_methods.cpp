// The feed method set's handlers: find the requesting filter and hand over to the exchange.
#include "control/feed_methods.h"

#include "platform/strings.h"

#include "device/capture_filter.h"
#include "exchange/frame_intake.h"
#include "exchange/status_word.h"

NTSTATUS NTAPI FeedPushHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    CaptureFilter* filter = FilterOfRequest(Irp);
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The class driver calls this only for the push items, so the id is a format index and Data
    // holds at least its image size. The frame goes to the store as it arrives.
    return PushFrame(&filter->Member, Request->Id, Data);
}

NTSTATUS NTAPI FeedStatusHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    UNREFERENCED_PARAMETER(Request);
    if (Data == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CaptureFilter* filter = FilterOfRequest(Irp);
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG word = BuildStatusWord(&filter->Member);
    memcpy(Data, &word, sizeof(word));
    // The whole buffer counts as returned; the method works in place on the caller's buffer, so
    // bytes after the word are the caller's own.
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FeedShowIdleHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Data);
    CaptureFilter* filter = FilterOfRequest(Irp);
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ShowIdle(&filter->Member);
}
