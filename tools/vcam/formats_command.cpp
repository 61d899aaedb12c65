// The formats command: load the driver, open one filter, list its pin's ranges.
#include "tools/vcam/formats_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>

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
    std::string Out;
    if (Json) {
        nlohmann::ordered_json List = nlohmann::ordered_json::array();
        for (size_t I = 0; I < Formats.size(); ++I) {
            const OfferedFormat& F = Formats[I];
            List.push_back({{"position", I},
                            {"subtype", F.Known ? (F.Kind == CaptureKind::Rgb24 ? "RGB24" : "I420")
                                                : "unknown"},
                            {"width", F.Width},
                            {"height", F.Height},
                            {"image_size", F.ImageSize},
                            {"min_interval", F.MinInterval},
                            {"max_interval", F.MaxInterval},
                            // Whole frames per second, as the text list and --capture @FPS give
                            // them; any interval between the two above is taken.
                            {"rates",
                             {{"min_fps", FastestRate(F.MaxInterval)},
                              {"max_fps", FastestRate(F.MinInterval)}}},
                            // A new filter lists its preferred format first.
                            {"preferred", I == 0}});
        }
        Out = List.dump() + "\n";
    } else {
        for (size_t I = 0; I < Formats.size(); ++I) {
            char Position[32];
            std::snprintf(Position, sizeof(Position), "%2zu  ", I);
            Out += Position + DescribeOffered(Formats[I]) + (I == 0 ? "  (preferred)" : "") + "\n";
        }
    }
    std::fputs(Out.c_str(), stdout);
    Session.Unload();
    return Session.Findings() ? kExitRunFailed : 0;
}

}  // namespace vcam
