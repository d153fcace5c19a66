#include <gtest/gtest.h>

#include "app/AssistantLinks.hpp"

namespace ovra {
namespace {

struct LinkCase {
    const char* address;
    AssistantLink link;
};

class AssistantLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(AssistantLinks, OnlyTheBareOpenAndWakeHostsMeanSomething) {
    EXPECT_EQ(assistantLink(GetParam().address), GetParam().link) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Addresses, AssistantLinks,
                         testing::Values(LinkCase{"ovra-assistant://open", AssistantLink::open},
                                         LinkCase{"ovra-assistant://open/", AssistantLink::open},
                                         LinkCase{"ovra-assistant://wake", AssistantLink::wake},
                                         LinkCase{"ovra-assistant://wake/", AssistantLink::wake},
                                         LinkCase{"ovra-assistant://open?x=1", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://open?", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://open#top", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://open/other", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://open//", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://else", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant:open", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://user@open", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://user:secret@open",
                                                  AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://open:80", AssistantLink::ignored},
                                         LinkCase{"ovra-assistant://open:", AssistantLink::ignored},
                                         LinkCase{"other://open", AssistantLink::ignored},
                                         LinkCase{"ovra-assistants://open", AssistantLink::ignored},
                                         LinkCase{"--resident", AssistantLink::ignored}));

TEST(AssistantAddresses, TellTheSchemesArgumentsFromFlags) {
    EXPECT_TRUE(isAssistantAddress("ovra-assistant://else"));
    EXPECT_TRUE(isAssistantAddress("ovra-assistant:x"));
    EXPECT_FALSE(isAssistantAddress("ovra-assistant:"));
    EXPECT_FALSE(isAssistantAddress("--open"));
    EXPECT_FALSE(isAssistantAddress("ovra-assistantx://open"));
}

}  // namespace
}  // namespace ovra
