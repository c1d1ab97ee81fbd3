// Colours, attributes, styles, key names, options and environments round trip through their
// text forms, and the texts the language refuses are refused.
#include <gtest/gtest.h>

#include <string>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/vuzi_main.h"

TEST(Colours, ParseAndPrint)
{
	vuzi_test_setup();
	const struct {
		const char *text;
		int colour;
	} cases[] = {
		{ "red", 1 },
		{ "BrightBlue", 94 },
		{ "7", 7 },
		{ "97", 97 },
		{ "default", 8 },
		{ "terminal", 9 },
		{ "Colour255", 255 | COLOUR_FLAG_256 },
		{ "color0", 0 | COLOUR_FLAG_256 },
		{ "colour256", -1 },
		{ "colourx", -1 },
		{ "#ABCDEF", 0xabcdef | COLOUR_FLAG_RGB },
		{ "#abcdeg", -1 },
		{ "grey", 0xbebebe | COLOUR_FLAG_RGB },
		{ "grey50", 0x808080 | COLOUR_FLAG_RGB },
		{ "grey101", -1 },
		{ "DarkGrey", 0xa9a9a9 | COLOUR_FLAG_RGB },
		{ "dark grey", 0xa9a9a9 | COLOUR_FLAG_RGB },
		{ "WebGray", 0x808080 | COLOUR_FLAG_RGB },
		{ "X11Gray", 0xbebebe | COLOUR_FLAG_RGB },
		{ "themeyellow", 5 | COLOUR_FLAG_THEME },
		{ "nosuchcolour", -1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(colour_fromstring(c.text), c.colour);
		if (c.colour != -1) {
			EXPECT_EQ(colour_fromstring(colour_tostring(c.colour)), c.colour);
		}
	}
}

TEST(Colours, ProgramFormsAndConversions)
{
	vuzi_test_setup();
	EXPECT_EQ(colour_parseX11("rgb:ff/00/80"), 0xff0080 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_parseX11("rgb:ffff/0000/8080"), 0xff0080 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_parseX11("#102030"), 0x102030 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_parseX11("1,2,3"), 0x010203 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_parseX11("cmyk:0/1/1/0"), 0xff0000 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_parseX11("cmyk:0/1/1/2"), -1);
	EXPECT_EQ(colour_parseX11("  red  "), 0xff0000 | COLOUR_FLAG_RGB);

	EXPECT_EQ(colour_find_rgb(0x5f, 0x87, 0xaf), 67 | COLOUR_FLAG_256);
	EXPECT_EQ(colour_find_rgb(128, 128, 128), 244 | COLOUR_FLAG_256);
	EXPECT_EQ(colour_dim(1, 50), 0x400000 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_dim(8, 50), 8);
	EXPECT_EQ(colour_theme_of(0), 2);
	EXPECT_EQ(colour_theme_of(97), 1);
	EXPECT_EQ(colour_theme_of(8), 0);
	EXPECT_STREQ(colour_to_sgr(nullptr, 8, 1), "\033[49m");
	EXPECT_STREQ(colour_to_sgr(nullptr, 0x010203 | COLOUR_FLAG_RGB, 0), "\033[38;2;1;2;3m");
	EXPECT_STREQ(colour_to_sgr(nullptr, 93, 1), "\033[103m");
	EXPECT_STREQ(colour_to_sgr(nullptr, 6 | COLOUR_FLAG_THEME, 0), "\033[31m");
	EXPECT_EQ(colour_256to16(208), 9);

	struct colour_palette p;
	colour_palette_init(&p);
	EXPECT_EQ(colour_palette_get(&p, 1), -1);
	EXPECT_EQ(colour_palette_set(&p, 256, 1), 0);
	EXPECT_EQ(colour_palette_set(&p, 1, 0xff | COLOUR_FLAG_RGB), 1);
	EXPECT_EQ(colour_palette_get(&p, 1), 0xff | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_palette_get(&p, 1 | COLOUR_FLAG_256), 0xff | COLOUR_FLAG_RGB);
	colour_palette_free(&p);
}

TEST(Styles, ParseApplyAndPrint)
{
	vuzi_test_setup();
	struct style sy;

	style_set(&sy, &grid_default_cell);
	EXPECT_STREQ(style_tostring(&sy), "default");

	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "fg=red,bold,noreverse"), 0);
	EXPECT_EQ(sy.gc.fg, 1);
	EXPECT_EQ(sy.gc.attr, GRID_ATTR_BRIGHT);
	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "nobold"), 0);
	EXPECT_EQ(sy.gc.attr, 0);

	style_set(&sy, &grid_default_cell);
	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "fg=red,align=centre"), 0);
	EXPECT_STREQ(style_tostring(&sy), "align=centre,fg=red");

	style_set(&sy, &grid_default_cell);
	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "fg=blue"), 0);
	EXPECT_EQ(style_parse(&sy, &grid_default_cell, "bg=green,range=pane|3"), -1);
	EXPECT_EQ(sy.gc.bg, 8); /* untouched by the failed text */
	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "range=pane|%3"), 0);
	EXPECT_EQ(sy.range_type, STYLE_RANGE_PANE);
	EXPECT_EQ(sy.range_argument, 3u);
	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "range=user|abcdefghijklmnopqrst"), 0);
	EXPECT_STREQ(sy.range_string, "abcdefghijklmno");

	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "width=50%"), 0);
	EXPECT_EQ(sy.width, 50);
	EXPECT_EQ(sy.width_percentage, 1);
	EXPECT_EQ(style_parse(&sy, &grid_default_cell, "width=150%"), -1);
	ASSERT_EQ(style_parse(&sy, &grid_default_cell, "width=150"), 0);
	EXPECT_EQ(sy.width, 150);
	EXPECT_EQ(style_parse(&sy, &grid_default_cell, "xg=red"), -1);

	struct style a, b;
	style_set(&a, &grid_default_cell);
	style_set(&b, &grid_default_cell);
	ASSERT_EQ(style_parse(&a, &grid_default_cell, "link=http://a/"), 0);
	ASSERT_EQ(style_parse(&b, &grid_default_cell, "link=http://a/"), 0);
	EXPECT_NE(a.link, 0u);
	EXPECT_EQ(a.link, b.link);
	EXPECT_STREQ(style_link_uri(&a), "http://a/");

	/* Every style prints to a text that parses back to the same style. */
	const char *texts[] = { "fg=colour3,bg=#102030,us=brightred,italics,overline",
		"list=focus,range=window|4,align=right,push-default,fill=blue,dim=30%",
		"range=control|7,width=10,pad=2", "noattr,bg=themeyellow,fg=themeblack" };
	for (const char *text : texts) {
		SCOPED_TRACE(text);
		style_set(&a, &grid_default_cell);
		ASSERT_EQ(style_parse(&a, &grid_default_cell, text), 0);
		std::string printed = style_tostring(&a);
		style_set(&b, &grid_default_cell);
		ASSERT_EQ(style_parse(&b, &grid_default_cell, printed.c_str()), 0);
		EXPECT_EQ(printed, style_tostring(&b));
		EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
	}

	EXPECT_EQ(attributes_fromstring("BOLD|Italics"), 0x41);
	EXPECT_EQ(attributes_fromstring("bold|"), -1);
	EXPECT_EQ(attributes_fromstring("noattr"), -1);
	EXPECT_STREQ(attributes_tostring(GRID_ATTR_CHARSET | GRID_ATTR_BRIGHT), "acs,bright");
}

