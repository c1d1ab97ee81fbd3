// Format expansion: escapes, aliases, replacements and their modifiers, the nesting and time
// limits, and regular-expression substitution.
#include <gtest/gtest.h>

#include <regex.h>

#include <set>
#include <string>

#include "ScreenHarness.h"
#include "TestSession.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/paste.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"
#include "guest/linux/multiplexer/window.h"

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
		{ "#{m/p:abc,a-b-c}", "0,2,4" },
		{ "#{m/z:abc,acb}", "0" },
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
		{ "#{s/:name}", "abcdefghij" },
		{ "#{=|:name}", "abcdefghij" },
		{ "#{l:#{x}}", "#{x}" },
		{ "#{a:65}", "A" },
		{ "#{a:7}", "" },
		{ "#{c:red}", "800000" },
		{ "#{A:x,y}", "" },
		{ "#{unterminated", "" },
		{ "a#{x}b#(true", "avalueb" },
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

namespace {

struct FullTree : TestSession {
	FullTree() : TestSession("fmt", 3), first(panes)
	{
		static const char *names[] = { "zeta", "alpha", "mid" };
		for (int i = 0; i < 3; i++)
			window_set_name(wl[i]->window, names[i]);
		// A second pane in the first window, split left and right.
		struct window *w = wl[0]->window;
		struct layout_cell *lc = layout_split_cell(w, first[0], LAYOUT_LEFTRIGHT, -1, 0);
		second = window_add_pane(w, first[0], 100, 0);
		layout_attach_pane(w, lc, second, 0);
		window_set_active_pane(w, first[0], 0);
		s->curw = wl[1];
		paste_add(nullptr, xstrdup("buffer text"), 11);
		ft = format_create(nullptr, nullptr, 0, 0);
		format_defaults(ft, nullptr, s, wl[0], first[0]);
	}
	~FullTree()
	{
		struct paste_buffer *pb;
		while ((pb = paste_get_top(nullptr)) != nullptr)
			paste_free(pb);
		format_free(ft);
		session_destroy(s, 0, "test");
		event_loop(EVLOOP_NONBLOCK);
	}
	std::vector<struct window_pane *> &first;
	struct window_pane *second;
	struct format_tree *ft;
};

} // namespace

TEST(Format, EveryVariableResolvesInAFullTree)
{
	FullTree t;
	// These need what the tree here has not got: a client, its started terminal, a live
	// process, a finished shell command or a dead pane.
	const std::set<std::string> absent = {
		"client_activity", "client_cell_height", "client_cell_width", "client_colours",
		"client_control_mode", "client_created", "client_flags", "client_height",
		"client_key_table", "client_last_session", "client_mode_format", "client_name",
		"client_pid", "client_prefix", "client_readonly", "client_session",
		"client_termfeatures", "client_termname", "client_termtype", "client_tty", "client_uid",
		"client_user",
		"client_utf8", "client_width", "session_active", "window_bigger",
		"pane_command_duration", "pane_command_end_time", "pane_command_start_time",
		"pane_command_status", "pane_current_command", "pane_current_path", "pane_dead_signal",
		"pane_dead_status", "pane_dead_time", "pane_last_output_time",
		"pane_last_prompt_time", "pane_mode", "pane_pid", "session_attached_list",
		"session_group", "session_group_attached", "session_group_attached_list",
		"session_group_list", "session_group_many_attached", "session_group_size",
		"window_active_clients_list", "window_active_sessions_list", "window_modal_pane",
		"user", "session_last_attached", "start_time", "client_written", "client_discarded",
		"client_theme", "window_offset_x", "window_offset_y",
	};
	for (size_t i = 0; i < format_table_size(); i++) {
		std::string name = format_table_name(i);
		if (i > 0) {
			EXPECT_LT(strcmp(format_table_name(i - 1), name.c_str()), 0) << name;
		}
		if (absent.count(name) != 0)
			continue;
		char *value = format_expand(t.ft, ("#{?#{n:" + name + "},yes,empty}").c_str());
		char *raw = format_expand(t.ft, ("#{" + name + "}").c_str());
		// A value may be empty only where the variable says so (an empty path, no modes).
		bool mayBeEmpty = name == "pane_path" || name == "window_manual_width" ||
		    name == "window_manual_height" || name == "pane_search_string" ||
		    name == "pane_start_command" || name == "pane_start_command_list" ||
		    name == "session_alert" || name == "session_alerts" || name == "config_files" ||
		    name == "pane_tty" || name == "pane_start_path" || name == "socket_path" ||
		    name == "pane_tabs" || name == "window_flags" || name == "window_raw_flags";
		if (!mayBeEmpty) {
			EXPECT_STREQ(value, "yes") << name << " = '" << raw << "'";
		}
		free(value);
		free(raw);
	}
	EXPECT_EQ(expand(t.ft, "#{session_name}:#{window_index}.#{pane_index} #{window_panes}"),
	    "fmt:0.0 2");
	EXPECT_EQ(expand(t.ft, "#S #I #W #D"),
	    "fmt 0 zeta %" + std::to_string(t.first[0]->id));
	EXPECT_EQ(expand(t.ft, "#{buffer_sample}|#{buffer_size}"), "buffer text|11");
	EXPECT_EQ(expand(t.ft, "#{brisel_clear_scrollback}"), "1");
	EXPECT_EQ(expand(t.ft, "#{pane_private_modes}"), "7,25");
	EXPECT_EQ(expand(t.ft, "#{window_stack_index}"), "0");
}

