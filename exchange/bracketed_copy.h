// Every frame copy of the exchange, inside the floating-point bracket the copier needs.
#pragma once

#include "image/frame_copier.h"
#include "platform/nt_types.h"

// Saves the floating-point state and copies through Copier, then restores it; when the save
// fails, copies with memcpy and restores nothing. Any IRQL up to DISPATCH_LEVEL; takes no lock.
void CopyFrameBracketed(const FrameCopier& Copier, void* Destination, const void* Source,
                        ULONG Length);
