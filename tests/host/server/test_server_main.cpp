// The device service as the tests start it: a process of its own that loads the driver on the
// real clock, serves it on the socket named by its argument until SIGTERM, and exits 0 only when
// the driver unloaded cleanly with no verifier finding.
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "device/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "host/server/device_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    // SIGTERM is taken by sigwait below, on this thread, before any other thread exists.
    sigset_t Stop;
    sigemptyset(&Stop);
    sigaddset(&Stop, SIGTERM);
    sigaddset(&Stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    static std::atomic<int> Findings{0};
    host::SetVerifierHandler([](const host::VerifierFinding& Finding) {
        ++Findings;
        std::fprintf(stderr, "test server: verifier: %s\n", Finding.Message().c_str());
    });
    host::ResetHost();
    host::UseRealClock(2);
    if (!NT_SUCCESS(host::ks::LoadDriver(DriverEntry))) return 4;
    int Status = 0;
    {
        host::server::ServerOptions Options;
        Options.SocketPath = argv[1];
        Options.Log = [](const std::string& Line) {
            std::fprintf(stderr, "test server: %s\n", Line.c_str());
        };
        host::server::DeviceServer Server(Options);
        try {
            Server.Start();
        } catch (const host::server::ServiceError& Error) {
            std::fprintf(stderr, "test server: %s\n", Error.what());
            return 5;
        }
        int Signal = 0;
        sigwait(&Stop, &Signal);
        Server.Stop();
    }
    if (!host::ks::UnloadDriver().Clean()) Status = 3;
    host::UseVirtualClock();
    if (Findings.load()) Status = 3;
    return Status;
}
