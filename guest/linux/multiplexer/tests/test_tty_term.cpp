// Terminal descriptions: terminfo and the built-in entries, overrides, and capability strings
// checked before they are expanded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/tty_term.h"

namespace {

struct tty_term *
buildFrom(const char *name, std::vector<std::string> entries, std::string *cause)
{
	std::vector<char *> caps;
	for (auto &e : entries)
		caps.push_back(e.data());
	char *error = nullptr;
	struct tty_term *term = tty_term_build(name, caps.data(), (u_int)caps.size(), &error);
	if (error != nullptr) {
		*cause = error;
		free(error);
	}
	return term;
}

int
code(const char *name)
{
	return tty_term_code_number(name);
}

} // namespace

TEST(TerminalDescriptions, FromTerminfoAndBuiltInEntries)
{
	vuzi_test_setup();
	const char *names[] = { "xterm-256color", "screen-256color", "vuzi-256color" };
	for (const char *name : names) {
		SCOPED_TRACE(name);
		char **caps;
		u_int ncaps;
		char *cause = nullptr;
		ASSERT_EQ(tty_term_read_terminfo(name, -1, &caps, &ncaps, &cause), 0) << cause;
		struct tty_term *term = tty_term_build(name, caps, ncaps, &cause);
		tty_term_free_entries(caps, ncaps);
		ASSERT_NE(term, nullptr) << cause;
		EXPECT_EQ(tty_term_number(term, code("colors")), 256);
		EXPECT_TRUE(tty_term_flags(term) & TERM_VT100LIKE);
		EXPECT_STREQ(tty_term_expand_ii(term, code("cup"), 3, 5), "\033[4;6H");
		tty_term_destroy(term);
	}

	char **caps;
	u_int ncaps;
	char *cause = nullptr;
	EXPECT_EQ(tty_term_read_terminfo("no-such-terminal", -1, &caps, &ncaps, &cause), -1);
	EXPECT_STREQ(cause, "missing or unsuitable terminal: no-such-terminal");
	free(cause);
	EXPECT_EQ(tty_term_ncodes(), 236u);
}

TEST(TerminalDescriptions, RefusedWithoutClearOrCup)
{
	vuzi_test_setup();
	std::string cause;
	EXPECT_EQ(buildFrom("t", { "cup=\033[%i%p1%d;%p2%dH" }, &cause), nullptr);
	EXPECT_EQ(cause, "terminal does not support clear");
	EXPECT_EQ(buildFrom("t", { "clear=\033[H\033[2J" }, &cause), nullptr);
	EXPECT_EQ(cause, "terminal does not support cup");
}

TEST(TerminalDescriptions, OverridesAndDerivedState)
{
	vuzi_test_setup();
	struct options_entry *o = options_get_only(global_options, "terminal-overrides");
	char *cause = nullptr;
	options_array_clear(o);
	ASSERT_EQ(options_array_assign(o,
	    "test*:kf1@:Ms=\\E]52;%p1%s;%p2%s\\007:am:colors=12x,a::b:XT", &cause), 0);

	std::string why;
	struct tty_term *term = buildFrom("test-term",
	    { "clear=\033[H\033[2J", "cup=\033[%i%p1%d;%p2%dH", "kf1=\033OP", "colors=8",
		"acsc=" },
	    &why);
	ASSERT_NE(term, nullptr) << why;
	EXPECT_FALSE(tty_term_has_code(term, code("kf1")));
	EXPECT_STREQ(tty_term_string(term, code("Ms")), "\033]52;%p1%s;%p2%s\007");
	EXPECT_TRUE(tty_term_flag_value(term, code("am")));
	EXPECT_FALSE(tty_term_flags(term) & TERM_NOAM);
	EXPECT_EQ(tty_term_number(term, code("colors")), 8);
	EXPECT_FALSE(tty_term_has_code(term, code("XT"))); /* that pattern was for a::b */
	EXPECT_STREQ(tty_term_expand_ss(term, code("Ms"), "c", "aGk="), "\033]52;c;aGk=\007");
	tty_term_destroy(term);

	/* Without acsc the built-in line-drawing table applies. */
	term = buildFrom("plain", { "clear=\033[H\033[2J", "cup=\033[%i%p1%d;%p2%dH" }, &why);
	ASSERT_NE(term, nullptr);
	EXPECT_STREQ(tty_term_acs(term, 'q'), "-");
	EXPECT_STREQ(tty_term_acs(term, 'x'), "|");
	EXPECT_TRUE(tty_term_flags(term) & TERM_NOAM);
	tty_term_destroy(term);

	/* A clipboard string that expands to nothing is removed. */
	options_array_clear(o);
	ASSERT_EQ(options_array_assign(o, "empty-ms:Ms=", &cause), 0);
	term = buildFrom("empty-ms", { "clear=\033[H\033[2J", "cup=\033[%i%p1%d;%p2%dH" }, &why);
	ASSERT_NE(term, nullptr);
	EXPECT_FALSE(tty_term_has_code(term, code("Ms")));
	EXPECT_TRUE(tty_term_flags(term) & TERM_INVALIDMS);
	tty_term_destroy(term);

	options_array_clear(o);
	ASSERT_EQ(options_array_assign(o, "linux*:AX@", &cause), 0);
}

TEST(TerminalDescriptions, CapabilityStringsAreCheckedBeforeExpansion)
{
	const struct {
		const char *s;
		int nparams, strmask;
		int valid;
	} cases[] = {
		{ "\033[%i%p1%d;%p2%dH", 2, 0, 1 },
		{ "\033]52;%p1%s;%p2%s\007", 2, 3, 1 },
		{ "\033[%p1%dm", 1, 1, 0 },  /* a text printed as a number */
		{ "\033[%p1%s", 1, 0, 0 },   /* a number printed as a text */
		{ "\033[%p3%d", 2, 0, 0 },   /* a parameter that was not passed */
		{ "%+", 0, 0, 0 },           /* arithmetic on an empty stack */
		{ "%p1%l%d", 1, 1, 1 },      /* the length of a text is a number */
		{ "%?%p1%{1}%=%t1%e0%;", 1, 0, 1 },
		{ "%p1%Pa%ga%s", 1, 1, 1 },
		{ "%p1%Pa%ga%d", 1, 1, 0 },
		{ "%i%p1%s", 2, 1, 0 },      /* increments need numbers */
		{ "%z", 0, 0, 0 },
		{ "abc%", 0, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.s);
		EXPECT_EQ(tty_term_capability_valid(c.s, c.nparams, c.strmask), c.valid);
	}

	/* A client's cup that would read a text from a number expands to nothing. */
	vuzi_test_setup();
	std::string why;
	struct tty_term *term = buildFrom("hostile",
	    { "clear=\033[H\033[2J", "cup=\033[%p1%s;%p2%sH" }, &why);
	ASSERT_NE(term, nullptr);
	EXPECT_STREQ(tty_term_expand_ii(term, code("cup"), 1, 2), "");
	tty_term_destroy(term);
}
