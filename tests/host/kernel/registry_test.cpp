// Registry calls: key opens and handles, the value size protocol, and RtlQueryRegistryValues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;

namespace {

// Plants keys and values through the host:: functions, then checks the status, the bytes written
// and the verifier reports of the kernel registry calls. One path goes through handles: OpenKey
// gives a handle, ZwQueryValueKey reads through it and ZwClose ends it. The other hands a table to
// RtlQueryRegistryValues, which takes the key by path and either stores into the caller's memory
// or calls a routine. A zeroed entry ends such a table, so the arrays have one element more than
// the entries in use. The tests share one key path and count on starting with an empty registry.
constexpr const char* kKey = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";
// Must name the same key as kKey: values are planted through the narrow path and read back through
// this one.
constexpr const WCHAR* kKeyW = u"\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";

// With a null Root, Path has to be a full name from \Registry; with a Root handle it is relative
// to that key. The UNICODE_STRING only points at Path, so the text must stay alive during the
// call. On success the caller owns the handle and has to close it.
NTSTATUS OpenKey(const WCHAR* Path, HANDLE* Handle, HANDLE Root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root,
                               nullptr);
    return ZwOpenKey(Handle, KEY_QUERY_VALUE, &attributes);
}

TEST(RegistryKeyTest, OpensExistingKeysWithoutRegardToCase) {
    host::SetRegistryDword(kKey, "160x120", 1);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\machine\\Software\\CORVALEN\\tavirel", &key), STATUS_SUCCESS);
    EXPECT_EQ(host::OpenHandleCount(), 1u);
    HANDLE child = nullptr;
    // The subkey is created after its parent was opened, so the relative open below also shows
    // that a handle sees keys added later.
    host::CreateRegistryKey(std::string(kKey) + "\\Sub");
    EXPECT_EQ(OpenKey(u"sub", &child, key), STATUS_SUCCESS) << "relative to a root key";
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    HANDLE missing = nullptr;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Nobody", &missing),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Without a leading backslash and without a root the name itself is malformed, which is a
    // different status from a well-formed name that matches no key.
    EXPECT_EQ(OpenKey(u"Registry\\Machine", &missing), STATUS_OBJECT_NAME_INVALID)
        << "not a full name";
    // Covers both paths: the two opened handles were closed, and the failed opens left none
    // behind.
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

TEST(RegistryKeyTest, UnknownOrClosedHandlesAndLeaksAreReported) {
    host::CreateRegistryKey(kKey);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(kKeyW, &key), STATUS_SUCCESS);
    {
        ExpectVerifierFailure expect(
            "HANDLE_LEAK: key \\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel still open");
        // The check reports the open handle but does not close it, which is why the ZwClose that
        // follows still succeeds.
        EXPECT_EQ(host::HostCheckUnload().Handles.size(), 1u);
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    {
        ExpectVerifierFailure expect("INVALID_HANDLE: ZwClose of a handle that is not open");
        // key keeps its old value after the close, so this second close and the query below both
        // present a stale handle.
        EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    }
    {
        ExpectVerifierFailure expect("INVALID_HANDLE: ZwQueryValueKey");
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"PATH");
        ULONG length = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length),
                  STATUS_INVALID_HANDLE);
    }
}

TEST(RegistryKeyTest, CallsAbovePassiveLevelAreReported) {
    host::CreateRegistryKey(kKey);
    KIRQL old;
    // Everything up to KeLowerIrql runs at DISPATCH_LEVEL. The key is created before the raise, so
    // the level is the only thing wrong with the calls.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE key = nullptr;
    {
        ExpectVerifierFailure expect("IRQL_NOT_LESS_OR_EQUAL: ZwOpenKey above PASSIVE_LEVEL");
        // The status is ignored because only the report matters here; key may therefore still be
        // null when it reaches ZwClose.
        OpenKey(kKeyW, &key);
    }
    {
        ExpectVerifierFailure expect("IRQL_NOT_LESS_OR_EQUAL: ZwClose above PASSIVE_LEVEL");
        ZwClose(key);
    }
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_LESS_OR_EQUAL: RtlQueryRegistryValues above PASSIVE_LEVEL");
        // A single zeroed entry is just the terminator, so the table asks for no values and the
        // report can only come from the call itself.
        RTL_QUERY_REGISTRY_TABLE table[1] = {};
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, nullptr, nullptr);
    }
    KeLowerIrql(old);
}