// The client variables, with a client of the session whose terminal has started.
TEST(Format, ClientVariablesResolveForAnAttachedClient)
{
	FullTree t;
	struct client *c = (struct client *)xcalloc(1, sizeof *c);
	c->references = 1;
	c->name = xstrdup("/dev/pts/9");
	c->ttyname = xstrdup("/dev/pts/9");
	c->term_name = xstrdup("xterm-256color");
	c->term_type = xstrdup("XTerm(380)");
	c->pid = 4242;
	c->session = t.s;
	c->flags = CLIENT_ATTACHED | CLIENT_UTF8;
	c->term_features = 1; /* 256 */
	gettimeofday(&c->creation_time, nullptr);
	c->activity_time = c->creation_time;
	c->tty.sx = 120;
	c->tty.sy = 40;
	c->tty.xpixel = 8;
	c->tty.ypixel = 16;
	c->tty.flags = TTY_STARTED;
	c->keytable = key_bindings_get_table("root", 1);
	c->keytable->references++;
	char *cause = nullptr;
	char **caps;
	u_int ncaps;
	c->tty.term = nullptr;
	if (tty_term_read_terminfo("xterm-256color", -1, &caps, &ncaps, &cause) == 0) {
		c->tty.term = tty_term_build("xterm-256color", caps, ncaps, &cause);
		tty_term_free_entries(caps, ncaps);
	}
	free(cause);
	ASSERT_NE(c->tty.term, nullptr);
	if (clients.tqh_last == nullptr)
		TAILQ_INIT(&clients); /* the server sets the list up when it starts */
	TAILQ_INSERT_TAIL(&clients, c, entry);

	struct format_tree *ft = format_create(c, nullptr, 0, 0);
	format_defaults(ft, c, nullptr, nullptr, nullptr);
	const struct {
		const char *name;
		const char *want;
	} cases[] = {
		{ "client_name", "/dev/pts/9" },
		{ "client_tty", "/dev/pts/9" },
		{ "client_termname", "xterm-256color" },
		{ "client_termtype", "XTerm(380)" },
		{ "client_pid", "4242" },
		{ "client_session", "fmt" },
		{ "client_width", "120" },
		{ "client_height", "40" },
		{ "client_cell_width", "8" },
		{ "client_cell_height", "16" },
		{ "client_colours", "256" },
		{ "client_utf8", "1" },
		{ "client_readonly", "0" },
		{ "client_control_mode", "0" },
		{ "client_key_table", "root" },
		{ "client_prefix", "0" },
		{ "client_termfeatures", "256" },
		{ "client_flags", "attached,UTF-8" },
		{ "session_active", "1" },
		{ "session_attached_list", "/dev/pts/9" },
		{ "window_active_clients", "1" },
		{ "window_active_clients_list", "/dev/pts/9" },
		{ "window_bigger", "0" },
		{ "client_written", "0" },
		{ "client_discarded", "0" },
		{ "client_theme", "" },
		{ "window_offset_x", "" },
		{ "#{?#{n:client_activity},set,empty}", "set" },
		{ "#{?#{n:client_created},set,empty}", "set" },
		{ "#{?#{n:client_mode_format},set,empty}", "set" },
	};
	for (const auto &cs : cases) {
		std::string fmt = cs.name[0] == '#' ? cs.name : std::string("#{") + cs.name + "}";
		EXPECT_EQ(expand(ft, fmt), cs.want) << cs.name;
	}
	// The window shown is the session's current one, not the tree's first.
	EXPECT_EQ(expand(ft, "#{window_index}"), "1");
	format_free(ft);

	TAILQ_REMOVE(&clients, c, entry);
	key_bindings_unref_table(c->keytable);
	tty_term_destroy(c->tty.term);
	free((void *)c->name);
	free(c->ttyname);
	free(c->term_name);
	free(c->term_type);
	free(c);
}

