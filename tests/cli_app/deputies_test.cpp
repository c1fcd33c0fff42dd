// Typed launch inputs and the hand-back answers.
#include <gtest/gtest.h>

#include "apps/cli/commands/deputies.h"

namespace tarvale::commands {
namespace {

TEST(DeputyInputsTest, TypedInput) {
  struct Case {
    std::string value, json;
  } cases[] = {
      {"5", "5"},
      {"-2.5", "-2.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"007", "\"007\""},
      {"1e3", "\"1e3\""},
      {"1.2.3", "\"1.2.3\""},
      {"true", "true"},
      {"null", "null"},
      {"[1,2]", "[1,2]"},
      {"{\"a\":{\"b\":1}}", "{\"a\":{\"b\":1}}"},
      {"\"quoted\"", "\"quoted\""},
      {"[1,", "\"[1,\""},
      {"", "\"\""},
      {"12345678901234567890", "12345678901234567890"},  // a 20-digit ID keeps its digits
      {"-0", "-0"},
      {"Infinity", "\"Infinity\""},
  };
  for (const auto& c : cases) EXPECT_EQ(typedInput(c.value), c.json) << c.value;
  EXPECT_TRUE(looksNumeric("0.5"));
  EXPECT_FALSE(looksNumeric("01"));
  EXPECT_FALSE(looksNumeric("-"));
  EXPECT_FALSE(looksNumeric(" 5"));
}

TEST(DeputyInputsTest, ParseInputs) {
  EXPECT_FALSE(parseInputs({}).value());  // absent, not empty
  auto ok = parseInputs({" repo = acme/api=x", "dry_run=true", "e="});
  ASSERT_TRUE(ok);
  EXPECT_EQ((**ok).at("repo"), "\" acme/api=x\"");
  EXPECT_EQ((**ok).at("dry_run"), "true");
  EXPECT_EQ((**ok).at("e"), "\"\"");
  struct Case {
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {{"novalue"}, "--input \"novalue\" is not key=value"},
      {{" =x"}, "--input \" =x\" has an empty key"},
      {{"a=1", " a =2"}, "--input \"a\" was given more than once"},
  };
  for (const auto& c : cases) {
    auto r = parseInputs(c.entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(DeputyInputsTest, HandbackAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::string> decision;
  } cases[] = {{"P", "proceed"}, {" proceed \n", "proceed"}, {"Proceed", "proceed"}, {"r", "revise"},
               {"abort", "abort"}, {"yes", std::nullopt},      {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseHandbackDecision(c.answer), c.decision) << c.answer;
}

}  // namespace
}  // namespace tarvale::commands