// One row of the size protocol: the buffer length offered, the status expected and how much of the
// value's data should arrive.
struct SizeCase {
    ULONG Length;
    NTSTATUS Status;
    ULONG DataCopied;  // bytes of Data written
};

// Three outcomes depend on the buffer length. Below the 12-byte header nothing is written; from 12
// to 25 the header and whatever data fits are written with an overflow status; from 26 the whole
// value fits.
TEST(RegistryValueTest, SizeQueryAnswersTooSmallOrOverflowWithTheLengthNeeded) {
    host::SetRegistryString(kKey, "PATH", "D:\\Cam");  // 7 UTF-16 units with the terminator
    constexpr ULONG kData = 14;
    // Data starts at offset 12, after the three ULONG fields TitleIndex, Type and DataLength, so
    // the full answer takes 12 + 14 = 26 bytes.
    constexpr ULONG kNeeded = 12 + kData;
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(kKeyW, &key), STATUS_SUCCESS);
    // Lower case on purpose: the value was stored as "PATH", so the lookup has to ignore case.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"path");

    ULONG needed = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, kNeeded);

    // The rows sit on each side of both limits. With 25 bytes, 13 data bytes are copied, which
    // cuts the last UTF-16 unit in half: truncation counts bytes, not characters.
    const SizeCase cases[] = {
        {11, STATUS_BUFFER_TOO_SMALL, 0},
        {12, STATUS_BUFFER_OVERFLOW, 0},
        {kNeeded - 1, STATUS_BUFFER_OVERFLOW, kData - 1},
        {kNeeded, STATUS_SUCCESS, kData},
        {kNeeded + 10, STATUS_SUCCESS, kData},
    };
    for (const SizeCase& c : cases) {
        // The vector is larger than the longest length offered (36), so a write past c.Length
        // lands in owned memory and shows up as a changed 0xEE.
        std::vector<uint8_t> buffer(64, 0xEE);
        ULONG result = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), c.Length,
                                  &result),
                  c.Status)
            << c.Length;
        EXPECT_EQ(result, kNeeded) << "always the length needed: " << c.Length;
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        if (c.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
            // The header was not written, so Type and DataLength would only read back the fill.
            continue;
        }
        EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
        // DataLength gives the full size of the value even when less was copied, so a caller must
        // not take it as the number of valid bytes after an overflow.
        EXPECT_EQ(info->DataLength, kData);
        EXPECT_EQ(std::memcmp(info->Data, u"D:\\Cam", c.DataCopied), 0);
        // For length 25 this is byte 12 + 13 = 25, the first one outside the offered buffer. For
        // length 36 it is byte 26, inside the buffer but past the data, which must stay untouched
        // as well.
        EXPECT_EQ(buffer[12 + c.DataCopied], 0xEE)
            << "nothing past the buffer's length: " << c.Length;
    }

    UNICODE_STRING absent = RTL_CONSTANT_STRING(u"NoSuchValue");
    // A missing name is reported ahead of the zero-length buffer, so the status tells "absent"
    // from "too small".
    EXPECT_EQ(ZwQueryValueKey(key, &absent, KeyValuePartialInformation, nullptr, 0, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

// A direct-entry table over three size names, as a filter creation reads its enables.
struct Enables {
    ULONG Values[3];
    // Each default differs from the others and from the fill in Values, so an entry that picks up
    // the wrong default is noticed.
    ULONG Defaults[3] = {1, 2, 0};
    // Three entries are filled in; the fourth stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE Table[4] = {};

    // The table stores pointers into this same object, so a copy would still read and write the
    // original's Values and Defaults. Use an instance where it was constructed.
    Enables() {
        static const WCHAR* names[3] = {u"160x120", u"320x240", u"384x288"};
        for (int i = 0; i < 3; ++i) {
            // The fill is neither a default nor a planted value, so finding it later proves that
            // the query did not write the entry.
            Values[i] = 0xCCCCCCCC;
            Table[i].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
            Table[i].Name = const_cast<PWSTR>(names[i]);
            Table[i].EntryContext = &Values[i];
            // The top byte holds the type the stored value must have, the low byte the type of the
            // default. REG_DWORD is 4 and the shift is 24, giving 0x04000004.
            Table[i].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
            Table[i].DefaultData = &Defaults[i];
            Table[i].DefaultLength = sizeof(ULONG);
        }
    }
    NTSTATUS Query(ULONG RelativeTo) {
        return RtlQueryRegistryValues(RelativeTo, kKeyW, Table, nullptr, nullptr);
    }
};

TEST(RegistryQueryTest, DirectEntriesReadPresentValuesAndDefaultsForAbsentOnes) {
    // Stored with a capital X while the table asks for "320x240", so finding it depends on a
    // case-blind match. The value also differs from that entry's default of 2.
    host::SetRegistryDword(kKey, "320X240", 0xFFFFFFFF);
    Enables enables;
    EXPECT_EQ(enables.Query(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL), STATUS_SUCCESS);
    EXPECT_EQ(enables.Values[0], 1u) << "absent: default";
    EXPECT_EQ(enables.Values[1], 0xFFFFFFFFu) << "present";
    EXPECT_EQ(enables.Values[2], 0u) << "absent: default";
}

TEST(RegistryQueryTest, MissingKeyIsASuccessThatReadsNothingOnlyWhenOptional) {
    // No key is planted beforehand; that absence is what the test is about.
    Enables enables;
    EXPECT_EQ(enables.Query(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL), STATUS_SUCCESS);
    for (ULONG value : enables.Values)
        EXPECT_EQ(value, 0xCCCCCCCCu) << "entries untouched, no defaults";
    // The same object is queried again without the optional flag. The missing key now becomes an
    // error, and the fill must still be intact.
    EXPECT_EQ(enables.Query(RTL_REGISTRY_ABSOLUTE), STATUS_OBJECT_NAME_NOT_FOUND);
    for (ULONG value : enables.Values) EXPECT_EQ(value, 0xCCCCCCCCu);
}

struct MismatchCase {
    ULONG Type;
    std::vector<uint8_t> Data;
};

TEST(RegistryQueryTest, TypeCheckedDirectEntryOfAnotherTypeFailsTheQueryAndStops) {
    const MismatchCase cases[] = {
        {REG_SZ, {'1', 0, 0, 0}},    // 4 bytes, but text
        {REG_BINARY, {1, 0, 0, 0}},  // 4 bytes, but binary
        {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const MismatchCase& c : cases) {
        // Each row needs a clean key, because the value from the previous row would otherwise
        // still be there.
        host::ClearRegistry();
        // The neighbours hold 5 and 7 while their defaults are 1 and 0, so reading 5 shows that
        // the stored value was used, and the fill in the last entry shows that 7 was never
        // reached.
        host::SetRegistryDword(kKey, "160x120", 5);
        host::SetRegistryValue(kKey, "320x240", c.Type, c.Data);
        host::SetRegistryDword(kKey, "384x288", 7);
        Enables enables;
        EXPECT_EQ(enables.Query(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL),
                  STATUS_OBJECT_TYPE_MISMATCH)
            << c.Type << " of " << c.Data.size();
        EXPECT_EQ(enables.Values[0], 5u) << "entries before the mismatch were read";
        EXPECT_EQ(enables.Values[2], 0xCCCCCCCCu) << "the query stopped at the mismatch";
    }
}

// Without a type check the platform stores whatever the value is by its own type: the caller's
// memory is then taken as a UNICODE_STRING, or as a sized buffer. The host does the same, so a
// driver that forgets the check is caught by its tests.
struct UncheckedCase {
    const char* Name;
    ULONG Type;
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Before;  // the bytes at EntryContext before the query
    NTSTATUS Expected;
    std::vector<uint8_t> After;  // and after it (the first Before.size() bytes)
};

TEST(RegistryQueryTest, UncheckedDirectEntryStoresByTheValuesType) {
    // Up to 4 bytes are stored directly. Longer data makes the first LONG of the destination a
    // signed size: 2 is too small, so nothing changes; F8 FF FF FF is -8, room for 8 raw bytes; 16
    // is room for a ULONG length, a ULONG type and the data, here 8 + 5 = 13 bytes, leaving the
    // last 3 alone.
    const UncheckedCase cases[] = {
        {"ShortBinaryInTheUlong", REG_BINARY, {7, 8}, {1, 2, 3, 4}, STATUS_SUCCESS, {7, 8, 3, 4}},
        // A value with no data at all (`hex(4):` in a .reg file) stores nothing.
        {"EmptyDwordLeavesTheUlong", REG_DWORD, {}, {1, 2, 3, 4}, STATUS_SUCCESS, {1, 2, 3, 4}},
        {"LongerDataTakesTheFirstLongAsASizeTooSmall",
         REG_QWORD,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {2, 0, 0, 0, 9, 9, 9, 9},
         STATUS_BUFFER_TOO_SMALL,
         {2, 0, 0, 0, 9, 9, 9, 9}},
        {"NegativeSizeStoresTheDataOnly",
         REG_QWORD,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {0xF8, 0xFF, 0xFF, 0xFF, 9, 9, 9, 9},
         STATUS_SUCCESS,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"PositiveSizeStoresLengthTypeAndData",
         REG_BINARY,
         {1, 2, 3, 4, 5},
         {16, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
         STATUS_SUCCESS,
         {5, 0, 0, 0, REG_BINARY, 0, 0, 0, 1, 2, 3, 4, 5, 9, 9, 9}},
    };
    for (const UncheckedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        host::ClearRegistry();
        host::SetRegistryValue(kKey, "160x120", c.Type, c.Data);
        std::vector<uint8_t> context = c.Before;
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(u"160x120");
        // The query is never told how long this vector is, so each row's Before must really have
        // the room that its leading size claims.
        table[0].EntryContext = context.data();
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, nullptr, nullptr),
                  c.Expected);
        EXPECT_EQ(context, c.After);
    }
}

TEST(RegistryQueryTest, UncheckedDirectEntryTakesAStringValueAsAUnicodeString) {
    host::SetRegistryString(kKey, "160x120", "2");
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"160x120");

    // A null Buffer: one is allocated from the pool and the caller owns it.
    UNICODE_STRING text{0, 0, nullptr};
    table[0].EntryContext = &text;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(text.Buffer, nullptr);
    // Length counts bytes without the terminator: one UTF-16 unit is 2.
    EXPECT_EQ(text.Length, 2u);
    EXPECT_EQ(text.Buffer[0], u'2');
    ExFreePool(text.Buffer);

    // Two enables where a UNICODE_STRING is taken: the second becomes a small-integer Buffer.
    UNICODE_STRING enables{4, 4, reinterpret_cast<PWSTR>(uintptr_t{1})};
    // Buffer is not null, so nothing is allocated and the text would go to address 1. "2" with its
    // terminator takes 4 bytes and MaximumLength is 4, so the stated room is enough and it is the
    // pointer that fails.
    table[0].EntryContext = &enables;
    ExpectVerifierFailure expect("REGISTRY_DIRECT_STRING");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, nullptr, nullptr),
              static_cast<NTSTATUS>(0xC0000005L))
        << "an access violation";
}

