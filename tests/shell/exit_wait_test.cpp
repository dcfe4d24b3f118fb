// The end of a run: asked once, the page's answer, its going away or the bound ends the wait; requests
// that come meanwhile do not.
#include "shell/exit_wait.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qv::shell {
namespace {

using Step = ExitWait::Step;

// One event of a run: "request <code>" or "page-exit <code>" (with the page listening or not), "gone",
// "bound".
struct Event {
    std::string what;
    // Only "request" and "page-exit" pass this on; "gone" and "bound" leave it unread.
    int code = 0;
    bool listens = true;
};

// One run and what it must yield: steps needs one entry per event, in the same order, because the
// two lists are compared whole.
struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<Step> steps;
    int code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failure would print raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The three names are matched exactly, and anything else counts as the bound passing.
Step apply(ExitWait& w, const Event& e) {
    if (e.what == "request") return w.request(e.code, e.listens);
    if (e.what == "page-exit") return w.page_exit(e.code, e.listens);
    if (e.what == "gone") return w.page_gone();
    return w.bound_passed();
}

class Sequences : public ::testing::TestWithParam<Case> {};

TEST_P(Sequences, EndWhereTheyShould) {
    ExitWait w;
    std::vector<Step> steps;
    for (const auto& e : GetParam().events) steps.push_back(apply(w, e));
    EXPECT_EQ(steps, GetParam().steps);
    // Read after the last event, so events that follow Step::End are covered too: in
    // NoPageToAskEndsAtOnce the late request with 1 must leave the code at 0.
    EXPECT_EQ(w.code(), GetParam().code);
}

// The same event can give different steps depending on what came before. In
// ThePagesOwnExitAsksItToWriteFirst, the first page-exit (4) gives AskPage and the second (0)
// gives End, with 4 kept as the code. The closing lambda makes each name part of a test name, so
// names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    ExitWait, Sequences,
    ::testing::Values(
        Case{"QuitThenThePagesAnswer", {{"request", 0}, {"page-exit", 0}}, {Step::AskPage, Step::End}, 0},
        Case{"SecondRequestWaitsForThePage",
             {{"request", 0}, {"request", 0}, {"page-exit", 0}},
             {Step::AskPage, Step::None, Step::End},
             0},
        Case{"RequestsKeepTheFirstCode",
             {{"request", 3}, {"request", 0}, {"request", 5}, {"page-exit", 0}},
             {Step::AskPage, Step::None, Step::None, Step::End},
             3},
        Case{"TheBoundEndsTheWait",
             {{"request", 0}, {"request", 0}, {"bound"}, {"page-exit", 0}},
             {Step::AskPage, Step::None, Step::End, Step::None},
             0},
        Case{"ThePageGoneWhileAskedEndsTheWait",
             {{"request", 0}, {"gone"}, {"bound"}},
             {Step::AskPage, Step::End, Step::None},
             0},
        Case{"NoPageToAskEndsAtOnce", {{"request", 0, false}, {"request", 1}}, {Step::End, Step::None}, 0},
        Case{"ThePageGoneBeforeARequest", {{"gone"}, {"request", 0, false}}, {Step::None, Step::End}, 0},
        Case{"ThePagesOwnExitAsksItToWriteFirst",
             {{"page-exit", 4}, {"request", 0}, {"page-exit", 0}},
             {Step::AskPage, Step::None, Step::End},
             4},
        Case{"TheBoundBeforeAnyRequestDoesNothing",
             {{"bound"}, {"request", 0}},
             {Step::None, Step::AskPage},
             0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::shell
