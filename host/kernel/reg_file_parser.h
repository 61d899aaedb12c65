// Parser of registry export text ("Windows Registry Editor Version 5.00") into hive operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/kernel/host_kernel.h"

namespace host::impl {

struct RegOperation {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind What;
    std::string Key;  // normalised full path, "\Registry\Machine\..."
    std::string Name;
    ULONG Type = REG_NONE;
    std::vector<uint8_t> Data;
};

struct RegParseOutcome {
    RegLoadResult Result;
    std::vector<RegOperation> Operations;  // empty unless Result.Ok
};

// Never throws on bad text: the first fault is reported with its line and reason.
RegParseOutcome ParseRegText(std::string_view Text);

}  // namespace host::impl
