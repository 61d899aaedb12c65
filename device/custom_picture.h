// The custom idle picture's life on the device side: loaded at pin creation, freed at pin close.
#pragma once

#include "platform/ks.h"

// Loads the custom picture file named by the settings key's "PATH" into the custom picture
// forms. Not implemented yet: the picture file reader comes with its own change; until then
// the idle picture stays the built-in one. Failures are silent. PASSIVE_LEVEL.
void LoadCustomPicture();

// The pin dispatch's Close: frees the custom picture's two forms when no consumer is left on
// any format and channel. The question and the freeing are one hold of the exchange lock, so no
// registration (which paints under that lock) comes in between. STATUS_INVALID_PARAMETER when
// the request's filter cannot be found. PASSIVE_LEVEL.
NTSTATUS PinClose(PKSPIN Pin, PIRP Irp);

// Frees both custom picture forms, whoever uses them. Driver unload only, when no filter exists.
// PASSIVE_LEVEL; takes the exchange lock.
void ReleaseCustomPicture();
