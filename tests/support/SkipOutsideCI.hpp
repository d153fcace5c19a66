#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace ovra::test {

// Whether the tests run in CI (the variable CI is "true"), whose machine is set up to run every test.
inline bool inContinuousIntegration() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

inline testing::TestPartResult::Type missingNeedOutcome() {
    return inContinuousIntegration() ? testing::TestPartResult::kFatalFailure
                                     : testing::TestPartResult::kSkip;
}

inline const char* missingNeedHeading() {
    return inContinuousIntegration() ? "In CI (CI=true) this test must run, and it could not:" : "";
}

}  // namespace ovra::test

// Ends the test for a need this machine does not meet (root, a Secret Service, a mount namespace…), with the
// reason streamed after it: a skip on a developer's machine, a failure in CI, where a lost test must show.
#define OVRA_SKIP_OUTSIDE_CI()                                                       \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::ovra::test::missingNeedHeading(), \
                             ::ovra::test::missingNeedOutcome())
