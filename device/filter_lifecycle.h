// Filter creation and close, and the registry-selected list of formats each new filter offers.
#pragma once

#include "image/format_table.h"
#include "platform/kernel.h"
#include "platform/ks.h"

// The settings key: the per-size enable values (and "PATH" of the custom picture).
inline constexpr WCHAR kSettingsKeyPath[] = u"\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";

// Prepares the mutex that serialises filter creations and empties the enable table and the
// Driver entry, before the device is registered. PASSIVE_LEVEL.
void InitializeFilterCreation();

// The filter dispatch's Create: allocates and prepares the filter's record, builds its range
// list from the registry into the record and gives the filter's pin copy that list, which stays
// as it was made for the filter's life (later creations build their own). A failed
// descriptor edit still creates the filter, offering the static list.
// STATUS_INSUFFICIENT_RESOURCES when the record cannot be allocated. PASSIVE_LEVEL.
NTSTATUS NTAPI FilterCreate(PKSFILTER Filter, PIRP Irp);

// The filter dispatch's Close: withdraws any name the filter published and frees its record.
// Always STATUS_SUCCESS. PASSIVE_LEVEL.
NTSTATUS NTAPI FilterClose(PKSFILTER Filter, PIRP Irp);

// Reads the 20 per-size REG_DWORD values into the format enable table; an absent value takes
// its row's default. Returns the query's status, STATUS_UNSUCCESSFUL when the query table cannot
// be allocated. PASSIVE_LEVEL; the caller holds the filter creation mutex.
NTSTATUS QueryFormatEnables();

// Builds a new filter's range list into List (kRangeCount entries) and returns its length: the
// preferred size first, the other enabled RGB24 sizes in format-index order, then the five I420
// ranges. Each entry refers to one of the constant ranges. PASSIVE_LEVEL; the caller holds the
// filter creation mutex.
ULONG BuildPublishedRangeList(PKSDATARANGE* List);
// The format enable table as the last creation left it (0 or less off, 1 offered, 2 preferred).
LONG FormatEnable(ULONG FormatIndex);
