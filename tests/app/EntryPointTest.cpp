#include <sstream>

#include <gtest/gtest.h>

#include "Core/Run.hpp"
#include "app/EntryPoint.hpp"
#include "tests/support/Bundles.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ovra {
namespace {

using Json = nlohmann::json;

TEST(ProbeMode, PrintsInstallationsWithTheirBranches) {
    test::TemporaryHome home;
    auto bundle = [&](const char* path, const char* version) {
        test::BundleSpec spec;
        spec.shortVersion = version;
        return test::makeBundle(home.path() / "Applications" / path, spec).string();
    };
    const std::string modern = bundle("Adobe Photoshop 2025/Adobe Photoshop 2025.app", "26.1.0");
    const std::string old = bundle("Adobe Photoshop CC 2017.app", "18.0.0");
    const std::string compatibility = bundle("Adobe Photoshop 2022.app", "23.5.0");

    Process process{{"OvraAssistant", "-psn_0_1", "--probe"}, platform::Defaults()};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(dispatch(process, out, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(Json::parse(out.str()), (Json{{"photoshop",
                                             {{{"path", modern}, {"version", "26.1.0"}, {"branch", "modern"}},
                                              {{"path", compatibility}, {"version", "23.5.0"}, {"branch", "compatibility"}},
                                              {{"path", old}, {"version", "18.0.0"}, {"branch", "unsupported"}}}},
                                            {"running", false}}));
    EXPECT_NE(out.str().find("\n  \"photoshop\""), std::string::npos) << "not indented: " << out.str();
}

TEST(ProbeMode, TheExecutablePrintsAnEmptyListOnAMacWithoutPhotoshop) {
    test::TemporaryHome home;
    CommandResult result = run(OVRA_ASSISTANT, {"--probe"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Json::parse(result.output), (Json{{"photoshop", Json::array()}, {"running", false}}));
}

}  // namespace
}  // namespace ovra
