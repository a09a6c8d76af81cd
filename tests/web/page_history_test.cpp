/*
 * Checks that back and forward steps stay within one document, where two addresses may differ in
 * their fragment but not in what identifies the page. A table first pins down the address
 * comparison in both argument orders. The later tests then drive canGo and go over a fake list
 * with a cursor, which counts its steps. A step must happen when the neighbouring entry is the
 * same page as the current one, and a refused step must leave both cursor and counter unchanged.
 */
#include "web/page_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace larkspire::web {
namespace {

using PageHistory::Direction;

struct SamePageCase {
    // The name becomes part of the test's name, so it must be unique in the table and use just
    // letters, digits and underscores.
    const char* name;
    std::optional<std::string> a;
    std::optional<std::string> b;
    bool same;
};

class SamePageTest : public testing::TestWithParam<SamePageCase> {};

TEST_P(SamePageTest, ComparesEverythingButTheFragment) {
    const SamePageCase& c = GetParam();
    EXPECT_EQ(PageHistory::samePage(c.a, c.b), c.same);
    EXPECT_EQ(PageHistory::samePage(c.b, c.a), c.same) << "not symmetric";
}

// The comparison normalises little: index.html equals the root but not a folder further down, and
// an explicit port 80 differs from an absent one. An address that is absent or cannot be parsed
// matches nothing, itself included; port 99999 is such a case, being above 65535.
const SamePageCase kSamePageCases[] = {
    {"two_routes", "http://127.0.0.1:8123/#/settings", "http://127.0.0.1:8123/#/help", true},
    {"route_and_none", "http://127.0.0.1:8123/#/help", "http://127.0.0.1:8123/", true},
    {"index_html_is_root", "http://127.0.0.1:8123/index.html", "http://127.0.0.1:8123/", true},
    {"empty_path_is_root", "http://127.0.0.1:8123", "http://127.0.0.1:8123/index.html", true},
    {"scheme_and_host_case", "HTTP://LocalHost:8123/", "http://localhost:8123/", true},
    {"localhost_is_not_loopback_ip", "http://localhost:8123/", "http://127.0.0.1:8123/", false},
    {"other_port", "http://127.0.0.1:8123/", "http://127.0.0.1:8124/", false},
    {"explicit_and_absent_port", "http://127.0.0.1:80/", "http://127.0.0.1/", false},
    {"other_path", "http://127.0.0.1:8123/report", "http://127.0.0.1:8123/", false},
    {"path_case_matters", "http://127.0.0.1:8123/Report", "http://127.0.0.1:8123/report", false},
    {"index_elsewhere_is_a_path", "http://127.0.0.1:8123/a/index.html", "http://127.0.0.1:8123/a/",
     false},
    {"query_against_none", "http://127.0.0.1:8123/?x=1", "http://127.0.0.1:8123/", false},
    {"empty_query_is_none", "http://127.0.0.1:8123/?", "http://127.0.0.1:8123/", true},
    {"other_query", "http://127.0.0.1:8123/?x=1", "http://127.0.0.1:8123/?x=2", false},
    {"other_scheme", "https://127.0.0.1:8123/", "http://127.0.0.1:8123/", false},
    {"absent_url", std::nullopt, "http://127.0.0.1:8123/", false},
    {"both_absent", std::nullopt, std::nullopt, false},
    {"not_a_url", "not a url", "not a url", false},
    {"bad_port", "http://127.0.0.1:99999/", "http://127.0.0.1:99999/", false},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         SamePageTest,
                         testing::ValuesIn(kSamePageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A back-forward list of URLs with a cursor, as WebKit keeps it.
class FakeHistory final : public PageHistory::HistoryView {
  public:
    FakeHistory(std::vector<std::string> entries, std::size_t current)
        : entries_(std::move(entries)), current_(current) {}
    std::optional<std::string> itemURL(Direction direction) const override {
        if (direction == Direction::back)
            return current_ > 0 ? std::optional(entries_[current_ - 1]) : std::nullopt;
        // Adding one to the cursor keeps the test right for an empty list, where 0 + 1 < 0 is
        // false. Subtracting one from the unsigned size would wrap round to a huge number.
        return current_ + 1 < entries_.size() ? std::optional(entries_[current_ + 1])
                                              : std::nullopt;
    }
    std::optional<std::string> currentURL() const override {
        if (entries_.empty())
            return std::nullopt;
        return entries_[current_];
    }
    // There is no range check here, so the caller must first make sure that an item exists: a step
    // back from 0 would wrap the unsigned cursor.
    void step(Direction direction) override {
        ++steps;
        current_ = direction == Direction::back ? current_ - 1 : current_ + 1;
    }
    int steps = 0;

  private:
    std::vector<std::string> entries_;
    std::size_t current_;
};

TEST(PageHistoryTest, StepsBetweenRoutesOfThePageBothWays) {
    FakeHistory history({"http://127.0.0.1:8123/#/help", "http://127.0.0.1:8123/#/settings"}, 1);
    EXPECT_TRUE(PageHistory::canGo(history, Direction::back));
    EXPECT_FALSE(PageHistory::canGo(history, Direction::forward));
    EXPECT_TRUE(PageHistory::go(history, Direction::back));
    EXPECT_EQ(history.currentURL(), "http://127.0.0.1:8123/#/help");
    EXPECT_TRUE(PageHistory::canGo(history, Direction::forward));
    // The first step moved the cursor from 1 to 0, so no earlier item is left. The counter staying
    // at 1 shows that the refusal came before any call to step.
    EXPECT_FALSE(PageHistory::go(history, Direction::back));
    EXPECT_EQ(history.steps, 1);
}

TEST(PageHistoryTest, NeverStepsOntoAnotherDocument) {
    FakeHistory history(
        {"http://localhost:8123/", "http://127.0.0.1:8123/", "http://127.0.0.1:8123/docs?page=2"},
        1);
    // item reports the neighbour even though it is another document. The refusal therefore comes
    // from comparing the two addresses: the host differs going back, the path and query going
    // forward.
    EXPECT_EQ(PageHistory::item(history, Direction::back), "http://localhost:8123/");
    EXPECT_FALSE(PageHistory::canGo(history, Direction::back));
    EXPECT_FALSE(PageHistory::canGo(history, Direction::forward));
    EXPECT_FALSE(PageHistory::go(history, Direction::back));
    EXPECT_FALSE(PageHistory::go(history, Direction::forward));
    EXPECT_EQ(history.steps, 0);
    EXPECT_EQ(history.currentURL(), "http://127.0.0.1:8123/");
}

TEST(PageHistoryTest, NothingWithoutAnItemOrACurrentURL) {
    FakeHistory single({"http://127.0.0.1:8123/"}, 0);
    EXPECT_FALSE(PageHistory::item(single, Direction::back));
    EXPECT_FALSE(PageHistory::go(single, Direction::back));
    // An empty list has neither a current URL nor a neighbour, so two absent values must not count
    // as the same page.
    FakeHistory empty({}, 0);
    EXPECT_FALSE(PageHistory::canGo(empty, Direction::forward));
    EXPECT_EQ(single.steps + empty.steps, 0);
}

}  // namespace
}  // namespace larkspire::web
