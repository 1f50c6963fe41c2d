/*
 * Checks how a settings file is read and how a lookup picks its answer from sections, global
 * lines, system properties and the caller's default. Most tests write a small file, build a
 * configuration from it and ask for values with or without match values. Building one directly
 * gives a separate instance with an empty cache, while getConfiguration shares one instance per
 * name. The SectionExpression tests exercise the matcher behind the "match" lines, first against
 * std::regex and then at its limits. A bad setting line fails while the file is loaded, but a bad
 * match expression fails only when a lookup tries it.
 */
#include "common/config/VerovadiConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/config/SectionExpression.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/SystemProperties.h"
#include "support/ScopedProperties.h"
#include "support/Errors.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::ScopedProperties;
using quorlin::test::TempDir;
using quorlin::test::messageOf;

namespace {

// Binary mode keeps the \r and \n of the tests as written. The temporary stream closes at the end
// of its statement, so the file is complete when the path is returned.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name), std::ios::binary) << text;
    return dir.file(name);
}

// Mixes line endings, indentation and upper and lower case on purpose. A section runs until the
// next line that starts with "match" in any case; an indented "match" is an ordinary setting of
// the section it stands in.
const char* kSample =
    "# global part\n"
    "  ciphers   aes256-ctr,aes128-ctr  \r\n"
    "Port 2222\n"
    "port 2200\n"
    "#Compression no\n"
    "Banner no # comment\n"
    "KeepAlive 30\r"
    "\n"
    "Match host.*\n"
    "Compression yes\n"
    "  match indented-is-a-setting\n"
    "Timeout 10\n"
    "MATCH HOSTA\n"
    "Timeout 20\n"
    "match h.*\n"
    "Timeout 30\n"
    "Compression no\n";

TEST(VerovadiConfiguration, GlobalLinesSectionsAndFallbacks) {
    TempDir dir;
    ScopedProperties props;
    VerovadiConfiguration cfg(write(dir, "ssh.cfg", kSample));
    props.set("mirvane.Port", "22");
    props.set("mirvane.SendIgnorePacketOnIdle", "On");
    props.set("mirvane.Spaced", "true ");
    props.set("other.Timeout", "99");

    // The key is found whatever its case, and the blanks and the \r after the value are dropped.
    EXPECT_EQ(cfg.getProperty("Ciphers", "x"), "aes256-ctr,aes128-ctr");
    EXPECT_EQ(cfg.getProperty("port", "x"), "2200");  // "Port" went to the multi-valued table only
    // The global Compression line is commented out and the others belong to sections, so a lookup
    // without match values falls through to the default.
    EXPECT_EQ(cfg.getProperty("Compression", "unset"), "unset");
    // A # starts a comment at the beginning of a line; further along it is part of the value.
    EXPECT_EQ(cfg.getProperty("Banner", "x"), "no # comment");
    EXPECT_EQ(cfg.getInt("KeepAlive", 0), 30);
    EXPECT_EQ(cfg.getLong("Missing", -7), -7);
    EXPECT_TRUE(cfg.getBoolean("SendIgnorePacketOnIdle", false));
    // The trailing blank is not trimmed from a property, so "true " counts as false. It does not
    // fall back to the default, which is true here.
    EXPECT_FALSE(cfg.getBoolean("Spaced", true));

    // Sections apply to the match values only, with case-sensitive expressions; among matching
    // sections the expression that sorts first ignoring case wins ("h.*" before "host.*").
    EXPECT_FALSE(cfg.getBoolean("Compression", true, {"hostA"}));
    EXPECT_FALSE(cfg.getBoolean("Compression", true, {"host1"}));
    // No section matches "xyz" and there is no global value, so the default is returned.
    EXPECT_EQ(cfg.getProperty("Compression", "d", {"xyz"}), "d");
    // "HOSTA" fits neither "h.*" nor "host.*", as expressions are case-sensitive, which leaves the
    // section of that very name.
    EXPECT_EQ(cfg.getInt("Timeout", 0, {"HOSTA"}), 20);
    EXPECT_EQ(cfg.getInt("Timeout", 0, {"hostC"}), 30);
    // A matching section that lacks the key does not end the search: "h.*" is passed over and
    // "host.*" answers.
    EXPECT_EQ(cfg.getProperty("match", "d", {"hostQ"}), "indented-is-a-setting");  // "h.*" has none
    // Match values are tried one after another, each with its sections and then its own property.
    // So other.Timeout gives 99 before "hostB" is looked at, and the next line, with the order
    // turned round, gives 30.
    EXPECT_EQ(cfg.getInt("Timeout", 0, {"zzz", "other", "hostB"}), 99);  // property of "other" first
    EXPECT_EQ(cfg.getInt("Timeout", 0, {"hostB", "other"}), 30);
    // With no match for the value, the global lines still answer.
    EXPECT_EQ(cfg.getProperty("Ciphers", "x", {"zzz"}), "aes256-ctr,aes128-ctr");
}