TEST(Format, SearchFindsTheFirstVisibleLine)
{
	FullTree t;
	std::string text = "hello\r\nWorld of panes\r\n";
	input_parse_buffer(t.first[0], (u_char *)text.data(), text.size());
	EXPECT_EQ(expand(t.ft, "#{C:World}"), "2");
	EXPECT_EQ(expand(t.ft, "#{C:world}"), "0");
	EXPECT_EQ(expand(t.ft, "#{C/i:world}"), "2");
	EXPECT_EQ(expand(t.ft, "#{C/r:^hel+o$}"), "1");
	EXPECT_EQ(expand(t.ft, "#{C/r:(}"), "0");
	EXPECT_EQ(expand(t.ft, "#{C:absent}"), "0");
	struct format_tree *none = format_create(nullptr, nullptr, 0, 0);
	EXPECT_EQ(expand(none, "#{C:World}"), "0");
	format_free(none);
}

TEST(Format, LoopsOverWindowsAndPanes)
{
	FullTree t;
	EXPECT_EQ(expand(t.ft, "#{W:#{window_index} ,*#{window_index} }"), "0 *1 2 ");
	EXPECT_EQ(expand(t.ft, "#{W:#{loop_index}#{?loop_last_flag,!,}}"), "012!");
	EXPECT_EQ(expand(t.ft, "#{W:#{?window_before_active,<,}#{?window_after_active,>,}.}"),
	    "<..>.");
	EXPECT_EQ(expand(t.ft, "#{P:#{pane_index}#{?pane_active,a,}}"), "0a1");
	EXPECT_EQ(expand(t.ft, "#{S:#{session_name}}"), "fmt");

	// Sorted by name, reversed; a loop inside a loop keeps the outer list.
	EXPECT_EQ(expand(t.ft, "#{W/n:#{window_name} }"), "alpha mid zeta ");
	EXPECT_EQ(expand(t.ft, "#{W/nr:#{window_name} }"), "zeta mid alpha ");
	EXPECT_EQ(expand(t.ft, "#{P/r:#{pane_index}}"), "10");
	EXPECT_EQ(expand(t.ft, "#{W:#{window_index}(#{P:#{pane_index}})}"), "0(01)1(0)2(0)");
	EXPECT_EQ(expand(t.ft, "#{S:#{W:#{window_index}}}"), "012");

	// Options of a set, an array option one item per entry.
	options_set_string(t.s->options, "@one", 0, "%s", "first");
	options_set_string(t.s->options, "@two", 0, "%s", "second");
	EXPECT_EQ(expand(t.ft, "#{O:#{option_name}=#{option_value}#{?loop_last_flag,,;}}"),
	    "@one=first;@two=second");
	char *cause = nullptr;
	struct options_entry *o = options_get_only(global_s_options, "update-environment");
	ASSERT_NE(o, nullptr);
	options_array_clear(o);
	options_array_set(o, "0", "A", 0, &cause);
	options_array_set(o, "2", "B", 0, &cause);
	options_array_set(o, "10", "C", 0, &cause);
	EXPECT_EQ(expand(t.ft,
		      "#{O/g:#{?#{==:#{option_name},update-environment},"
		      "#{option_array_key}=#{option_value}/#{option_array_count}#{?option_array_last,,:},}}"),
	    "0=A/3:2=B/3:10=C/3");
	options_default(global_s_options, options_table_find("update-environment"));

	// The session's environment, in name order.
	environ_set(t.s->environ, "B_VAR", 0, "%s", "2");
	environ_set(t.s->environ, "A_VAR", 0, "%s", "1");
	EXPECT_EQ(expand(t.ft, "#{V:#{environ_name}=#{environ_value},}"), "A_VAR=1,B_VAR=2,");
	EXPECT_EQ(expand(t.ft, "#{V/x:#{environ_name}}"), "");

	struct format_tree *none = format_create(nullptr, nullptr, 0, 0);
	EXPECT_EQ(expand(none, "a#{W:x}b"), "a");
	EXPECT_EQ(expand(none, "a#{P:x}b"), "a");
	format_free(none);
}

