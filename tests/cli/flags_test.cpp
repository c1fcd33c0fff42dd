/*
 * Exercises command-line flag parsing and the rendered usage listing. Each parsing test registers
 * flags that write into plain variables, hands an argument list to ParseFlagArgs through lookup
 * callbacks, and then compares the stored values, the returned positionals or the exact error
 * text. Parsed state lives in the flag set and its target variables, so each case builds its own
 * Parser. The last test skips parsing and compares the text that FlagUsages builds from the
 * registered flags alone.
 */
#include "libs/cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvale::cli {
namespace {

using std::chrono::nanoseconds;
using ::testing::ElementsAreArray;

struct Values {
  std::string name;
  bool verbose = false;
  bool all = false;
  int64_t count = 0;
  nanoseconds timeout{0};
  std::vector<std::string> labels;
};

// The flag set writes through pointers into v of the same object, so a copied or moved Parser
// would still have flags that target the old object's fields.
struct Parser {
  FlagSet set;
  Values v;

  Parser() {
    set.String(&v.name, "name", "n", "", "the name");
    set.Bool(&v.verbose, "verbose", "v", false, "verbose output");
    set.Bool(&v.all, "all", "a", false, "everything");
    set.Int(&v.count, "count", "c", 0, "how many");
    set.Duration(&v.timeout, "timeout", "", nanoseconds(0), "how long");
    // The default list is replaced, not extended, by labels from the command line. With no label
    // given, it stays {"default"}.
    set.StringArray(&v.labels, "label", "l", {"default"}, "labels");
  }

  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) {
    // ParseFlagArgs reaches the flags through these two callbacks, one for long names and one for
    // shorthands. Both capture this, so the lookup must not outlive the Parser.
    FlagLookup lookup{[this](std::string_view n) { return set.Lookup(n); },
                      [this](std::string_view s) { return set.ShorthandLookup(s); }};
    return ParseFlagArgs(lookup, args);
  }
};

TEST(ParseFlagArgsTest, AcceptsEverySyntax) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positionals;
    std::function<void(const Values&)> check;
  };
  // Boolean flags take a value only after "=", which is why "--verbose false" leaves "false" as a
  // positional. Other flags take the next argument even if it starts with a dash, so "-n -v"
  // stores "-v". In a cluster such as "-vanx", v and a are switched on and n takes the remaining
  // "x".
  const std::vector<Case> cases = {
      {{"--name", "x"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "x"); }},
      {{"--name=x=y"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "x=y"); }},
      {{"--name="}, {}, [](const Values& v) { EXPECT_EQ(v.name, ""); }},
      {{"-n", "x"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "x"); }},
      {{"-nx"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "x"); }},
      {{"-n=x"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "x"); }},
      {{"-n", "-v"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "-v"); }},
      {{"-va"}, {}, [](const Values& v) { EXPECT_TRUE(v.verbose && v.all); }},
      {{"-vanx"}, {}, [](const Values& v) { EXPECT_TRUE(v.verbose && v.all && v.name == "x"); }},
      {{"-van", "x"}, {}, [](const Values& v) { EXPECT_EQ(v.name, "x"); }},
      {{"-vc5"}, {}, [](const Values& v) { EXPECT_EQ(v.count, 5); }},
      {{"-v=false"}, {}, [](const Values& v) { EXPECT_FALSE(v.verbose); }},
      {{"--verbose=F", "--all=1"}, {}, [](const Values& v) { EXPECT_TRUE(!v.verbose && v.all); }},
      {{"--verbose", "false"}, {"false"}, [](const Values& v) { EXPECT_TRUE(v.verbose); }},
      {{"--count", "-3", "--timeout", "1m30s"},
       {},
       [](const Values& v) {
         EXPECT_EQ(v.count, -3);
         // 1m30s is 60 + 30 = 90 seconds, or 90,000,000,000 nanoseconds.
         EXPECT_EQ(v.timeout, nanoseconds(90'000'000'000));
       }},
      {{"a", "-v", "b", "--name", "x", "c"}, {"a", "b", "c"}, nullptr},
      {{"a", "--", "-v", "--name", "--"},
       {"a", "-v", "--name", "--"},
       [](const Values& v) { EXPECT_FALSE(v.verbose); }},
      {{"-", "x"}, {"-", "x"}, nullptr},
      {{"-l", "a,b", "--label=c"},
       {},
       [](const Values& v) {
         // Each occurrence appends one element, whether given by shorthand or long name, and a
         // comma inside a value does not split it.
         EXPECT_THAT(v.labels, ElementsAreArray({"a,b", "c"}));
       }},
      {{}, {}, [](const Values& v) { EXPECT_THAT(v.labels, ElementsAreArray({"default"})); }},
  };
  for (const Case& c : cases) {
    Parser p;
    auto r = p.Parse(c.args);
    // The assertion must stop the test here on failure, because the next line dereferences the
    // result.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().Message();
    EXPECT_EQ(*r, c.positionals) << ::testing::PrintToString(c.args);
    // Cases that only care about positionals pass nullptr, which makes an empty std::function that
    // must not be called.
    if (c.check) c.check(p.v);
  }
}