TEST(VerovadiConfiguration, OrderingIgnoresCaseAndSectionValuesAreCached) {
    TempDir dir;
    ScopedProperties props;
    VerovadiConfiguration cfg(write(dir, "c.cfg",
                                    "match web.*\nMode second\n"
                                    "match a.*\nMode other\n"
                                    "match W.*|web1\nMode first\n"));
    // Both "web.*" and "W.*|web1" match. Ignoring case they differ at the second character, where
    // "." sorts before "e", so the later section in the file wins.
    EXPECT_EQ(cfg.getProperty("mode", "", {"web1"}), "first");
    props.set("web1.Mode", "property");
    props.set("mirvane.Mode", "global");
    EXPECT_EQ(cfg.getProperty("mode", "", {"web1"}), "first");  // cached
    // "W.*|web1" does not match "web2", as its W is a capital, so "web.*" answers, and it does so
    // ahead of the global property.
    EXPECT_EQ(cfg.getProperty("Mode", "", {"web2"}), "second");
    EXPECT_EQ(cfg.getProperty("Mode", ""), "global");

    // The cache tells match values apart exactly: by their number and by case.
    VerovadiConfiguration commas(write(dir, "k.cfg", "match a,b\nMode comma\nmatch a\nMode plain\n"));
    // One value "a,b" and the two values "a" and "b" would share a cache entry if the values were
    // simply joined with a comma.
    EXPECT_EQ(commas.getProperty("Mode", "", {"a,b"}), "comma");
    EXPECT_EQ(commas.getProperty("Mode", "", {"a", "b"}), "plain");
    // A new instance starts with an empty cache; asking in the opposite order shows that neither
    // entry hides the other.
    VerovadiConfiguration reversed(write(dir, "k.cfg", "match a,b\nMode comma\nmatch a\nMode plain\n"));
    EXPECT_EQ(reversed.getProperty("Mode", "", {"a", "b"}), "plain");
    EXPECT_EQ(reversed.getProperty("Mode", "", {"a,b"}), "comma");
    VerovadiConfiguration cased(write(dir, "s.cfg", kSample));
    // "hosta" misses the section HOSTA and gets 30 from "h.*", while "HOSTA" gets 20. A cache that
    // ignored the case of match values would give the same number for both.
    EXPECT_EQ(cased.getInt("Timeout", 0, {"hosta"}), 30);
    EXPECT_EQ(cased.getInt("timeout", 0, {"HOSTA"}), 20);
    EXPECT_EQ(cased.getInt("TIMEOUT", 0, {"hosta"}), 30);  // keys still ignore case

    // An expression may ask for case-insensitive matching with a leading inline flag.
    VerovadiConfiguration anyCase(write(dir, "i.cfg", "match (?i)db[0-9]+\nRole any-case\n"));
    EXPECT_EQ(anyCase.getProperty("Role", "d", {"DB1"}), "any-case");
    EXPECT_EQ(anyCase.getProperty("Role", "d", {"db22"}), "any-case");
    EXPECT_EQ(anyCase.getProperty("Role", "d", {"dbx"}), "d");
}