TEST(KeyNames, ParseAndPrint)
{
	vuzi_test_setup();
	const struct {
		const char *text;
		key_code key;
		const char *printed;
	} cases[] = {
		{ "none", KEYC_NONE, "None" },
		{ "ANY", KEYC_ANY, "Any" },
		{ "enter", '\r', "Enter" },
		{ "c-a", 'a' | KEYC_CTRL, "C-a" },
		{ "^a", 'a' | KEYC_CTRL, "C-a" },
		{ "^", '^', "^" },
		{ "C--", '-' | KEYC_CTRL, "C--" },
		{ "C-M-x", 'x' | KEYC_CTRL | KEYC_META, "C-M-x" },
		{ "m-c-x", 'x' | KEYC_CTRL | KEYC_META, "C-M-x" },
		{ "C-A", 'A' | KEYC_CTRL, "C-A" },
		{ "User5", KEYC_USER(5), "User5" },
		{ "User1000", KEYC_USER(1000), "User1000" },
		{ "F1", KEYC_F1, "F1" },
		{ "M-F1", KEYC_F1 | KEYC_META | KEYC_IMPLIED_META, "M-F1" },
		{ "Insert", KEYC_IC, "IC" },
		{ "0x1b", 0x1b, "Escape" },
		{ "Up", KEYC_UP | KEYC_CURSOR, "Up" },
		{ "MouseDown1Pane", KEYC_MAKE(KEYC_KIND_MOUSEDOWN, 0x100), "MouseDown1Pane" },
		{ "WheelUpStatus", KEYC_MAKE(KEYC_KIND_WHEELUP, 1), "WheelUpStatus" },
		{ "TripleClick11Control9", KEYC_MAKE(KEYC_KIND_TRIPLECLICK, (11 << 8) | 19),
		    "TripleClick11Control9" },
		{ "user5", KEYC_UNKNOWN, nullptr },
		{ "User1001", KEYC_UNKNOWN, nullptr },
		{ "C-", KEYC_UNKNOWN, nullptr },
		{ "M-", KEYC_UNKNOWN, nullptr },
		{ "X-a", KEYC_UNKNOWN, nullptr },
		{ "C-0x41", KEYC_UNKNOWN, nullptr },
		{ "0x110000", KEYC_UNKNOWN, nullptr },
		{ "MouseMovePane", KEYC_UNKNOWN, nullptr },
		{ "", KEYC_UNKNOWN, nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		key_code key = key_string_lookup_string(c.text);
		EXPECT_EQ(key, c.key);
		if (c.printed != nullptr) {
			EXPECT_STREQ(key_string_lookup_key(key, 0), c.printed);
			EXPECT_EQ(key_string_lookup_string(key_string_lookup_key(key, 0)), key);
		}
	}

	key_code euro = key_string_lookup_string("0x20ac");
	EXPECT_EQ(KEYC_KIND(euro), (key_code)KEYC_KIND_CHARACTER);
	EXPECT_STREQ(key_string_lookup_key(euro, 0), "\xe2\x82\xac");
	EXPECT_EQ(key_string_lookup_string("\xe2\x82\xac"), euro);

	EXPECT_STREQ(key_string_lookup_key(0x7f, 0), "C-?");
	EXPECT_STREQ(key_string_lookup_key(0x7f | KEYC_CTRL, 0), "C-C-?");
	EXPECT_STREQ(key_string_lookup_key(KEYC_UP | KEYC_CURSOR | KEYC_IMPLIED_META, 1), "Up[CI]");
	EXPECT_STREQ(key_string_lookup_key(KEYC_MAKE(KEYC_KIND_MOUSEMOVE, 0), 0), "MouseMovePane");
	EXPECT_STREQ(key_string_lookup_key(KEYC_MAKE(KEYC_KIND_MOUSEMOVE, 4), 0), "Invalid#300000004");

	size_t count;
	key_name_table_entries(&count);
	EXPECT_EQ(count, 1379u);
}

TEST(Options, TableDefaultsAndLookups)
{
	vuzi_test_setup();
	size_t n = 0, hooks = 0;
	for (const struct options_table_entry *oe = options_table; oe->name != nullptr; oe++) {
		n++;
		if (oe->flags & OPTIONS_TABLE_IS_HOOK)
			hooks++;
	}
	EXPECT_EQ(n, 272u);
	EXPECT_EQ(hooks, 89u);

	EXPECT_EQ(options_get_number(global_options, "buffer-limit"), 50);
	EXPECT_STREQ(options_get_string(global_s_options, "default-size"), "80x24");
	EXPECT_EQ(options_get_number(global_s_options, "prefix"), (long long)('b' | KEYC_CTRL));
	EXPECT_EQ(options_get_number(global_s_options, "prefix2"), (long long)KEYC_NONE);
	EXPECT_EQ(options_get_number(global_w_options, "cursor-style"), 0);
	EXPECT_NE(options_get_only(global_w_options, "pane-colors"), nullptr);

	char *key = nullptr;
	int ambiguous = 0;
	EXPECT_EQ(options_match("status-l", &key, &ambiguous), nullptr);
	EXPECT_EQ(ambiguous, 1);
	char *name = options_match("status-left", &key, &ambiguous);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "status-left");
	free(name);
	name = options_match("pane-colors", &key, &ambiguous);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "pane-colours");
	free(name);
	name = options_match("status-format[007]", &key, &ambiguous);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(key, "7");
	free(name);
	free(key);

	EXPECT_EQ(options_parse("name[]", &key), nullptr);
	EXPECT_EQ(options_parse("name[1]x", &key), nullptr);
	char *parsed = options_parse("name]", &key);
	ASSERT_NE(parsed, nullptr);
	EXPECT_STREQ(parsed, "name]");
	free(parsed);
	parsed = options_parse("name[ 3]", &key);
	ASSERT_NE(parsed, nullptr);
	EXPECT_STREQ(key, " 3");
	free(parsed);
	free(key);
}

