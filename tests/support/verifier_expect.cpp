// Routing of verifier findings to expecting scopes or test failures.
#include "tests/support/verifier_expect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace test_support {
namespace {

// Hands each verifier finding to a scope that expects it, or turns it into a failure of the
// running test. Scopes register themselves on construction; RouteFinding searches them from newest
// to oldest and stores the message in the first match, and a scope that ends without a message
// fails the test. The list holds plain pointers, so each scope removes itself before it is gone.
std::mutex g_routeLock;  // guards g_scopes and every scope's messages_
std::vector<ExpectVerifierFailure*> g_scopes;

}  // namespace

ExpectVerifierFailure::ExpectVerifierFailure(std::string Expected)
    : expected_(std::move(Expected)) {
    std::lock_guard<std::mutex> hold(g_routeLock);
    g_scopes.push_back(this);
}

ExpectVerifierFailure::~ExpectVerifierFailure() {
    size_t count;
    {
        std::lock_guard<std::mutex> hold(g_routeLock);
        g_scopes.erase(std::find(g_scopes.begin(), g_scopes.end(), this));
        count = messages_.size();
    }
    // Reported after the lock is released, so gtest's listeners do not run while g_routeLock is
    // held.
    if (count == 0)
        ADD_FAILURE() << "expected verifier failure \"" << expected_ << "\" was not raised";
}

size_t ExpectVerifierFailure::Count() const {
    std::lock_guard<std::mutex> hold(g_routeLock);
    return messages_.size();
}

std::vector<std::string> ExpectVerifierFailure::Messages() const {
    std::lock_guard<std::mutex> hold(g_routeLock);
    return messages_;
}

void RouteFinding(const host::VerifierFinding& Finding) {
    const std::string message = Finding.Message();
    {
        std::lock_guard<std::mutex> hold(g_routeLock);
        for (auto scope = g_scopes.rbegin(); scope != g_scopes.rend(); ++scope) {
            if (message.find((*scope)->expected_) != std::string::npos) {
                (*scope)->messages_.push_back(message);
                return;
            }
        }
    }
    ADD_FAILURE() << "verifier failure: " << message;
}

}  // namespace test_support