TEST(ParseFlagArgsTest, ChangedMeansGivenOnTheCommandLine) {
  Parser p;
  // Both values equal the registered defaults, so a comparison with the default could not tell
  // that these flags were given.
  ASSERT_TRUE(p.Parse({"--verbose=false", "-c", "0"}));
  EXPECT_TRUE(p.set.Changed("verbose"));
  EXPECT_TRUE(p.set.Changed("count"));
  EXPECT_FALSE(p.set.Changed("name"));
  // Asking about a name that was never registered yields false and is not an error.
  EXPECT_FALSE(p.set.Changed("nonexistent"));
}

TEST(ParseFlagArgsTest, WithoutInterspersingTheFirstPositionalEndsFlags) {
  Parser p;
  FlagLookup lookup{[&p](std::string_view n) { return p.set.Lookup(n); },
                    [&p](std::string_view s) { return p.set.ShorthandLookup(s); }};
  // Parsing stops at "id", before the "--" is reached. The "--" is therefore returned like an
  // ordinary argument and the terminator output stays false.
  bool terminator = false;
  auto rest = ParseFlagArgs(lookup, {"-v", "id", "--", "ls", "-la", "--name", "x"}, &terminator,
                            /*interspersed=*/false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<std::string>{"id", "--", "ls", "-la", "--name", "x"}));
  EXPECT_TRUE(p.v.verbose);
  EXPECT_EQ(p.v.name, "");
  EXPECT_FALSE(terminator);
}

TEST(ParseFlagArgsTest, ErrorsUsePflagText) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A cluster error shows only the part from the failing letter on, so "-vx" reports "-x" once v
  // is consumed. "-n=x" drops the "=", but in "-c=" nothing follows it and the "=" itself becomes
  // the value. Invalid values name the flag with its shorthand if it has one.
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-vn"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--count", "abc"},
       R"(invalid argument "abc" for "-c, --count" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--verbose=x"},
       R"(invalid argument "x" for "-v, --verbose" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      {{"--timeout", "x"},
       R"(invalid argument "x" for "--timeout" flag: time: invalid duration "x")"},
      {{"-c="},
       R"(invalid argument "=" for "-c, --count" flag: strconv.ParseInt: parsing "=": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Parser p;
    auto r = p.Parse(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(FlagUsagesTest, SortsAlignsAndRendersDefaults) {
  FlagSet set;
  std::string s1, s2;
  bool b1, b2;
  int64_t i1;
  nanoseconds d1;
  std::vector<std::string> a1;
  // The back-quoted word becomes the value name in the left column, and the description keeps the
  // word without the quotes.
  set.String(&s1, "server", "s", "https://x", "server `address`");
  set.String(&s2, "empty", "", "", "no default shown");
  set.Bool(&b1, "yes", "y", true, "assume yes");
  set.Bool(&b2, "quiet", "q", false, "less output");
  // The newline starts a continuation line, which is indented to the description column. The
  // default follows the last line.
  set.Int(&i1, "retries", "", 3, "retry count\nsecond line");
  // 900 seconds is printed as 15m0s, in the duration format and not as a nanosecond count.
  set.Duration(&d1, "wait", "w", nanoseconds(900'000'000'000), "how long to wait");
  set.StringArray(&a1, "tag", "", {"a", "b"}, "tags");
  std::string hidden;
  set.String(&hidden, "secret", "", "", "not listed");
  set.MarkHidden("secret");

  // Rows are sorted by long name, not by registration order or shorthand. The widest visible left
  // part, "      --tag stringArray", has 23 characters, and three spaces put every description at
  // column 26. Empty and false defaults are left out.
  EXPECT_EQ(set.FlagUsages(),
            "      --empty string      no default shown\n"
            "  -q, --quiet             less output\n"
            "      --retries int       retry count\n"
            "                          second line (default 3)\n"
            "  -s, --server address    server address (default \"https://x\")\n"
            "      --tag stringArray   tags (default [a,b])\n"
            "  -w, --wait duration     how long to wait (default 15m0s)\n"
            "  -y, --yes               assume yes (default true)\n");
}

}  // namespace
}  // namespace tarvale::cli
