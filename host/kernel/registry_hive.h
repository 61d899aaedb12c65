// The in-memory registry hive: keys by full path, values by name, both without regard to case.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt_types.h"

namespace host::impl {

struct HiveValue {
    std::string Name;  // as first set ("" is the key's default value)
    ULONG Type;
    std::vector<uint8_t> Data;
};

// "\Registry\Machine\SOFTWARE" from the same with any leading or trailing backslashes
// trimmed; nullopt when a name is empty inside ("\Registry\\Machine") or the path is empty.
std::optional<std::string> NormaliseKeyPath(std::string_view Path);

// Thread-safe; every call takes the hive's lock. Paths are normalised by the caller.
class Hive {
public:
    // Creates the key and every parent it lacks.
    void CreateKey(const std::string& Path);
    bool KeyExists(const std::string& Path) const;
    // Deletes the key and every key below it.
    bool DeleteKey(const std::string& Path);
    void SetValue(const std::string& Path, std::string_view Name, ULONG Type,
                  std::vector<uint8_t> Data);
    bool DeleteValue(const std::string& Path, std::string_view Name);
    std::optional<HiveValue> GetValue(const std::string& Path, std::string_view Name) const;
    // The key's values in the order they were first set.
    std::vector<HiveValue> Values(const std::string& Path) const;
    void Clear();

private:
    struct Key {
        std::string Path;
        std::vector<HiveValue> Values;
    };
    Key& CreateKeyLocked(const std::string& Path);

    mutable std::mutex lock_;          // guards keys_
    std::map<std::string, Key> keys_;  // by case-folded path
};

Hive& TheHive();

}  // namespace host::impl