TEST(Format, DefaultsFillTheScopeFromWhatIsGiven)
{
	FullTree t;
	struct format_tree *ft = format_create(nullptr, nullptr, 0, 0);
	format_defaults(ft, nullptr, t.s, nullptr, nullptr);
	// The session's current window and that window's active pane fill the gaps.
	EXPECT_EQ(expand(ft, "#{session_format}#{window_format}#{pane_format} #{window_index}"),
	    "100 1");
	EXPECT_EQ(expand(ft, "#{brisel_clear_scrollback}"), "1");
	format_free(ft);
}

TEST(FormatFuzzy, MatchesTermsAlternativesAndColumns)
{
	vuzi_test_setup();
	const struct {
		const char *pattern, *text, *columns; // columns: nullptr for no match
	} cases[] = {
		{ "abc", "a-b-c", "0,2,4" },
		{ "abc", "acb", nullptr },
		{ "^ab", "abxx", "0,1" },
		{ "^ab", "xxab", nullptr },
		{ "ab$", "xxab", "2,3" },
		{ "ab$", "abxx", nullptr },
		{ "'b", "abc", "1" },
		{ "!x", "abc", "" },
		{ "!x", "axc", nullptr },
		{ "foo|bar", "only bar", "5,6,7" },
		{ "foo bar", "bar alone", nullptr },
		{ "foo bar", "foo and bar", "0,1,2,8,9,10" },
		{ "Ab", "ab", nullptr },
		{ "Ab", "Ab", "0,1" },
		{ "ab", "AB", "0,1" },
		{ "", "anything", "" },
		{ "  |", "anything", "" },
		{ "ab", "#[fg=red]a#[default]b", "0,1" },
		{ "##", "a##b", nullptr },
		{ "b", "a#[align=right]b", "1" },
	};
	for (const auto &c : cases) {
		char *list = format_fuzzy_positions(c.pattern, c.text, 1);
		char *flag = format_fuzzy_positions(c.pattern, c.text, 0);
		if (c.columns == nullptr) {
			EXPECT_STREQ(list, "") << c.pattern << " on " << c.text;
			EXPECT_STREQ(flag, "0") << c.pattern << " on " << c.text;
		} else {
			EXPECT_STREQ(list, c.columns) << c.pattern << " on " << c.text;
			EXPECT_STREQ(flag, "1") << c.pattern << " on " << c.text;
		}
		free(list);
		free(flag);
	}
}