TEST(VerovadiConfiguration, MalformedInput) {
    TempDir dir;
    // The messages show what is trimmed: "  Timeout  " is reported without its blanks, but "match
    // " keeps the one after it, hence the two spaces in the last message.
    struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"Ciphers aes\nCompression\n", "Compression does not contain elements separated by whitespace"},
        {"match x\n  Timeout  \n", "Timeout does not contain elements separated by whitespace"},
        {"match x\nmatch \nA b\n", "match  does not contain elements separated by whitespace"},
    };
    int n = 0;
    for (auto& b : bad) {
        std::string path = write(dir, "bad" + std::to_string(n++) + ".cfg", b.text);
        try {
            VerovadiConfiguration::getConfiguration(path);
            FAIL() << b.text;
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(*e.getMessage(), b.message);
        }
        // Nothing was stored: a fixed file is read on the next request.
        write(dir, files::fileNameOf(path), "Fixed yes\n");
        // This also shows that the failed attempt left no half-read instance under the name.
        EXPECT_TRUE(VerovadiConfiguration::getConfiguration(path)->getBoolean("fixed", false));
    }

    // A folder in the file's place is an unreadable file.
    std::filesystem::create_directory(dir.file("folder.cfg"));
    try {
        VerovadiConfiguration::getConfiguration(dir.file("folder.cfg"));
        FAIL() << "a folder was read";
    } catch (const RuntimeException& e) {
        // The read error arrives as the cause of a RuntimeException, and its text must name the
        // path.
        EXPECT_EQ(errorTypeName(e.getCause()), "IOException");
        EXPECT_NE(errorMessage(e.getCause()).value_or("").find("folder.cfg"), std::string::npos);
    }

    // Loading accepts both the bad number and the unclosed bracket; they come to light when a
    // lookup needs them.
    VerovadiConfiguration numbers(write(dir, "n.cfg", "Count 12x\nmatch [unclosed\nA b\n"));
    // A number with trailing characters throws. It is not read as 12, nor replaced by the default.
    EXPECT_THROW(numbers.getInt("Count", 0), NumberFormatException);
    EXPECT_THROW(numbers.getLong("Count", 0), NumberFormatException);
    EXPECT_THROW(numbers.getProperty("A", "", {"a"}), IllegalArgumentException);
    // Without match values no section is consulted, so the bad expression does no harm.
    EXPECT_EQ(numbers.getProperty("A", "d"), "d");
}

TEST(VerovadiConfiguration, LongMatchValues) {
    TempDir dir;
    VerovadiConfiguration cfg(write(dir, "long.cfg", "match .*\nCompression yes\n"));
    EXPECT_TRUE(cfg.getBoolean("Compression", false, {std::string(50000, 'a')}));
}

// Section expressions give std::regex's answers, without its recursion per character.
TEST(SectionExpression, AgreesWithStdRegexAndCopesWithLongTexts) {
    const char* expressions[] = {
        "host.*", "h.*", "HOSTA", "W.*|web1", "(?i)db[0-9]+", "(?iu)Host.*", "(?u)host.*", "a+b",
        "(a|ab)(c|bcd)(d*)", "x{2,3}", "[^.]+\\.example\\.com", "\\d+", "^abc$", "(foo|bar)?baz",
        ".*\\.internal", "(?:web|db)-[0-9]{1,3}", "[[:alpha:]]+[0-9]?", "a.c", "", "(a*)*b", "(a)\\1", "(?i)(x)\\1y",
    };
    const char* texts[] = {
        "", "a", "host1", "hostA", "HOSTA", "Host9", "web1", "web2", "w", "db12", "DB1", "dbx", "aab", "abcd",
        "abcdd", "xx", "xxx", "xxxx", "srv.example.com", "a.b.example.com", "123", "12a", "abc", "baz", "foobaz",
        "barbaz", "x.internal", "internal", "web-7", "db-1234", "abc1", "a\nc", "aa", "ab", "xXy", "XXY",
    };
    for (const char* expression : expressions) {
        // The grammar of std::regex has no inline flags, so "(?i)db[0-9]+" is split into its body
        // and the matching flag before it can serve as the reference.
        auto [body, flags] = SectionExpression::withInlineFlags(expression);
        std::regex reference(body, flags);
        SectionExpression ours(expression);
        // Every expression meets every text, so wrong matches are caught as well as missed ones.
        // The whole text must match, not a part of it.
        for (const char* text : texts)
            EXPECT_EQ(ours.matches(text), std::regex_match(text, reference)) << expression << " on \"" << text << "\"";
    }
    // Plain syntax errors pass through as std::regex_error; exceeding a limit is an
    // IllegalArgumentException, as a later test shows.
    EXPECT_THROW(SectionExpression("[unclosed"), std::regex_error);
    EXPECT_THROW(SectionExpression("(a"), std::regex_error);

    const std::string longText(50000, 'a');
    EXPECT_TRUE(SectionExpression(".*").matches(longText));
    EXPECT_TRUE(SectionExpression("(a|b)*").matches(longText));
    EXPECT_FALSE(SectionExpression("a*b").matches(longText));
    EXPECT_FALSE(SectionExpression("(a+)+b").matches(longText));  // exponential for a backtracker
    EXPECT_TRUE(SectionExpression("[a-z]+").matches(longText));
    // Back-references keep the recursive engine, up to its length limit.
    SectionExpression backReference("(a)\\1.*");
    EXPECT_TRUE(backReference.isBacktracking());
    // A text of exactly the limit is still matched. The longer one below would fit the pattern
    // too, but beyond the limit the answer is simply false.
    EXPECT_TRUE(backReference.matches(std::string(SectionExpression::kBacktrackingTextLimit, 'a')));
    EXPECT_FALSE(backReference.matches(longText));
}

