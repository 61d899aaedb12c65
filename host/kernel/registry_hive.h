// The in-memory registry hive: a tree of keys, values by name, both without regard to case.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/nt_types.h"
#include "platform/registry.h"

namespace host::impl {

struct HiveValue {
    std::string Name;  // as first set ("" is the key's default value)
    ULONG Type;
    std::vector<uint8_t> Data;
};

// One value line's change: the value set to Type and Data, or deleted.
struct HiveValueChange {
    std::string Name;
    bool Delete = false;
    ULONG Type = REG_NONE;
    std::vector<uint8_t> Data;
};

// The registry's own limits, which the host keeps as the platform does: a key lies at most this
// many names below the root ("\Registry\Machine\SOFTWARE" is 3 deep), and one name of a key
// has at most this many UTF-16 characters.
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxKeyNameLength = 255;

// "\Registry\Machine\SOFTWARE" from the same with any leading or trailing backslashes
// trimmed; nullopt when a name is empty inside ("\Registry\\Machine") or the path is empty.
std::optional<std::string> NormaliseKeyPath(std::string_view Path);

// Why a normalised path cannot name a key ("key path 600 levels deep, at most 512"), or
// nullopt when it can.
std::optional<std::string> KeyPathLimitFault(std::string_view Path);

// Thread-safe; every call takes the hive's lock. Paths are normalised by the caller. Keys form a
// tree, each holding only its own name, so the memory a key takes does not grow with its depth.
class Hive {
public:
    // Creates the key and every parent it lacks; false, with nothing created, when the path is
    // beyond the limits above.
    bool CreateKey(std::string_view Path);
    bool KeyExists(std::string_view Path) const;
    // Deletes the key and every key below it.
    bool DeleteKey(std::string_view Path);
    // Creates the key as CreateKey does; false when it cannot.
    bool SetValue(std::string_view Path, std::string_view Name, ULONG Type,
                  std::vector<uint8_t> Data);
    bool DeleteValue(std::string_view Path, std::string_view Name);
    // Creates the key as CreateKey does, then makes the changes in order (their data is moved
    // into the hive), the key found once for all of them; false when the key cannot be created.
    bool ChangeValues(std::string_view Path, std::vector<HiveValueChange>& Changes);
    std::optional<HiveValue> GetValue(std::string_view Path, std::string_view Name) const;
    // The key's values in the order they were first set.
    std::vector<HiveValue> Values(std::string_view Path) const;
    void Clear();

private:
    struct Key {
        std::map<std::string, std::unique_ptr<Key>> Children;  // by case-folded name
        std::list<HiveValue> Values;                           // in the order first set
        std::unordered_map<std::string, std::list<HiveValue>::iterator> ValueIndex;  // folded
    };
    Key* FindLocked(std::string_view Path) const;
    Key* CreateKeyLocked(std::string_view Path);
    static void SetValueLocked(Key& Key, std::string_view Name, ULONG Type,
                               std::vector<uint8_t> Data);
    static bool DeleteValueLocked(Key& Key, std::string_view Name);

    mutable std::mutex lock_;  // guards root_ and every key below it
    std::unique_ptr<Key> root_ = std::make_unique<Key>();
};

Hive& TheHive();

}  // namespace host::impl
