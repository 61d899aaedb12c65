// The in-memory registry hive and the host's calls to fill it.
#include "host/kernel/registry_hive.h"

#include <iterator>

#include "host/kernel/host_kernel.h"
#include "host/kernel/text.h"

namespace host::impl {

// Keeps registry keys in memory as a tree and lets the host fill, read and empty it. A path is
// first normalised to one leading backslash and no trailing one, then split into names that are
// case-folded and looked up one level at a time from the root. The tree's public methods take the
// one lock and leave the walking to helpers that expect it to be held. The host calls at the end
// normalise the path first, report one that cannot name a key, and go on to the single shared
// hive.
std::optional<std::string> NormaliseKeyPath(std::string_view Path) {
    while (!Path.empty() && Path.front() == '\\') Path.remove_prefix(1);
    while (!Path.empty() && Path.back() == '\\') Path.remove_suffix(1);
    // An empty name inside the path is refused here, so the walkers below may take it that every
    // backslash is followed by a name.
    if (Path.empty() || Path.find("\\\\") != std::string_view::npos) return std::nullopt;
    // Built by appending: GCC 12 at -O3 sees an overlap that cannot happen in "\\" + string
    // and stops the build with -Werror=restrict.
    std::string normalised;
    normalised.reserve(Path.size() + 1);
    normalised += '\\';
    normalised.append(Path);
    return normalised;
}

namespace {

// The names of a normalised path in turn: "\\A\\B" gives "A", then "B".
class KeyNames {
public:
    // Path must be normalised and must outlive both this object and the names it hands out, which
    // are views into it and not copies.
    explicit KeyNames(std::string_view Path) : rest_(Path) {}
    bool Next(std::string_view& Name) {
        if (rest_.empty()) return false;
        rest_.remove_prefix(1);  // the backslash before each name
        // For "\A\BC" the first call finds the slash at 1, gives "A" and leaves "\BC". On the last
        // name find returns npos, substr takes all that is left, and the next call returns false.
        const size_t slash = rest_.find('\\');
        Name = rest_.substr(0, slash);
        rest_.remove_prefix(Name.size());
        return true;
    }

private:
    std::string_view rest_;
};

// UTF-16 characters of UTF-8 text: one for each sequence, two for those beyond U+FFFF.
size_t Utf16Length(std::string_view Text) {
    size_t units = 0;
    for (char c : Text) {
        // Where char is signed, a byte such as 0xF0 would be negative and the comparison with 0xF0
        // below would fail.
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) are not counted, so a two-byte "é" adds 1. A four-byte
        // sequence adds 1 here and 1 more below, for its surrogate pair.
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

}  // namespace

// Names are checked during the walk and the depth only after it, so a path that breaks both limits
// is reported for its first overlong name. Lengths are in UTF-16 units, not bytes: a name of 200
// "é" is 400 bytes long and still passes.
std::optional<std::string> KeyPathLimitFault(std::string_view Path) {
    KeyNames names(Path);
    size_t depth = 0;
    for (std::string_view name; names.Next(name);) {
        ++depth;
        const size_t length = Utf16Length(name);
        if (length > kMaxKeyNameLength) {
            return "key name of " + std::to_string(length) + " characters at level " +
                   std::to_string(depth) + ", at most " + std::to_string(kMaxKeyNameLength);
        }
    }
    if (depth > kMaxKeyDepth) {
        return "key path " + std::to_string(depth) + " levels deep, at most " +
               std::to_string(kMaxKeyDepth);
    }
    return std::nullopt;
}

// Call with lock_ held, and use the result only while it is held, since another thread may then
// delete the key. An empty path gives the root, which DeleteKey relies on; a missing name ends the
// walk with nullptr.
Hive::Key* Hive::FindLocked(std::string_view Path) const {
    Key* key = root_.get();
    KeyNames names(Path);
    for (std::string_view name; key && names.Next(name);) {
        auto child = key->Children.find(FoldCase(name));
        key = child == key->Children.end() ? nullptr : child->second.get();
    }
    return key;
}

Hive::Key* Hive::CreateKeyLocked(std::string_view Path) {
    // Checked before the first child is made, so a refused path leaves no half-built chain of
    // parents behind.
    if (KeyPathLimitFault(Path)) return nullptr;
    Key* key = root_.get();
    KeyNames names(Path);
    for (std::string_view name; names.Next(name);) {
        // operator[] adds a null pointer for a name not yet there. It must be filled at once, as
        // the other walkers follow each child without a null check of their own.
        std::unique_ptr<Key>& child = key->Children[FoldCase(name)];
        if (!child) child = std::make_unique<Key>();
        key = child.get();
    }
    return key;
}

bool Hive::CreateKey(std::string_view Path) {
    std::lock_guard<std::mutex> hold(lock_);
    return CreateKeyLocked(Path) != nullptr;
}

bool Hive::KeyExists(std::string_view Path) const {
    std::lock_guard<std::mutex> hold(lock_);
    return FindLocked(Path) != nullptr;
}

bool Hive::DeleteKey(std::string_view Path) {
    // For "\A\B" the parent is "\A" and the name "B". For "\A" the slash is at 0, so the parent
    // path is empty and FindLocked gives the root.
    const size_t slash = Path.rfind('\\');
    if (slash == std::string_view::npos) return false;
    std::unique_ptr<Key> gone;  // freed after the lock is let go
    std::lock_guard<std::mutex> hold(lock_);
    Key* parent = FindLocked(Path.substr(0, slash));
    if (!parent) return false;
    auto key = parent->Children.find(FoldCase(Path.substr(slash + 1)));
    if (key == parent->Children.end()) return false;
    // The subtree is moved out before the erase, which then destroys just an empty pointer.
    // Erasing first would free the whole subtree under the lock.
    gone = std::move(key->second);
    parent->Children.erase(key);
    return true;
}

// Call with the lock held. Setting "Foo" and then "FOO" leaves one value, still spelt "Foo" and
// still in its first place, with the new type and data.
void Hive::SetValueLocked(Key& Key, std::string_view Name, ULONG Type, std::vector<uint8_t> Data) {
    std::string folded = FoldCase(Name);
    auto found = Key.ValueIndex.find(folded);
    if (found != Key.ValueIndex.end()) {
        found->second->Type = Type;
        found->second->Data = std::move(Data);
    } else {
        Key.Values.push_back({std::string(Name), Type, std::move(Data)});
        // The index holds list iterators, which stay valid while other values are added or erased.
        // A vector of values would break them when it grows.
        Key.ValueIndex.emplace(std::move(folded), std::prev(Key.Values.end()));
    }
}

bool Hive::DeleteValueLocked(Key& Key, std::string_view Name) {
    auto found = Key.ValueIndex.find(FoldCase(Name));
    if (found == Key.ValueIndex.end()) return false;
    // The list entry goes first because its iterator is kept in the index entry erased next. Both
    // must go, or the index would point at a freed value.
    Key.Values.erase(found->second);
    Key.ValueIndex.erase(found);
    return true;
}

bool Hive::SetValue(std::string_view Path, std::string_view Name, ULONG Type,
                    std::vector<uint8_t> Data) {
    std::lock_guard<std::mutex> hold(lock_);
    Key* key = CreateKeyLocked(Path);
    if (!key) return false;
    SetValueLocked(*key, Name, Type, std::move(Data));
    return true;
}

bool Hive::DeleteValue(std::string_view Path, std::string_view Name) {
    std::lock_guard<std::mutex> hold(lock_);
    // Looks the key up without creating it, so deleting a value under a missing key returns false
    // and adds nothing to the tree.
    Key* key = FindLocked(Path);
    return key && DeleteValueLocked(*key, Name);
}

bool Hive::ChangeValues(std::string_view Path, std::vector<HiveValueChange>& Changes) {
    // Held across the whole batch, so another thread sees either none of the changes or all of
    // them.
    std::lock_guard<std::mutex> hold(lock_);
    Key* key = CreateKeyLocked(Path);
    if (!key) return false;
    for (HiveValueChange& change : Changes) {
        if (change.Delete) {
            // The result is dropped: deleting a value that is not there does not fail the batch.
            DeleteValueLocked(*key, change.Name);
        } else {
            SetValueLocked(*key, change.Name, change.Type, std::move(change.Data));
        }
    }
    return true;
}

std::optional<HiveValue> Hive::GetValue(std::string_view Path, std::string_view Name) const {
    std::lock_guard<std::mutex> hold(lock_);
    const Key* key = FindLocked(Path);
    if (!key) return std::nullopt;
    auto found = key->ValueIndex.find(FoldCase(Name));
    if (found == key->ValueIndex.end()) return std::nullopt;
    // Copied while the lock is still held, so the caller's value is unaffected by later changes to
    // the hive.
    return *found->second;
}

std::vector<HiveValue> Hive::Values(std::string_view Path) const {
    std::lock_guard<std::mutex> hold(lock_);
    const Key* key = FindLocked(Path);
    if (!key) return {};
    return std::vector<HiveValue>(key->Values.begin(), key->Values.end());
}

void Hive::Clear() {
    // The new root is built before the lock is taken and the old tree is freed after it is
    // released, because gone is declared first. The swap means root_ is never null, as the walkers
    // require.
    std::unique_ptr<Key> gone = std::make_unique<Key>();
    std::lock_guard<std::mutex> hold(lock_);
    root_.swap(gone);
}

Hive& TheHive() {
    // Made on the first call and shared by the whole process; the language makes that first
    // initialisation thread-safe.
    static Hive hive;
    return hive;
}

namespace {

// Host calls name keys the way tests write them; a path that cannot name a key is a mistake
// in the test, reported rather than ignored.
std::optional<std::string> HostKeyPath(std::string_view Path) {
    auto normalised = NormaliseKeyPath(Path);
    if (!normalised)
        ReportVerifierFailure("HOST_API", "not a registry key path: \"" + std::string(Path) + "\"");
    return normalised;
}

void ReportKeyBeyondLimits(const std::string& Path) {
    // CreateKeyLocked fails only on a limit, so the reason is worked out again here from the same
    // path, outside the lock.
    ReportVerifierFailure("HOST_API", "cannot create registry key: " +
                                          KeyPathLimitFault(Path).value_or("beyond the limits"));
}

}  // namespace
}  // namespace host::impl

namespace host {

using impl::HostKeyPath;
using impl::ReportKeyBeyondLimits;
using impl::TheHive;

void CreateRegistryKey(std::string_view KeyPath) {
    if (auto path = HostKeyPath(KeyPath)) {
        if (!TheHive().CreateKey(*path)) ReportKeyBeyondLimits(*path);
    }
}

void SetRegistryValue(std::string_view KeyPath, std::string_view Name, ULONG Type,
                      std::vector<uint8_t> Data) {
    if (auto path = HostKeyPath(KeyPath)) {
        if (!TheHive().SetValue(*path, Name, Type, std::move(Data))) ReportKeyBeyondLimits(*path);
    }
}

void SetRegistryDword(std::string_view KeyPath, std::string_view Name, ULONG Value) {
    std::vector<uint8_t> data(4);
    // Stored low byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(Value >> (8 * i));
    SetRegistryValue(KeyPath, Name, REG_DWORD, std::move(data));
}

void SetRegistryString(std::string_view KeyPath, std::string_view Name, std::string_view Text,
                       ULONG Type) {
    const std::u16string wide = impl::Utf8ToUtf16(Text);
    std::vector<uint8_t> data;
    for (char16_t unit : wide) {
        // Each unit is stored low byte first and a two-byte terminator follows, so "A" becomes 41
        // 00 00 00 and an empty text still gives 2 bytes.
        data.push_back(static_cast<uint8_t>(unit & 0xFF));
        data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    SetRegistryValue(KeyPath, Name, Type, std::move(data));
}

bool DeleteRegistryValue(std::string_view KeyPath, std::string_view Name) {
    auto path = HostKeyPath(KeyPath);
    // False covers a malformed path, which has been reported, as well as a missing key or value,
    // which is not.
    return path && TheHive().DeleteValue(*path, Name);
}

bool DeleteRegistryKey(std::string_view KeyPath) {
    auto path = HostKeyPath(KeyPath);
    // A normalised path has at least one name, so the root itself cannot be deleted this way;
    // ClearRegistry replaces it.
    return path && TheHive().DeleteKey(*path);
}

void ClearRegistry() {
    TheHive().Clear();
}

std::optional<RegistryValue> GetRegistryValue(std::string_view KeyPath, std::string_view Name) {
    auto path = HostKeyPath(KeyPath);
    if (!path) return std::nullopt;
    auto value = TheHive().GetValue(*path, Name);
    if (!value) return std::nullopt;
    // Moves the bytes out of the copy GetValue returned, not out of the hive.
    return RegistryValue{value->Type, std::move(value->Data)};
}

bool RegistryKeyExists(std::string_view KeyPath) {
    auto path = HostKeyPath(KeyPath);
    return path && TheHive().KeyExists(*path);
}

}  // namespace host
