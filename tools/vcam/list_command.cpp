// `vcam list`: the service's status, as a table or JSON.
#include <cstdio>

#include "host/client/remote_transport.h"
#include "host/server/service_status.h"
#include "host/server/socket_place.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/service_view.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {

// Connects to the service's socket, fetches the status as JSON text and prints it either as
// received or, once parsed, as a table. A failed connection, a lost server or an unreadable status
// leaves as RunError; the only value returned is 0.
int RunListCommand(const ClientOptions& Options) {
    const std::string Path =
        Options.Connect.empty() ? host::server::DefaultSocketPath() : Options.Connect;
    std::string Why;
    auto Service = host::client::RemoteTransport::Connect(Path, &Why);
    if (!Service) throw RunError(Why);
    std::string Json;
    if (!Service->ReadStatus(&Json)) throw RunError("the server at '" + Path + "' went away");
    // Printed before any parsing, so --json still shows a status that StatusFromJson would reject.
    if (Options.Json) {
        std::printf("%s\n", Json.c_str());
        return 0;
    }
    host::server::ServiceStatus Status;
    if (!host::server::StatusFromJson(Json, &Status))
        throw RunError("the server at '" + Path + "' sent a status this vcam cannot read");
    for (const std::string& Line : ServiceTable(Status)) std::printf("%s\n", Line.c_str());
    return 0;
}

}  // namespace vcam