TEST(RegistryQueryTest, RequiredValueWithoutDefaultIsNotFound) {
    host::CreateRegistryKey(kKey);
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"160x120");
    table[0].EntryContext = &value;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Only the required flag is dropped; the default fields stay zeroed, so the same absent value
    // now passes without an error.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, nullptr, nullptr),
              STATUS_SUCCESS)
        << "an absent optional value without default is skipped";
}

// Names and Types grow on every call but Texts only for strings, so the same index need not refer
// to the same call.
struct Seen {
    std::vector<std::u16string> Names;
    std::vector<ULONG> Types;
    std::vector<std::u16string> Texts;
};

// Context is the pointer handed to RtlQueryRegistryValues for the whole table, EntryContext the
// one stored in the entry. The expectation inside fails if the two are swapped.
NTSTATUS Collect(PWSTR Name, ULONG Type, PVOID Data, ULONG Length, PVOID Context,
                 PVOID EntryContext) {
    auto* seen = static_cast<Seen*>(Context);
    EXPECT_EQ(EntryContext, &seen->Names);
    seen->Names.push_back(Name ? Name : u"");
    seen->Types.push_back(Type);
    // Length is in bytes and includes the terminator: "bc" arrives as 6 bytes, and 6 / 2 - 1 gives
    // 2 characters.
    if (Type == REG_SZ && Data)
        seen->Texts.emplace_back(static_cast<const char16_t*>(Data), Length / 2 - 1);
    return STATUS_SUCCESS;
}

