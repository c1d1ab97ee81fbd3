// Format expansion: escapes, aliases, replacements and their modifiers, the nesting and time
// limits, and regular-expression substitution.
#include <gtest/gtest.h>

#include <regex.h>

#include <string>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/format.h"

namespace {

std::string
expand(struct format_tree *ft, const std::string &fmt)
{
	char *s = format_expand(ft, fmt.c_str());
	std::string out(s);
	free(s);
	return out;
}

struct Tree {
	Tree()
	{
		vuzi_test_setup();
		ft = format_create(nullptr, nullptr, 0, 0);
		format_add(ft, "x", "value");
		format_add(ft, "on", "1");
		format_add(ft, "off", "0");
		format_add(ft, "title", "a b#c");
		format_add(ft, "quote", "it's");
		format_add(ft, "name", "abcdefghij");
		format_add(ft, "path", "/usr/local/bin");
		format_add(ft, "self", "#{E:self}");
	}
	~Tree() { format_free(ft); }
	struct format_tree *ft;
};

} // namespace

TEST(Format, ExpandsEscapesAliasesAndModifiers)
{
	Tree t;
	const struct {
		const char *fmt;
		const char *want;
	} cases[] = {
		{ "##", "#" },
		{ "###{x}", "#value" },
		{ "####", "##" },
		{ "##[x]", "##[x]" },
		{ "#[fg=red]", "#[fg=red]" },
		{ "#,#}", ",}" },
		{ "#:", "#:" },
		{ "#Q", "#Q" },
		{ "end#", "end" },
		{ "#[#S]", "#[#S]" },
		{ "#{x}", "value" },
		{ "#{missing}", "" },
		{ "#{?on,A,B}", "A" },
		{ "#{?off,A,B}", "B" },
		{ "#{?off,A}", "" },
		{ "#{?off,x1,off,x2,d}", "d" },
		{ "#{?nothing-here,A,B}", "B" },
		{ "#{==:#{x},value}", "1" },
		{ "#{!=:a,b}", "1" },
		{ "#{<:a,b}", "1" },
		{ "#{&&:1,0}", "0" },
		{ "#{||:0,1}", "1" },
		{ "#{!:0}", "1" },
		{ "#{!!:x}", "1" },
		{ "#{m:a*,abc}", "1" },
		{ "#{m/ri:^A.C$,abc}", "1" },
		{ "#{m/r:(,abc}", "0" },
		{ "#{e|+|:1,2}", "3" },
		{ "#{e|/|f|4:1,3}", "0.3333" },
		{ "#{e|/|:7,2}", "3" },
		{ "#{e|==|f:1.0000000001,1}", "1.00" },
		{ "#{e|/|:1,0}", "0" },
		{ "#{e|?|:1,0}", "" },
		{ "#{R:ab,3}", "ababab" },
		{ "#{R:ab,0}", "" },
		{ "#{R:ab,10001}", "" },
		{ "#{=5:name}", "abcde" },
		{ "#{=-5:name}", "fghij" },
		{ "#{=/5/...:name}", "abcde..." },
		{ "#{=/20/...:name}", "abcdefghij" },
		{ "#{p6:on}", "1     " },
		{ "#{p-6:on}", "     1" },
		{ "#{n:name}", "10" },
		{ "#{w:name}", "10" },
		{ "#{b:path}", "bin" },
		{ "#{d:path}", "/usr/local" },
		{ "#{q:title}", "a\\ b\\#c" },
		{ "#{q/s:quote}", "'it'\\''s'" },
		{ "#{q/e:title}", "a b##c" },
		{ "#{s/#:/-/:x}", "value" },
		{ "#{s/a/A/:name}", "Abcdefghij" },
		{ "#{l:#{x}}", "#{x}" },
		{ "#{a:65}", "A" },
		{ "#{a:7}", "" },
		{ "#{c:red}", "800000" },
		{ "#{A:x,y}", "" },
		{ "#{unterminated", "" },
		{ "a#{x}b#(true", "avalueb" },
		{ "#(echo hi)", "" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(expand(t.ft, c.fmt), c.want) << c.fmt;
}

TEST(Format, SelfReferenceStopsAtTheDepthLimit)
{
	Tree t;
	EXPECT_EQ(expand(t.ft, "[#{E:self}]"), "[]");
}

TEST(Format, TimeLimitEndsTheExpansion)
{
	static uint64_t now;
	Tree t;
	uint64_t (*saved)(void) = format_clock;

	// Every reading of the clock moves it on by 30 ms: the fourth level is past the limit.
	format_clock = [] { return now += 30; };
	std::string out = expand(t.ft, "a#{x}b#{x}c#{x}d#{x}e");
	format_clock = saved;
	EXPECT_LT(out.size(), std::string("avaluebvaluecvaluedvaluee").size());
	EXPECT_EQ(out.substr(0, 1), "a");
}

TEST(Format, TimeExpansionAppliesOnlyWhenAsked)
{
	Tree t;
	char *plain = format_expand(t.ft, "%Y");
	char *timed = format_expand_time(t.ft, "%Y");
	EXPECT_STREQ(plain, "%Y");
	EXPECT_EQ(strlen(timed), 4u);
	EXPECT_NE(timed[0], '%');
	free(plain);
	free(timed);
}

TEST(Format, TruthOfValues)
{
	EXPECT_FALSE(format_true(nullptr));
	EXPECT_FALSE(format_true(""));
	EXPECT_FALSE(format_true("0"));
	EXPECT_TRUE(format_true("00"));
	EXPECT_TRUE(format_true("1"));
}

TEST(Format, OptionsComeBeforeEntriesAndTheEnvironmentLast)
{
	Tree t;
	format_add(t.ft, "history-limit", "entry");
	EXPECT_EQ(expand(t.ft, "#{history-limit}"), "2000");
	environ_set(global_environ, "VUZI_FORMAT_TEST", 0, "%s", "from-env");
	EXPECT_EQ(expand(t.ft, "#{VUZI_FORMAT_TEST}"), "from-env");
	EXPECT_EQ(expand(t.ft, "#{t:VUZI_FORMAT_TEST}"), "");
}

TEST(Format, TimeForms)
{
	Tree t;
	time_t now = time(nullptr);
	format_add_time(t.ft, "hour", now - 3700);
	format_add_time(t.ft, "day", now - 90000);
	format_add_time(t.ft, "future", now + 100);
	EXPECT_EQ(expand(t.ft, "#{t/r:hour}"), "1h1m");
	EXPECT_EQ(expand(t.ft, "#{t/r:day}"), "1d1h");
	EXPECT_EQ(expand(t.ft, "#{t/r:future}"), "");
	EXPECT_EQ(expand(t.ft, "#{hour}"), std::to_string(now - 3700));
	EXPECT_EQ(expand(t.ft, "#{t/f/%Y:hour}").size(), 4u);
}

TEST(Regsub, ReplacesEveryMatch)
{
	const struct {
		const char *pattern, *with, *text, *want;
	} cases[] = {
		{ "a", "X", "banana", "bXnXnX" },
		{ "^", "X", "abc", "Xabc" },
		{ "x*", "-", "abc", "a-b-c-" },
		{ "(a)(b)", "\\2\\1", "abab", "baba" },
		{ "(a)(b)", "\\3", "ab", "3" },
		{ "b", "\\", "abc", "a\\c" },
		{ "", "X", "abc", "abc" },
		{ "(", "X", "", "" },
	};
	for (const auto &c : cases) {
		char *out = regsub(c.pattern, c.with, c.text, REG_EXTENDED);
		ASSERT_NE(out, nullptr) << c.pattern;
		EXPECT_STREQ(out, c.want) << c.pattern << " on " << c.text;
		free(out);
	}
	EXPECT_EQ(regsub("(", "X", "abc", REG_EXTENDED), nullptr);
}
