// The custom idle picture's life on the device side: loaded at pin creation, freed at pin close.
#pragma once

#include "platform/ks.h"

// Loads the custom picture file "\DosDevices\" + PATH + "\RazAzi\pelquin.bmp", PATH being the
// settings key's value, into the custom picture forms. Called at every pin creation. Failures
// are silent and leave the picture as it was. PASSIVE_LEVEL.
void LoadCustomPicture();

// Reads and checks the picture file at Path: a 160x120, 24-bit, uncompressed, bottom-up BMP
// whose 57600 pixel bytes are read from offset 54, whatever its headers' sizes and offsets say.
// The file is opened without sharing and read outside the lock; a valid picture is installed
// under the exchange lock into the RGB24 form and converted into the I420 form, each allocated
// by the first load that needs it. An invalid, short or unreadable file changes nothing; when
// the I420 form cannot be allocated the RGB24 form alone holds the new picture. PASSIVE_LEVEL.
void ReadPictureFile(PCUNICODE_STRING Path);

// The pin dispatch's Close: frees the custom picture's two forms when no consumer is left on
// any format and channel. The question and the freeing are one hold of the exchange lock, so no
// registration (which paints under that lock) comes in between. STATUS_INVALID_PARAMETER when
// the request's filter cannot be found. PASSIVE_LEVEL.
NTSTATUS PinClose(PKSPIN Pin, PIRP Irp);

// Frees both custom picture forms, whoever uses them. Driver unload only, when no filter exists.
// PASSIVE_LEVEL; takes the exchange lock.
void ReleaseCustomPicture();