TEST(Options, ValuesFromTextAndBack)
{
	vuzi_test_setup();
	struct options *oo = options_create(global_s_options);
	struct options *wo = options_create(global_w_options);
	struct options *so = options_create(global_options);
	char *cause = nullptr;
	auto set = [&](struct options *tree, const char *name, const char *value) {
		free(cause);
		cause = nullptr;
		return options_from_string(tree, options_table_find(name), name, value, 0, &cause);
	};
	auto text = [&](struct options *tree, const char *name) {
		char *s = options_to_string(options_get(tree, name), nullptr, 0);
		std::string out(s);
		free(s);
		return out;
	};

	EXPECT_EQ(set(so, "buffer-limit", "0"), -1);
	EXPECT_STREQ(cause, "value is too small: 0");
	EXPECT_EQ(set(so, "buffer-limit", "abc"), -1);
	EXPECT_STREQ(cause, "value is invalid: abc");
	EXPECT_EQ(set(so, "buffer-limit", "20"), 0);
	EXPECT_EQ(text(so, "buffer-limit"), "20");

	EXPECT_EQ(set(oo, "mouse", nullptr), 0);
	EXPECT_EQ(text(oo, "mouse"), "off");
	for (const char *on : { "On", "YES", "1" }) {
		EXPECT_EQ(set(oo, "mouse", on), 0);
		EXPECT_EQ(text(oo, "mouse"), "on");
	}
	EXPECT_EQ(set(oo, "mouse", "maybe"), -1);
	EXPECT_STREQ(cause, "bad value: maybe");

	EXPECT_EQ(set(oo, "status", nullptr), 0);
	EXPECT_EQ(text(oo, "status"), "off");
	EXPECT_EQ(set(oo, "status", "3"), 0);
	EXPECT_EQ(set(oo, "status", nullptr), 0);
	EXPECT_EQ(text(oo, "status"), "3");
	EXPECT_EQ(set(oo, "status", "1"), -1);
	EXPECT_STREQ(cause, "unknown value: 1");

	EXPECT_EQ(set(oo, "prefix", "C-a"), 0);
	EXPECT_EQ(text(oo, "prefix"), "C-a");
	EXPECT_EQ(set(oo, "prefix", "C-"), -1);
	EXPECT_STREQ(cause, "bad key: C-");
	EXPECT_EQ(set(oo, "status-bg", "colour9"), 0);
	EXPECT_EQ(text(oo, "status-bg"), "colour9");

	EXPECT_EQ(set(oo, "default-size", "100x40"), 0);
	EXPECT_EQ(set(oo, "default-size", "big"), -1);
	EXPECT_STREQ(cause, "value is invalid: big");
	EXPECT_EQ(text(oo, "default-size"), "100x40");
	EXPECT_EQ(set(oo, "default-shell", "sh"), -1);
	EXPECT_STREQ(cause, "not a suitable shell: sh");
	EXPECT_EQ(set(oo, "status-style", "fg=nosuch"), -1);
	EXPECT_STREQ(cause, "invalid style: fg=nosuch");
	EXPECT_EQ(set(oo, "status-style", "fg=#{@colour}"), 0);
	EXPECT_EQ(set(wo, "cursor-colour", "red"), 0);
	EXPECT_EQ(set(wo, "cursor-colour", "reddish"), -1);
	EXPECT_STREQ(cause, "invalid colour: reddish");
	EXPECT_EQ(set(oo, "@mine", "anything"), 0);
	EXPECT_EQ(text(oo, "@mine"), "anything");
	EXPECT_EQ(options_from_string(oo, nullptr, "notanoption", "x", 0, &cause), -1);
	EXPECT_STREQ(cause, "bad option name");

	EXPECT_EQ(options_from_string(so, options_table_find("default-client-command"),
	    "default-client-command", "new-session -d", 0, &cause), 0);
	EXPECT_EQ(text(so, "default-client-command"), "new-session -d");

	options_free(oo);
	options_free(wo);
	options_free(so);
	free(cause);
}