// A failing status from a routine has to end the query and come back as its result.
NTSTATUS Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) {
    return STATUS_INSUFFICIENT_RESOURCES;
}

TEST(RegistryQueryTest, QueryRoutinesSeeEachStringOrEveryValue) {
    // "a", "bc": one call per string.
    host::SetRegistryValue(kKey, "Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0});
    host::SetRegistryDword(kKey, "Count", 3);
    Seen seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Collect;
    table[0].Name = const_cast<PWSTR>(u"multi");
    table[0].EntryContext = &seen.Names;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, &seen, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.Texts, (std::vector<std::u16string>{u"a", u"bc"}));

    // Assigning in place keeps the address of seen.Names, so the EntryContext set above remains
    // valid.
    seen = Seen{};
    table[0].Name = nullptr;  // every value of the key
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, &seen, nullptr),
              STATUS_SUCCESS);
    // The multi-string is still split when all values are listed, so its name appears twice, each
    // time with type REG_SZ.
    EXPECT_EQ(seen.Names, (std::vector<std::u16string>{u"Multi", u"Multi", u"Count"}));
    EXPECT_EQ(seen.Types, (std::vector<ULONG>{REG_SZ, REG_SZ, REG_DWORD}));

    table[0].QueryRoutine = Refuse;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKeyW, table, &seen, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
}

