// Starting and stopping the test server, and connecting to it.
#include "tests/host/server/service_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

// Passed to posix_spawn so that the server gets the test's own environment.
extern char** environ;

namespace service_test {

SocketFolder::SocketFolder() {
    // An array and not a pointer to a literal, because mkdtemp writes the unique name over the six
    // X's.
    char Template[] = "/tmp/vcam-service-test-XXXXXX";
    Folder_ = ::mkdtemp(Template);
}

SocketFolder::~SocketFolder() {
    std::error_code Ignored;
    // The overload with an error code reports failure without throwing, as a destructor must not
    // throw.
    std::filesystem::remove_all(Folder_, Ignored);
}

ServerProcess::ServerProcess(const std::string& Socket) {
    const std::string Program = VCAM_TEST_SERVER;
    char* Arguments[] = {const_cast<char*>(Program.c_str()), const_cast<char*>(Socket.c_str()),
                         nullptr};
    // posix_spawn returns the error number itself, zero for success.
    if (::posix_spawn(&Pid_, Program.c_str(), nullptr, nullptr, Arguments, environ) != 0) {
        Pid_ = -1;
        ADD_FAILURE() << "cannot start " << Program;
        return;
    }
    // Ready once it answers a greeting; sanitizer builds take a while to load.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < Deadline) {
        std::string Why;
        if (host::client::RemoteTransport::Connect(Socket, &Why)) return;
        int Status;
        // WNOHANG gives 0 while the server runs. Once its pid comes back the process is reaped,
        // and the number must not be signalled again.
        if (::waitpid(Pid_, &Status, WNOHANG) == Pid_) {
            Pid_ = -1;
            ADD_FAILURE() << "the test server exited at start";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Pid_ stays set here, so the destructor still ends the process.
    ADD_FAILURE() << "the test server did not answer on " << Socket;
}

ServerProcess::~ServerProcess() {
    if (Running()) {
        EXPECT_EQ(Stop(), 0) << "the server's unload was not clean";
    }
}

int ServerProcess::Stop() {
    // With Pid_ at -1, kill would signal every process the user may signal.
    if (!Running()) return -1;
    ::kill(Pid_, SIGTERM);
    int Status = 0;
    ::waitpid(Pid_, &Status, 0);
    Pid_ = -1;
    // A server ended by a signal gives 128 plus its number, so it never looks like a clean exit.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

std::shared_ptr<host::client::RemoteTransport> Connect(const std::string& Socket) {
    std::string Why;
    auto Transport = host::client::RemoteTransport::Connect(Socket, &Why);
    // Only records the failure; the caller still gets the null pointer and has to check it.
    EXPECT_TRUE(Transport) << Why;
    return Transport;
}

host::server::ServiceStatus ReadStatus(const std::string& Socket) {
    host::server::ServiceStatus Status;
    // Stays open until the return, so the server counts this connection in its answer.
    auto Transport = Connect(Socket);
    std::string Json;
    if (Transport && Transport->ReadStatus(&Json)) {
        EXPECT_TRUE(host::server::StatusFromJson(Json, &Status)) << Json;
    }
    // The status reader itself counts as a connection; it is not one of the test's.
    if (Status.Connections) --Status.Connections;
    return Status;
}

}  // namespace service_test