TEST(FormatFuzzy, RightAlignedTextIsFoundWhereItIsDrawn)
{
	vuzi_test_setup();
	int score = -1;
	// Left "ab" and right "cd" in a line of 10: the right part is drawn at columns 8 and 9.
	u_char *bits = format_fuzzy_match("d", "ab#[align=right]cd", 10, &score);
	ASSERT_NE(bits, nullptr);
	EXPECT_EQ(bits[0], 0);
	EXPECT_EQ(bits[1], 0x2);
	free(bits);
	// Too narrow for both: the right part is trimmed from its left, so "c" is not shown.
	bits = format_fuzzy_match("c", "ab#[align=right]cd", 3, &score);
	ASSERT_NE(bits, nullptr);
	EXPECT_EQ(bits[0], 0);
	free(bits);
	EXPECT_EQ(format_fuzzy_match("a", "a", 0, &score), nullptr);
	// The empty pattern matches with score 0.
	bits = format_fuzzy_match("", "x", 4, &score);
	ASSERT_NE(bits, nullptr);
	EXPECT_EQ(score, 0);
	free(bits);
}

TEST(Format, CycleAlternatesInStatusLinesOnATimer)
{
	vuzi_test_setup();
	static uint64_t now;
	uint64_t (*saved)(void) = format_clock;
	format_clock = [] { return now; };

	struct client *c = (struct client *)xcalloc(1, sizeof *c);
	c->references = 1;
	struct format_tree *status = format_create(c, nullptr, 0, FORMAT_STATUS);
	now = 1000;
	EXPECT_EQ(expand(status, "#{A:x,y}"), "x");
	now = 1100;
	EXPECT_EQ(expand(status, "#{A:x,y}"), "y");
	now = 1000; // a period of two tenths: 1000 / 200 = 5, the third item
	EXPECT_EQ(expand(status, "#{A/2:x,y,z}"), "z");
	// The redraw waits on the client's timer rather than happening at once.
	EXPECT_TRUE(evtimer_pending(&c->cycle_timer, nullptr));
	format_free(status);

	struct format_tree *plain = format_create(nullptr, nullptr, 0, 0);
	EXPECT_EQ(expand(plain, "#{A:x,y}"), "");
	format_free(plain);

	evtimer_del(&c->cycle_timer);
	free(c);
	format_clock = saved;
}

TEST(Format, TextUnderAGridPosition)
{
	vuzi_test_setup();
	VuziPane pane(20, 4, 10);
	// "wrappedword" runs from the end of the first row into the second.
	pane.feed("hello world wrappedword end\r\n\033]8;;https://example.com/x\033\\link\033]8;;\033\\ plain\ta");
	struct screen *s = pane.screen();
	struct grid *gd = s->grid;
	auto take = [](char *p) {
		std::string out = p != nullptr ? p : "(none)";
		free(p);
		return out;
	};
	EXPECT_EQ(take(format_grid_word(gd, 7, 0)), "world");
	EXPECT_EQ(take(format_grid_word(gd, 2, 1)), "wrappedword");
	EXPECT_EQ(take(format_grid_word(gd, 15, 0)), "wrappedword");
	EXPECT_EQ(take(format_grid_word(gd, 5, 1)), "end");
	EXPECT_EQ(take(format_grid_line(gd, 0)), "hello world wrappedw");
	EXPECT_EQ(take(format_grid_line(gd, 2)), "link plain\ta");
	EXPECT_EQ(take(format_grid_line(gd, 3)), "(none)");
	EXPECT_EQ(take(format_grid_hyperlink(gd, 2, 2, s)), "https://example.com/x");
	EXPECT_EQ(take(format_grid_hyperlink(gd, 6, 2, s)), "(none)");
}