TEST(RegistryHostTest, HostCallsEditAndClearTheHive) {
    host::SetRegistryDword(kKey, "v", 1);
    host::SetRegistryDword(kKey, "V", 2);  // the same value
    // The second write replaced the first despite the other case; 2 is stored as four
    // little-endian bytes.
    EXPECT_EQ(host::GetRegistryValue(kKey, "v")->Data, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_TRUE(host::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE")) << "parents exist";
    EXPECT_TRUE(host::DeleteRegistryValue(kKey, "v"));
    EXPECT_FALSE(host::DeleteRegistryValue(kKey, "v"));
    // Deleting a parent removes the keys below it, as the next check on kKey shows.
    EXPECT_TRUE(host::DeleteRegistryKey("\\Registry\\Machine\\SOFTWARE"));
    EXPECT_FALSE(host::RegistryKeyExists(kKey));
    // Writing a value creates the missing path again, so ClearRegistry has something to remove.
    host::SetRegistryDword(kKey, "v", 1);
    host::ClearRegistry();
    EXPECT_FALSE(host::RegistryKeyExists("\\Registry"));
    {
        ExpectVerifierFailure expect("HOST_API: not a registry key path");
        // The doubled backslash leaves an empty component in the path.
        host::SetRegistryDword("\\Registry\\\\Machine", "v", 1);
    }
}

}  // namespace
