// Verifier reporting: every check's finding goes through the one installed handler.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "host/kernel/host_kernel.h"

namespace host {
namespace {

std::mutex g_handlerLock;  // guards g_handler
VerifierHandler g_handler;

void DefaultHandler(const VerifierFinding& Finding) {
    std::fprintf(stderr, "VERIFIER FAILURE %s\n", Finding.Message().c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::string VerifierFinding::Message() const {
    return Detail.empty() ? Check : Check + ": " + Detail;
}

void SetVerifierHandler(VerifierHandler Handler) {
    std::lock_guard<std::mutex> hold(g_handlerLock);
    g_handler = std::move(Handler);
}

void ReportVerifierFailure(std::string Check, std::string Detail) {
    VerifierHandler handler;
    {
        std::lock_guard<std::mutex> hold(g_handlerLock);
        handler = g_handler;
    }
    // The handler runs without the lock so that it may itself raise or replace the handler.
    VerifierFinding finding{std::move(Check), std::move(Detail)};
    if (handler) {
        handler(finding);
    } else {
        DefaultHandler(finding);
    }
}

}  // namespace host
