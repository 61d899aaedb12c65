// The custom idle picture file: its path from the registry, read and checked at pin creation.
#pragma once

#include "platform/ks.h"

// Loads the custom picture file "\DosDevices\" + PATH + "\RazAzi\pelquin.bmp", PATH being the
// settings key's value, into the custom picture forms. Called at every pin creation. Failures
// are silent and leave the picture as it was. PASSIVE_LEVEL.
void LoadCustomPicture();

// Reads and checks the picture file at Path: a 160x120, 24-bit, uncompressed, bottom-up BMP
// whose 57600 pixel bytes are read from offset 54, whatever its headers' sizes and offsets say.
// The file is opened without sharing and read outside the lock; a valid picture is installed
// with InstallCustomPicture. An invalid, short or unreadable file changes nothing. PASSIVE_LEVEL.
void ReadPictureFile(PCUNICODE_STRING Path);
