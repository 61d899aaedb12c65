// Verifier findings in tests: each is a test failure unless a scope expects it.
#pragma once

#include <string>
#include <vector>

#include "host/kernel/host_kernel.h"

namespace test_support {

// While alive, absorbs the findings whose message contains Expected (for instance
// "POOL_OVERRUN" or "SPIN_LOCK_NOT_OWNED: KeReleaseSpinLock by a thread"); at its end the
// test fails unless at least one was raised. Findings that do not match still fail the test.
// Scopes may nest; the innermost matching one takes a finding.
class ExpectVerifierFailure {
public:
    explicit ExpectVerifierFailure(std::string Expected);
    ~ExpectVerifierFailure();
    ExpectVerifierFailure(const ExpectVerifierFailure&) = delete;
    ExpectVerifierFailure& operator=(const ExpectVerifierFailure&) = delete;

    size_t Count() const;
    std::vector<std::string> Messages() const;

private:
    friend void RouteFinding(const host::VerifierFinding& Finding);
    std::string expected_;
    std::vector<std::string> messages_;  // guarded by the routing lock
};

// The handler main() installs: hands a finding to the innermost matching scope, or fails the
// running test with the finding's message.
void RouteFinding(const host::VerifierFinding& Finding);

}  // namespace test_support
