// Parser of registry export text ("Windows Registry Editor Version 5.00") into hive operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "host/kernel/registry_hive.h"

namespace host::impl {

// One key line: a key deleted with everything below it, or a key created (with its parents)
// and the values its value lines change, in their order. The key's path is kept once, whatever
// the number of its values.
struct RegOperation {
    enum class Kind { CreateKey, DeleteKey };
    Kind What;
    std::string Key;  // normalised full path, "\Registry\Machine\..."
    std::vector<HiveValueChange> Values;
};

struct RegParseOutcome {
    RegLoadResult Result;
    std::vector<RegOperation> Operations;  // empty unless Result.Ok
};

// The most text one load takes; its cost in time and memory is linear in the text.
constexpr size_t kMaxRegTextBytes = 16 * 1024 * 1024;

// Never throws on bad text: the first fault is reported with its line and reason. A key path
// beyond the registry's limits (kMaxKeyDepth, kMaxKeyNameLength) is such a fault.
RegParseOutcome ParseRegText(std::string_view Text);

}  // namespace host::impl