TEST(VerovadiConfiguration, OneInstancePerNameAndAMissingFileIsEmpty) {
    TempDir dir;
    ScopedProperties props;
    std::string missing = dir.file("none.cfg");
    // Each thread writes a slot of its own, so the vector needs no lock, and the slots are read
    // after the joins.
    std::vector<std::shared_ptr<VerovadiConfiguration>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = VerovadiConfiguration::getConfiguration(missing); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    // The property is set after the instance exists and is still seen, so properties are read at
    // lookup time.
    props.set("mirvane.Ciphers", "chacha20-poly1305@openssh.com");
    EXPECT_EQ(got[0]->getProperty("Ciphers", "d"), "chacha20-poly1305@openssh.com");
    EXPECT_EQ(got[0]->getProperty("Macs", "d"), "d");

    // The default configuration takes its name from this property and comes from the same table,
    // so it is the very instance the threads got.
    props.set("mirvane.configName", missing);
    EXPECT_EQ(VerovadiConfiguration::getDefault(), got[0]);
}

// What the regular-expression compiler would take on trust is checked first: a count that
// overflows its int, repetitions that multiply into a huge automaton, an expression long enough
// to exhaust its recursion.
TEST(SectionExpression, ExpressionsBeyondTheLimitsAreRefusedBeforeCompiling) {
    // Builds "(?:a)+", then "(?:(?:a)+a)+" and so on for 14 levels: an expression of modest
    // length, without any count, that must still be refused for its size.
    std::string nestedPlus;
    for (int i = 0; i < 14; ++i) nestedPlus = "(?:" + nestedPlus + "a)+";
    // Counts multiply through nesting: "(?:(?:ab){100}){100}" stands for 2 * 100 * 100 = 20000
    // characters although no single count is above 1000. Pairs such as a{1000} and a{1001} mark
    // the exact border.
    struct {
        std::string expression;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"^h5{4444444444444444444444", "the repetition count 4444444444444444444444 is above 1000"},
        {"a{3,99999999999999999999}", "the repetition count 99999999999999999999 is above 1000"},
        {"a{1001}", "the repetition count 1001 is above 1000"},
        {"(a)\\99999999999999999999", "the back-reference \\99999999999999999999 is out of range"},
        {"(?:(?:ab){100}){100}", "the expression is too large"},
        {"(?:[a-z]{60},){60}", "the expression is too large"},
        {"a{2}{100}{100}", "the expression is too large"},
        {nestedPlus, "the expression is too large"},
        {std::string(1025, 'a'), "the expression is longer than 1024 characters"},
        {"(?i)" + std::string(1025, 'a'), "the expression is longer than 1024 characters"},
        {"a{1000}", ""},
        {"(?:web|db)-[0-9]{1,3}\\.example\\.com", ""},
        {"[{]{5}x\\{123456789}", ""},  // braces that are characters count nothing
        {std::string(1000, 'a'), ""},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            SectionExpression e(c.expression);
        } catch (const IllegalArgumentException& e) {
            got = e.getMessage().value_or("");
        } catch (const std::regex_error& e) {
            // The prefix sets an error of the regex compiler apart from a refusal by the checks,
            // so a case that slips through to the compiler fails the test.
            got = std::string("compiler: ") + e.what();
        }
        const std::string shown = c.expression.substr(0, 40);
        if (*c.reason == 0) {
            EXPECT_EQ(got, "") << shown;
        } else {
            // Compares the start of the message only; an accepted case must give no message at
            // all.
            EXPECT_EQ(got.rfind(c.reason, 0), 0u) << shown << ": " << got;
        }
    }
}

