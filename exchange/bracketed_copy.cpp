// Frame copies inside the floating-point bracket: the copier may use the vector registers only
// while the caller's floating-point state is saved.
#include "exchange/bracketed_copy.h"

#include "platform/fpu.h"
#include "platform/strings.h"

void CopyFrameBracketed(const FrameCopier& Copier, void* Destination, const void* Source,
                        ULONG Length) {
    KFLOATING_SAVE floatSave;
    if (!NT_SUCCESS(KeSaveFloatingPointState(&floatSave))) {
        // Nothing was saved, so the vector registers are off limits: a plain copy does the job.
        memcpy(Destination, Source, Length);
        return;
    }
    Copier.Copy(Destination, Source, Length);
    KeRestoreFloatingPointState(&floatSave);
}
