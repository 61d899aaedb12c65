// The in-memory registry hive and the host's calls to fill it.
#include "host/kernel/registry_hive.h"

#include <algorithm>

#include "host/kernel/host_kernel.h"
#include "host/kernel/text.h"

namespace host::impl {

std::optional<std::string> NormaliseKeyPath(std::string_view Path) {
    while (!Path.empty() && Path.front() == '\\') Path.remove_prefix(1);
    while (!Path.empty() && Path.back() == '\\') Path.remove_suffix(1);
    if (Path.empty() || Path.find("\\\\") != std::string_view::npos) return std::nullopt;
    // Built by appending: GCC 12 at -O3 sees an overlap that cannot happen in "\\" + string
    // and stops the build with -Werror=restrict.
    std::string normalised;
    normalised.reserve(Path.size() + 1);
    normalised += '\\';
    normalised.append(Path);
    return normalised;
}

Hive::Key& Hive::CreateKeyLocked(const std::string& Path) {
    // Parents first, so that every prefix of an existing key exists too.
    for (size_t slash = Path.find('\\', 1); slash != std::string::npos;
         slash = Path.find('\\', slash + 1)) {
        const std::string parent = Path.substr(0, slash);
        keys_.try_emplace(FoldCase(parent), Key{parent, {}});
    }
    return keys_.try_emplace(FoldCase(Path), Key{Path, {}}).first->second;
}

void Hive::CreateKey(const std::string& Path) {
    std::lock_guard<std::mutex> hold(lock_);
    CreateKeyLocked(Path);
}

bool Hive::KeyExists(const std::string& Path) const {
    std::lock_guard<std::mutex> hold(lock_);
    return keys_.count(FoldCase(Path)) != 0;
}

bool Hive::DeleteKey(const std::string& Path) {
    const std::string folded = FoldCase(Path);
    std::lock_guard<std::mutex> hold(lock_);
    auto key = keys_.find(folded);
    if (key == keys_.end()) return false;
    keys_.erase(key);
    // Keys below share the prefix "path\", so they sit together in the sorted map.
    const std::string prefix = folded + "\\";
    auto last = keys_.lower_bound(prefix);
    while (last != keys_.end() && last->first.compare(0, prefix.size(), prefix) == 0)
        last = keys_.erase(last);
    return true;
}

void Hive::SetValue(const std::string& Path, std::string_view Name, ULONG Type,
                    std::vector<uint8_t> Data) {
    std::lock_guard<std::mutex> hold(lock_);
    Key& key = CreateKeyLocked(Path);
    auto found = std::find_if(key.Values.begin(), key.Values.end(), [&](const HiveValue& value) {
        return EqualsIgnoringCase(value.Name, Name);
    });
    if (found != key.Values.end()) {
        found->Type = Type;
        found->Data = std::move(Data);
    } else {
        key.Values.push_back({std::string(Name), Type, std::move(Data)});
    }
}

bool Hive::DeleteValue(const std::string& Path, std::string_view Name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto key = keys_.find(FoldCase(Path));
    if (key == keys_.end()) return false;
    auto& values = key->second.Values;
    auto found = std::find_if(values.begin(), values.end(), [&](const HiveValue& value) {
        return EqualsIgnoringCase(value.Name, Name);
    });
    if (found == values.end()) return false;
    values.erase(found);
    return true;
}

std::optional<HiveValue> Hive::GetValue(const std::string& Path, std::string_view Name) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto key = keys_.find(FoldCase(Path));
    if (key == keys_.end()) return std::nullopt;
    for (const HiveValue& value : key->second.Values) {
        if (EqualsIgnoringCase(value.Name, Name)) return value;
    }
    return std::nullopt;
}

std::vector<HiveValue> Hive::Values(const std::string& Path) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto key = keys_.find(FoldCase(Path));
    return key == keys_.end() ? std::vector<HiveValue>{} : key->second.Values;
}

void Hive::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    keys_.clear();
}

Hive& TheHive() {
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

}  // namespace
}  // namespace host::impl

namespace host {

using impl::HostKeyPath;
using impl::TheHive;

void CreateRegistryKey(std::string_view KeyPath) {
    if (auto path = HostKeyPath(KeyPath)) TheHive().CreateKey(*path);
}

void SetRegistryValue(std::string_view KeyPath, std::string_view Name, ULONG Type,
                      std::vector<uint8_t> Data) {
    if (auto path = HostKeyPath(KeyPath)) TheHive().SetValue(*path, Name, Type, std::move(Data));
}

void SetRegistryDword(std::string_view KeyPath, std::string_view Name, ULONG Value) {
    std::vector<uint8_t> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(Value >> (8 * i));
    SetRegistryValue(KeyPath, Name, REG_DWORD, std::move(data));
}

void SetRegistryString(std::string_view KeyPath, std::string_view Name, std::string_view Text,
                       ULONG Type) {
    const std::u16string wide = impl::Utf8ToUtf16(Text);
    std::vector<uint8_t> data;
    for (char16_t unit : wide) {
        data.push_back(static_cast<uint8_t>(unit & 0xFF));
        data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    SetRegistryValue(KeyPath, Name, Type, std::move(data));
}

bool DeleteRegistryValue(std::string_view KeyPath, std::string_view Name) {
    auto path = HostKeyPath(KeyPath);
    return path && TheHive().DeleteValue(*path, Name);
}

bool DeleteRegistryKey(std::string_view KeyPath) {
    auto path = HostKeyPath(KeyPath);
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
    return RegistryValue{value->Type, std::move(value->Data)};
}

bool RegistryKeyExists(std::string_view KeyPath) {
    auto path = HostKeyPath(KeyPath);
    return path && TheHive().KeyExists(*path);
}

}  // namespace host