TEST(VerovadiConfiguration, AnUnusableExpressionNamesItsFileAndLine) {
    TempDir dir;
    const std::string path = write(dir, "ssh.cfg",
                                   "Compression no\n"
                                   "match web.*\n"
                                   "Compression yes\n"
                                   "\n"
                                   "match ^h5{4444444444444444444444\n"
                                   "Timeout 5\n"
                                   "MATCH (unclosed\n"
                                   "Timeout 6\n");
    // Loading succeeds although two of the three expressions are unusable.
    auto cfg = VerovadiConfiguration::getConfiguration(path);
    // The sections are tried in the order of their expressions: "(unclosed" first.
    try {
        // "web1" would match "web.*", but "(" sorts before "^" and "w", so the unclosed group is
        // tried first and the lookup fails there.
        cfg->getProperty("Timeout", "d", {"web1"});
        FAIL() << "an unusable expression was used";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage().value_or("").rfind(path + " line 7: the match expression \"(unclosed\" cannot be used: ", 0), 0u)
            << e.getMessage().value_or("");
    }
    // Here the reason is the limit check's own, so the whole message can be compared.
    VerovadiConfiguration counted(write(dir, "count.cfg", "match ^h5{4444444444444444444444\nTimeout 5\n"));
    EXPECT_EQ(messageOf<IllegalArgumentException>([&] { counted.getInt("Timeout", 0, {"h5"}); }),
              dir.file("count.cfg") + " line 1: the match expression \"^h5{4444444444444444444444\" cannot be used: "
                                      "the repetition count 4444444444444444444444 is above 1000");
    // Lookups that consult no section are unaffected.
    EXPECT_EQ(cfg->getProperty("Compression", "d"), "no");
    EXPECT_EQ(counted.getInt("Timeout", 7), 7);
}

TEST(VerovadiConfiguration, OnlyARegularFileOfBoundedSizeIsRead) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.cfg").c_str(), 0600), 0);  // would hold a blocking reader for ever
    // One byte over the limit: MAX_FILE_BYTES characters and a line end.
    write(dir, "big.cfg", std::string(VerovadiConfiguration::MAX_FILE_BYTES, '#') + "\n");
    for (const char* name : {"fifo.cfg", "big.cfg"}) {
        try {
            VerovadiConfiguration::getConfiguration(dir.file(name));
            FAIL() << name;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(errorTypeName(e.getCause()), "IOException") << name;
            EXPECT_NE(errorMessage(e.getCause()).value_or("").find(dir.file(name)), std::string::npos) << name;
        }
    }
    // MAX_FILE_BYTES - 6 characters and the 5 of "\nA b\n" make one byte less than the limit, so
    // the file is read through to its last line.
    write(dir, "edge.cfg", std::string(VerovadiConfiguration::MAX_FILE_BYTES - 6, '#') + "\nA b\n");
    EXPECT_EQ(VerovadiConfiguration::getConfiguration(dir.file("edge.cfg"))->getProperty("A", ""), "b");
}

TEST(VerovadiConfiguration, RelativeNamesAreTakenInTheSettingsFolder) {
    TempDir dir, other;
    ScopedProperties props;
    write(dir, "own.cfg", "Where settings-folder\n");
    write(other, "own.cfg", "Where absolute\n");
    props.set("mirvane.settingsFolder", dir.path());
    EXPECT_EQ(VerovadiConfiguration::getConfiguration("own.cfg")->getProperty("Where", ""), "settings-folder");
    // getFile returns the resolved path, not the name that was asked for.
    EXPECT_EQ(VerovadiConfiguration::getConfiguration("own.cfg")->getFile(), dir.file("own.cfg"));
    EXPECT_EQ(VerovadiConfiguration::getConfiguration(other.file("own.cfg"))->getProperty("Where", ""), "absolute");
}

TEST(VerovadiConfiguration, BoundedLongsFallBackToTheDefault) {
    VerovadiConfiguration cfg("bounded.cfg");
    std::istringstream in("Low 0\nHigh 3600001\nWord soon\nGood 1500\nTop 3600000\n");
    // Fills the configuration straight from a stream, so no file needs to be written.
    cfg.loadConfiguration(in);
    // 0 and 3600001 lie one step outside the range of 1 to 3600000. "soon" gives the default as
    // well, where getInt and getLong would throw.
    for (const char* key : {"Low", "High", "Word", "Missing"}) EXPECT_EQ(cfg.getLongWithin(key, 60000, 1, 3600000), 60000) << key;
    EXPECT_EQ(cfg.getLongWithin("Good", 60000, 1, 3600000), 1500);
    // The upper bound itself is allowed.
    EXPECT_EQ(cfg.getLongWithin("Top", 60000, 1, 3600000), 3600000);
}

}  // namespace
