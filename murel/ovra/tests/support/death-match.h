// What a death test's standard error must hold, as a POSIX extended regular
// expression on every platform. GoogleTest's Windows build matches death
// messages by a reduced syntax of its own (no groups, alternatives, brackets
// or counts); there the expression is searched by the C++ library instead.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace death_match {

#ifdef _WIN32
class extended_regex : public testing::MatcherInterface<const std::string&> {
   public:
    explicit extended_regex(const std::string& re) : text_(re), re_(re, std::regex::extended) {}
    bool MatchAndExplain(const std::string& s, testing::MatchResultListener*) const override {
        return std::regex_search(s, re_);
    }
    void DescribeTo(std::ostream* os) const override { *os << "contains regular expression \"" << text_ << "\""; }
    void DescribeNegationTo(std::ostream* os) const override {
        *os << "does not contain regular expression \"" << text_ << "\"";
    }

   private:
    std::string text_;
    std::regex re_;
};
#endif

inline testing::Matcher<const std::string&> re(const std::string& pattern) {
#ifdef _WIN32
    return testing::MakeMatcher(new extended_regex(pattern));
#else
    return testing::ContainsRegex(pattern);
#endif
}

}  // namespace death_match