TEST(Options, Arrays)
{
	vuzi_test_setup();
	struct options *so = options_create(global_options);
	struct options_entry *o = options_empty(so, options_table_find("update-environment"));
	char *cause = nullptr;

	for (const char *key : { "10", "9", "x", "a", "007" })
		ASSERT_EQ(options_array_set(o, key, key, 0, &cause), 0);
	std::string order;
	for (auto *a = options_array_first(o); a != nullptr; a = options_array_next(a))
		order += std::string(options_array_item_key(a)) + " ";
	EXPECT_EQ(order, "7 9 10 a x ");
	EXPECT_EQ(options_array_set(o, "", "v", 0, &cause), -1);
	EXPECT_STREQ(cause, "bad array key: ");
	free(cause);
	cause = nullptr;

	options_array_clear(o);
	ASSERT_EQ(options_array_assign(o, "a,, b c", &cause), 0);
	char *s = options_to_string(o, nullptr, 0);
	EXPECT_STREQ(s, "a b c");
	free(s);

	struct options_entry *hook = options_empty(so, options_table_find("client-attached"));
	ASSERT_EQ(options_array_assign(hook, "display-message 'a b' ; kill-server", &cause), 0);
	s = options_to_string(hook, "0", 0);
	EXPECT_STREQ(s, "display-message \"a b\" ; kill-server");
	free(s);
	EXPECT_EQ(options_array_assign(hook, "nosuchcommand", &cause), -1);
	EXPECT_STREQ(cause, "unknown command: nosuchcommand");
	free(cause);

	struct options_entry *colours = options_empty(so, options_table_find("pane-colours"));
	cause = nullptr;
	ASSERT_EQ(options_array_set(colours, "1", "red", 0, &cause), 0);
	EXPECT_EQ(options_array_set(colours, "2", "reddish", 0, &cause), -1);
	EXPECT_STREQ(cause, "bad colour: reddish");
	free(cause);
	options_free(so);
}

