// The formats command: load the driver, open one filter, list its pin's ranges.
#include "tools/vcam/formats_command.h"

#include <cstdio>

#include "host/client/filter_handle.h"
#include "tools/vcam/device_session.h"
#include "tools/vcam/offered_formats.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {

int RunFormatsCommand(const std::string& RegistryFile, bool Json) {
    SessionSetup Setup;
    Setup.RegistryFile = RegistryFile;
    DeviceSession Session(Setup);
    std::vector<OfferedFormat> Formats;
    {
        host::client::Filter Filter;
        const NTSTATUS Status = Filter.Open();
        if (!NT_SUCCESS(Status)) throw RunError("cannot open a filter: " + StatusName(Status));
        Formats = ReadOfferedFormats(Filter);
    }
    std::string Out = Json ? "[" : "";
    for (size_t I = 0; I < Formats.size(); ++I) {
        const OfferedFormat& F = Formats[I];
        if (Json) {
            Out += std::string(I ? "," : "") + "{\"position\":" + std::to_string(I) +
                   ",\"subtype\":\"" +
                   (F.Known ? (F.Kind == CaptureKind::Rgb24 ? "RGB24" : "I420") : "unknown") +
                   "\",\"width\":" + std::to_string(F.Width) +
                   ",\"height\":" + std::to_string(F.Height) +
                   ",\"image_size\":" + std::to_string(F.ImageSize) +
                   ",\"min_interval\":" + std::to_string(F.MinInterval) +
                   ",\"max_interval\":" + std::to_string(F.MaxInterval) + "}";
        } else {
            char Position[32];
            std::snprintf(Position, sizeof(Position), "%2zu  ", I);
            Out += Position + DescribeOffered(F) + (I == 0 ? "  (preferred)" : "") + "\n";
        }
    }
    if (Json) Out += "]\n";
    std::fputs(Out.c_str(), stdout);
    Session.Unload();
    return Session.Findings() ? kExitRunFailed : 0;
}

}  // namespace vcam
