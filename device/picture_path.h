// The custom picture file's path: the settings key's "PATH" and the file name built on it.
#pragma once

#include "platform/kernel.h"

// Longest path of the picture file, in UTF-16 code units.
constexpr ULONG kPictureFilePathUnits = 260;

// Reads "PATH" from the settings key. Returns a new PagedPool block (kPoolTagPicturePath) that
// holds the value's whole UTF-16 code units followed by zero bytes, so the folder always ends at
// a zero unit inside the block: at the value's first zero unit, else after its last whole unit (a
// last odd byte is left out). nullptr when the key cannot be opened, "PATH" is absent or not
// REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (which are taken as they are: no expansion, and the first
// string of a multi-string), or a buffer cannot be had. The caller frees it with ExFreePool.
// PASSIVE_LEVEL.
PWSTR ReadPicturePath();

// Builds "\DosDevices\" + Folder + "\RazAzi\pelquin.bmp" into Path, whose buffer holds
// kPictureFilePathUnits units. No backslash is added or removed. FALSE, with Path holding some
// part, when the three pieces do not fit together. Folder is zero-terminated. Any IRQL.
BOOLEAN BuildPictureFilePath(PCWSTR Folder, PUNICODE_STRING Path);