TEST(Environment, SetClearUpdateAndChildren)
{
	vuzi_test_setup();
	struct environ *env = environ_create();
	environ_put(env, "A=b=c", 0);
	ASSERT_NE(environ_find(env, "A"), nullptr);
	EXPECT_STREQ(environ_find(env, "A")->value, "b=c");
	environ_put(env, "NOEQUALS", 0);
	EXPECT_EQ(environ_find(env, "NOEQUALS"), nullptr);
	environ_set(env, "H", ENVIRON_HIDDEN, "secret");
	environ_clear(env, "C");
	EXPECT_EQ(environ_find(env, "C")->value, nullptr);

	struct environ *client = environ_create();
	environ_set(client, "SSH_AUTH_SOCK", 0, "/tmp/agent");
	environ_set(client, "XDG_ONE", 0, "1");
	struct options *so = options_create(global_s_options);
	char *cause = nullptr;
	struct options_entry *o = options_empty(so, options_table_find("update-environment"));
	ASSERT_EQ(options_array_assign(o, "DISPLAY SSH_AUTH_SOCK XDG_* NONE_*", &cause), 0);
	struct environ *session = environ_create();
	environ_update(so, client, session);
	EXPECT_EQ(environ_find(session, "DISPLAY")->value, nullptr);
	EXPECT_STREQ(environ_find(session, "SSH_AUTH_SOCK")->value, "/tmp/agent");
	EXPECT_STREQ(environ_find(session, "XDG_ONE")->value, "1");
	ASSERT_NE(environ_find(session, "NONE_*"), nullptr);
	EXPECT_EQ(environ_find(session, "NONE_*")->value, nullptr);

	/* What a child process gets: no hidden or cleared variables, and the program's own. */
	struct environ *copy = environ_create();
	environ_copy(env, copy);
	EXPECT_TRUE(environ_find(copy, "H")->flags & ENVIRON_HIDDEN);
	struct environ *child = environ_for_session(nullptr, 0);
	EXPECT_STREQ(environ_find(child, "TERM")->value, "screen-256color");
	EXPECT_STREQ(environ_find(child, "TERM_PROGRAM")->value, "vuzi");
	EXPECT_STREQ(environ_find(child, "COLORTERM")->value, "truecolor");
	ASSERT_NE(environ_find(child, "VUZI"), nullptr);

	environ_free(env);
	environ_free(client);
	environ_free(session);
	environ_free(copy);
	environ_free(child);
	options_free(so);
}

