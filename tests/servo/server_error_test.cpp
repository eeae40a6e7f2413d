// The server error record: which number sticks, the error/warning rule and the bound on its text.
#include <gtest/gtest.h>

#include <string>

#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

TEST(ServerError, NumberRules) {
    struct Case {
        uint16_t first, second, expected;
    } cases[] = {
        {0, 3008, 3008},    // the first number is taken
        {3500, 0, 3500},    // messages without a number leave it
        {3500, 2505, 3500}, // 2505 is a warning too: the first sticks
        {3008, 3500, 3008}, // a warning never replaces a number
        {3500, 3008, 3008}, // a later error replaces a warning
        {4000, 3008, 3008}, // and a later error replaces an error
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        RecordServerError(c.first, "A(x)");
        RecordServerError(c.second, "B(y)");
        EXPECT_EQ(PF_ALL.errorNumber, c.expected);
        EXPECT_STREQ(PF_ALL.errorText, "A(x)B(y)");
        EXPECT_EQ(PF_ALL.errorLength, 8u);
        EXPECT_EQ(PF_ALL.errorFlag, 1);
    }
}

TEST(ServerError, PendingOnlyForErrors) {
    struct Case {
        uint16_t number;
        bool pending;
    } cases[] = {{0, true}, {3008, true}, {2499, true}, {2505, false}, {3500, false}, {10003, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        EXPECT_FALSE(ServerErrorPending());
        RecordServerError(c.number, "X(y)");
        EXPECT_EQ(ServerErrorPending(), c.pending);
    }
}

TEST(ServerError, ClearEmptiesTheNumberToo) {
    RecordServerError(3501, "Packet_Units(Invalid Unit type: 9)");
    ClearServerError();
    EXPECT_EQ(PF_ALL.errorFlag, 0);
    EXPECT_EQ(PF_ALL.errorLength, 0u);
    EXPECT_STREQ(PF_ALL.errorText, "");
    EXPECT_EQ(PF_ALL.errorNumber, 0);
    RecordServerError(3500, "Packet_Instantiate(Invalid Control type wXXX)");
    EXPECT_EQ(PF_ALL.errorNumber, 3500);
}

TEST(ServerError, TextIsBoundedKeepingEarliestMessages) {
    ClearServerError();
    RecordServerError(4000, "Inner(first)");
    std::string filler(700, 'x');
    for (int i = 0; i < 5; ++i) RecordServerError(0, "%s", filler.c_str());
    EXPECT_EQ(PF_ALL.errorLength, kServerErrorTextMax);
    EXPECT_EQ(std::string(PF_ALL.errorText).size(), kServerErrorTextMax);
    EXPECT_EQ(std::string(PF_ALL.errorText).rfind("Inner(first)", 0), 0u);
    RecordServerError(3008, "Later(dropped)"); // no room left, but the number still counts
    EXPECT_EQ(PF_ALL.errorLength, kServerErrorTextMax);
    EXPECT_EQ(PF_ALL.errorNumber, 3008);
}

} // namespace