TEST(ClientFlags, IdentifyKeepsOnlyWhatAClientMaySay)
{
	uint64_t asked = CLIENT_UTF8 | CLIENT_TERMINAL | CLIENT_CONTROL | CLIENT_ATTACHED |
	    CLIENT_IDENTIFIED | CLIENT_READONLY | CLIENT_DEAD | 0x8000000000000000ULL;
	EXPECT_EQ(client_identify_flags(asked), CLIENT_UTF8 | CLIENT_TERMINAL | CLIENT_CONTROL);
	EXPECT_EQ(client_identify_flags(CLIENT_IDENTIFY_MASK), CLIENT_IDENTIFY_MASK);
}

TEST(Styles, OptionStylesScrollbarsAndPalettes)
{
	vuzi_test_setup();
	struct options *wo = options_create(global_w_options);
	char *cause = nullptr;
	ASSERT_EQ(options_from_string(wo, options_table_find("window-style"), "window-style",
	    "fg=red,bg=colour4,bold", 0, &cause), 0);
	struct grid_cell gc;
	memcpy(&gc, &grid_default_cell, sizeof gc);
	gc.attr = GRID_ATTR_ITALICS;
	style_add(&gc, wo, "window-style", nullptr);
	EXPECT_EQ(gc.fg, 1);
	EXPECT_EQ(gc.bg, 4 | COLOUR_FLAG_256);
	EXPECT_EQ(gc.attr, GRID_ATTR_ITALICS | GRID_ATTR_BRIGHT);
	style_apply(&gc, wo, "window-style", nullptr);
	EXPECT_EQ(gc.attr, GRID_ATTR_BRIGHT);

	struct style sb;
	style_set_scrollbar_style_from_option(&sb, wo);
	EXPECT_EQ(sb.width, 1);
	EXPECT_EQ(sb.pad, 0);
	ASSERT_EQ(options_from_string(wo, options_table_find("pane-scrollbars-style"),
	    "pane-scrollbars-style", "fg=green,width=0,pad=3", 0, &cause), 0);
	style_set_scrollbar_style_from_option(&sb, wo);
	EXPECT_EQ(sb.gc.fg, 2);
	EXPECT_EQ(sb.width, 1);
	EXPECT_EQ(sb.pad, 3);

	struct colour_palette p;
	colour_palette_init(&p);
	struct options_entry *o = options_empty(wo, options_table_find("pane-colours"));
	ASSERT_EQ(options_array_set(o, "3", "#102030", 0, &cause), 0);
	colour_palette_from_option(&p, wo);
	EXPECT_EQ(colour_palette_get(&p, 3), 0x102030 | COLOUR_FLAG_RGB);
	EXPECT_EQ(colour_palette_get(&p, 4), -1);
	colour_palette_set(&p, 3, 5);
	EXPECT_EQ(colour_palette_get(&p, 3), 5); /* the program's entry wins */
	options_array_clear(o);
	colour_palette_from_option(&p, wo);
	EXPECT_EQ(p.default_palette, nullptr);
	colour_palette_free(&p);
	options_free(wo);
}

TEST(Grid, CapturedTextCarriesLinksWithTheProgramsId)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 20, 2, 0);
	struct input_parser *ictx = input_init(nullptr, nullptr, nullptr, nullptr);
	std::string bytes = "\033]8;id=x1;http://a/\033\\ab\033]8;;\033\\c";
	input_parse_screen(ictx, &s, nullptr, nullptr, (u_char *)bytes.data(), bytes.size());
	input_free(ictx);
	struct grid_cell *last = nullptr;
	char *text = grid_string_cells(s.grid, 0, 0, 20, &last, GRID_STRING_WITH_SEQUENCES, &s);
	EXPECT_STREQ(text, "\033]8;id=x1;http://a/\033\\ab\033]8;;\033\\c");
	free(text);
	const char *uri, *inner, *outer;
	struct grid_cell gc;
	grid_get_cell(s.grid, 0, 0, &gc);
	ASSERT_TRUE(hyperlink_table_find(s.hyperlinks, gc.link, &uri, &inner, &outer));
	EXPECT_STREQ(inner, "x1");
	EXPECT_EQ(std::string(outer).rfind("vuzi", 0), 0u);
	screen_free(&s);
}
