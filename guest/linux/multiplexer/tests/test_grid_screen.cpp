// The grid's cell store, history and reflow; UTF-8 records and widths; screens.
#include <gtest/gtest.h>

#include <string>

#include "VuziTestEnvironment.h"

namespace {

struct grid_cell
makeCell(const char *text, int width)
{
	struct grid_cell gc;
	memcpy(&gc, &grid_default_cell, sizeof gc);
	size_t n = strlen(text);
	memcpy(gc.data.data, text, n);
	gc.data.size = gc.data.have = (u_char)n;
	gc.data.width = (u_char)width;
	return gc;
}

void
writeRow(struct grid *gd, u_int y, const std::string &text)
{
	struct grid_cell gc;
	memcpy(&gc, &grid_default_cell, sizeof gc);
	for (size_t x = 0; x < text.size(); x++) {
		utf8_set_byte(&gc.data, (u_char)text[x]);
		grid_set_cell(gd, (u_int)x, y, &gc);
	}
}

std::string
rowText(struct grid *gd, u_int y)
{
	char *s = grid_string_cells(gd, 0, y, gd->sx, nullptr, 0, nullptr);
	std::string out(s);
	free(s);
	return out;
}

} // namespace

TEST(Grid, CellsReadBackAsWritten)
{
	vuzi_test_setup();
	struct grid *gd = grid_create(20, 2, 0);
	struct grid_cell cases[6];
	cases[0] = makeCell("a", 1);
	cases[0].attr = GRID_ATTR_STRIKETHROUGH;
	cases[1] = makeCell("b", 1);
	cases[1].fg = 0x123456 | COLOUR_FLAG_RGB;
	cases[2] = makeCell("c", 1);
	cases[2].us = 3;
	cases[3] = makeCell("d", 1);
	cases[3].link = 7;
	cases[4] = makeCell("\xe4\xb8\xad", 2);
	cases[5] = makeCell("        ", 8);
	grid_set_tab(&cases[5], 8);
	for (u_int i = 0; i < 6; i++) {
		SCOPED_TRACE(i);
		grid_set_cell(gd, i * 2, 0, &cases[i]);
		struct grid_cell back;
		grid_get_cell(gd, i * 2, 0, &back);
		EXPECT_TRUE(grid_cells_equal(&back, &cases[i]));
		EXPECT_EQ(back.us, cases[i].us);
	}
	EXPECT_TRUE(grid_get_line(gd, 0)->flags & GRID_LINE_EXTENDED);
	EXPECT_TRUE(grid_get_line(gd, 0)->flags & GRID_LINE_HYPERLINK);

	/* A plain cell with 256-colour fg and bg stays packed. */
	struct grid_cell plain = makeCell("p", 1);
	plain.fg = 200 | COLOUR_FLAG_256;
	plain.bg = 17 | COLOUR_FLAG_256;
	grid_set_cell(gd, 0, 1, &plain);
	EXPECT_FALSE(grid_get_line(gd, 1)->celldata[0].flags & GRID_FLAG_EXTENDED);
	struct grid_cell back;
	grid_get_cell(gd, 0, 1, &back);
	EXPECT_EQ(back.fg, plain.fg);
	EXPECT_EQ(back.bg, plain.bg);

	/* An extended cell overwritten by a plain one keeps its slot. */
	u_int slots = grid_get_line(gd, 0)->extdsize;
	grid_set_cell(gd, 2, 0, &plain);
	EXPECT_TRUE(grid_get_line(gd, 0)->celldata[2].flags & GRID_FLAG_EXTENDED);
	EXPECT_EQ(grid_get_line(gd, 0)->extdsize, slots);
	grid_get_cell(gd, 2, 0, &back);
	EXPECT_TRUE(grid_cells_equal(&back, &plain));

	/* Clearing: a packed cell becomes the cleared cell; a slot keeper loses CLEARED on read. */
	grid_clear(gd, 0, 1, 1, 1, 8);
	grid_get_cell(gd, 0, 1, &back);
	EXPECT_TRUE(back.flags & GRID_FLAG_CLEARED);
	grid_clear(gd, 2, 0, 1, 1, 8);
	grid_get_cell(gd, 2, 0, &back);
	EXPECT_FALSE(back.flags & GRID_FLAG_CLEARED);
	EXPECT_EQ(back.data.data[0], ' ');
	EXPECT_EQ(grid_get_line(gd, 0)->celldata[2].flags, GRID_FLAG_CLEARED | GRID_FLAG_EXTENDED);

	/* Rows past the end change nothing. */
	grid_set_cell(gd, 0, 2, &plain);
	grid_get_cell(gd, 0, 2, &back);
	EXPECT_TRUE(grid_cells_equal(&back, &grid_default_cell));
	grid_destroy(gd);
}

TEST(Grid, HistoryIsCollectedATenthAtATime)
{
	const struct {
		u_int limit;
		u_int freed;
	} cases[] = { { 100, 10 }, { 5, 1 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.limit);
		struct grid *gd = grid_create(10, 3, c.limit);
		for (u_int i = 0; i < c.limit; i++) {
			grid_collect_history(gd, 0);
			grid_scroll_history(gd, 8);
		}
		EXPECT_EQ(gd->hsize, c.limit);
		grid_collect_history(gd, 0);
		EXPECT_EQ(gd->hsize, c.limit - c.freed);
		EXPECT_EQ(gd->hcollected, c.freed);
		grid_destroy(gd);
	}
}

TEST(Grid, ReflowSplitsAndJoinsLines)
{
	struct grid *gd = grid_create(120, 3, 100);
	std::string line;
	for (int i = 0; i < 120; i++)
		line.push_back((char)('a' + i % 26));
	writeRow(gd, 0, line);

	grid_reflow(gd, 50);
	gd->sx = 50;
	EXPECT_EQ(rowText(gd, 0), line.substr(0, 50));
	EXPECT_EQ(rowText(gd, 1), line.substr(50, 50));
	EXPECT_EQ(rowText(gd, 2), line.substr(100));
	EXPECT_TRUE(grid_get_line(gd, 0)->flags & GRID_LINE_WRAPPED);
	EXPECT_TRUE(grid_get_line(gd, 1)->flags & GRID_LINE_WRAPPED);
	EXPECT_FALSE(grid_get_line(gd, 2)->flags & GRID_LINE_WRAPPED);

	grid_reflow(gd, 120);
	gd->sx = 120;
	EXPECT_EQ(rowText(gd, 0), line);
	EXPECT_FALSE(grid_get_line(gd, 0)->flags & GRID_LINE_WRAPPED);

	/* Positions past a line's end unwrap to the end of its logical line. */
	u_int wx, wy, x, y;
	grid_wrap_position(gd, 125, 0, &wx, &wy);
	EXPECT_EQ(wx, UINT_MAX);
	grid_unwrap_position(gd, &x, &y, wx, wy);
	EXPECT_EQ(x, 120u);
	EXPECT_EQ(y, 0u);
	grid_destroy(gd);
}

TEST(Grid, StringsWithSequences)
{
	struct grid *gd = grid_create(10, 1, 0);
	struct grid_cell gc = makeCell("a", 1);
	gc.fg = 1;
	gc.attr = GRID_ATTR_UNDERSCORE;
	grid_set_cell(gd, 0, 0, &gc);
	gc = makeCell("b", 1);
	gc.attr = GRID_ATTR_OVERLINE;
	grid_set_cell(gd, 1, 0, &gc);
	struct grid_cell *last = nullptr;
	char *s = grid_string_cells(gd, 0, 0, 10, &last, GRID_STRING_WITH_SEQUENCES, nullptr);
	EXPECT_STREQ(s, "\033[4m\033[31ma\033[0;53mb");
	free(s);
	last = nullptr;
	s = grid_string_cells(gd, 0, 0, 10, &last,
	    GRID_STRING_WITH_SEQUENCES | GRID_STRING_ESCAPE_SEQUENCES, nullptr);
	EXPECT_STREQ(s, "\\033[4m\\033[31ma\\033[0;53mb");
	free(s);
	grid_destroy(gd);
}

TEST(Utf8, RecordsPackingAndWidths)
{
	vuzi_test_setup();
	struct utf8_record ud;
	utf8_packed uc;

	EXPECT_EQ(utf8_open(&ud, 0x80), UTF8_ERROR);
	ASSERT_EQ(utf8_open(&ud, 0xc3), UTF8_MORE);
	EXPECT_EQ(utf8_append(&ud, 'x'), UTF8_ERROR);

	/* Two bytes pack without the store; four bytes are stored once. */
	ud = makeCell("\xc3\xa9", 1).data;
	u_int before = utf8_store_size();
	ASSERT_EQ(utf8_from_data(&ud, &uc), UTF8_DONE);
	EXPECT_EQ(utf8_store_size(), before);
	ud = makeCell("\xf0\x9f\x98\x80", 2).data;
	ASSERT_EQ(utf8_from_data(&ud, &uc), UTF8_DONE);
	utf8_packed again;
	ASSERT_EQ(utf8_from_data(&ud, &again), UTF8_DONE);
	EXPECT_EQ(uc, again);
	EXPECT_EQ(utf8_store_size(), before + 1);
	struct utf8_record back;
	utf8_to_data(uc, &back);
	EXPECT_EQ(std::string((char *)back.data, back.size), "\xf0\x9f\x98\x80");
	EXPECT_EQ(back.width, 2);

	/* Regional indicators are one column unless codepoint-widths says otherwise. */
	u_int width;
	ud = makeCell("\xf0\x9f\x87\xa6", 1).data;
	ASSERT_EQ(utf8_lookup_width(&ud, &width), UTF8_DONE);
	EXPECT_EQ(width, 1u);
	struct options_entry *o = options_get(global_options, "codepoint-widths");
	char *cause = nullptr;
	ASSERT_EQ(options_array_assign(o, "U+1F1E6=2,U+1F1E7=3,U+1F1F0-U+1F1E0=2,\xc3\xa9=2", &cause), 0);
	utf8_rebuild_width_cache();
	ASSERT_EQ(utf8_lookup_width(&ud, &width), UTF8_DONE);
	EXPECT_EQ(width, 2u);
	struct utf8_record b = makeCell("\xf0\x9f\x87\xa7", 1).data;
	ASSERT_EQ(utf8_lookup_width(&b, &width), UTF8_DONE);
	EXPECT_EQ(width, 1u);
	struct utf8_record e = makeCell("\xc3\xa9", 1).data;
	ASSERT_EQ(utf8_lookup_width(&e, &width), UTF8_DONE);
	EXPECT_EQ(width, 2u);
	options_array_clear(o);
	utf8_rebuild_width_cache();

	/* Two regional indicators make a flag; a third does not join the pair. */
	struct utf8_record a1 = makeCell("\xf0\x9f\x87\xa6", 1).data;
	struct utf8_record pair = makeCell("\xf0\x9f\x87\xa6\xf0\x9f\x87\xa7", 2).data;
	EXPECT_EQ(utf8_pair_combines(&a1, &b), 1);
	EXPECT_EQ(utf8_pair_combines(&pair, &b), 0);

	char *s = utf8_text_sanitize("a\tb");
	EXPECT_STREQ(s, "a_b");
	free(s);
	EXPECT_EQ(utf8_cstrwidth("\xe4\xb8\xad" "ab"), 4u);
	s = utf8_pad_left("ab", 4);
	EXPECT_STREQ(s, "  ab");
	free(s);
	EXPECT_TRUE(utf8_text_is_valid("caf\xc3\xa9"));
	EXPECT_FALSE(utf8_text_is_valid("bad\xff"));
}

TEST(Utf8, CharacterStoreIsCapped)
{
	vuzi_test_setup();
	u_int saved = utf8_store_limit;
	utf8_store_limit = utf8_store_size() + 2;
	utf8_packed uc;
	int stored = 0, refused = 0;
	for (int i = 0; i < 5; i++) {
		struct utf8_record ud = makeCell("a\xcc\x81\xcc\x82", 1).data;
		ud.data[4] = (u_char)(0x80 + i); /* five different combining sequences */
		if (utf8_from_data(&ud, &uc) == UTF8_DONE)
			stored++;
		else {
			refused++;
			struct utf8_record back;
			utf8_to_data(uc, &back);
			EXPECT_EQ(std::string((char *)back.data, back.size), " ");
		}
	}
	EXPECT_EQ(stored, 2);
	EXPECT_EQ(refused, 3);
	utf8_store_limit = saved;
}

TEST(Screens, ResizeTitlesSelectionAndAlternate)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 80, 24, 100);

	screen_resize(&s, 0, 0, 0);
	EXPECT_EQ(screen_size_x(&s), 1u);
	EXPECT_EQ(screen_size_y(&s), 1u);
	screen_free(&s);

	/* Shrinking eats rows below the cursor first, then pushes rows into the history. */
	screen_init(&s, 80, 24, 100);
	s.cy = 5;
	screen_resize(&s, 80, 20, 0);
	EXPECT_EQ(s.cy, 5u);
	EXPECT_EQ(s.grid->hsize, 0u);
	screen_free(&s);
	screen_init(&s, 80, 24, 100);
	s.cy = 23;
	screen_resize(&s, 80, 20, 0);
	EXPECT_EQ(s.cy, 19u);
	EXPECT_EQ(s.grid->hsize, 4u);
	screen_resize(&s, 80, 24, 0);
	EXPECT_EQ(s.grid->hsize, 0u);
	EXPECT_EQ(s.cy, 23u);
	screen_free(&s);

	screen_init(&s, 80, 24, 100);
	for (int i = 0; i < 11; i++) {
		screen_set_title(&s, std::to_string(i).c_str(), 0);
		screen_push_title(&s);
	}
	EXPECT_EQ(s.title_depth, 10u);
	EXPECT_EQ(screen_set_title(&s, "bad\xff", 1), 0);
	EXPECT_STREQ(s.title, "10");

	struct grid_cell sel = grid_default_cell;
	screen_set_selection(&s, 3, 0, 7, 0, 0, 0, 0, &sel); /* emacs keys */
	EXPECT_FALSE(screen_check_selection(&s, 2, 0));
	EXPECT_TRUE(screen_check_selection(&s, 6, 0));
	EXPECT_FALSE(screen_check_selection(&s, 7, 0));
	screen_set_selection(&s, 3, 0, 7, 0, 0, 1, 0, &sel); /* vi keys */
	EXPECT_TRUE(screen_check_selection(&s, 7, 0));

	struct grid_cell gc = grid_default_cell;
	EXPECT_EQ(screen_alternate_on(&s, &gc, 1), 1);
	EXPECT_EQ(screen_alternate_on(&s, &gc, 1), 0);
	EXPECT_EQ(screen_alternate_off(&s, &gc, 1), 1);
	EXPECT_EQ(screen_alternate_off(&s, &gc, 1), 0);
	EXPECT_STREQ(screen_mode_to_string(MODE_CURSOR | MODE_WRAP), "CURSOR,WRAP");
	screen_free(&s);

	/* Reflow keeps the cursor on its character. */
	screen_init(&s, 80, 5, 100);
	struct screen_writer ctx;
	screen_write_start(&ctx, &s);
	std::string text(100, 'x');
	text[70] = 'C';
	screen_write_puts(&ctx, &grid_default_cell, "%s", text.c_str());
	screen_write_cursormove(&ctx, 70, 0, 0);
	screen_write_stop(&ctx);
	screen_resize(&s, 40, 5, 1);
	struct grid_cell at;
	grid_view_get_cell(s.grid, s.cx, s.cy, &at);
	EXPECT_EQ(at.data.data[0], 'C');
	screen_free(&s);
}

TEST(GridReader, WordsJumpsAndWideCharacters)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 20, 3, 0);
	struct screen_writer ctx;
	screen_write_start(&ctx, &s);
	screen_write_puts(&ctx, &grid_default_cell, "ab cd-ef");
	screen_write_cursormove(&ctx, 0, 1, 0);
	screen_write_puts(&ctx, &grid_default_cell, "x\xe4\xb8\xadz");
	screen_write_cursormove(&ctx, 0, 2, 0);
	screen_write_puts(&ctx, &grid_default_cell, "last");
	screen_write_stop(&ctx);
	struct input_parser *ictx = input_init(nullptr, nullptr, nullptr, nullptr);
	std::string tab = "\033[1;10H\tT";
	input_parse_screen(ictx, &s, nullptr, nullptr, (u_char *)tab.data(), tab.size());
	input_free(ictx);

	struct grid_reader gr;
	u_int x, y;
	grid_reader_start(&gr, s.grid, 0, 0);
	grid_reader_cursor_next_word(&gr, "-");
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(x, 3u);
	grid_reader_cursor_next_word(&gr, "-");
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(x, 5u); /* the separator is a word of its own */
	grid_reader_cursor_next_word_end(&gr, "-");
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(x, 6u);

	/* From the last word of the last row the cursor stops past the row's end. */
	grid_reader_start(&gr, s.grid, 0, 2);
	grid_reader_cursor_next_word(&gr, "");
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(y, 2u);
	EXPECT_GE(x, 4u);

	/* Left from the second column of a wide character lands before it. */
	grid_reader_start(&gr, s.grid, 2, 1);
	grid_reader_cursor_left(&gr, 0);
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(x, 0u);

	struct utf8_record tabChar, zChar;
	utf8_set_byte(&tabChar, '\t');
	utf8_set_byte(&zChar, 'z');
	grid_reader_start(&gr, s.grid, 0, 0);
	ASSERT_EQ(grid_reader_cursor_jump(&gr, &tabChar), 1);
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(x, 9u);
	grid_reader_start(&gr, s.grid, 0, 0);
	EXPECT_EQ(grid_reader_cursor_jump(&gr, &zChar), 0); /* not on a wrapped row */
	grid_reader_start(&gr, s.grid, 5, 1);
	ASSERT_EQ(grid_reader_cursor_jump_back(&gr, &zChar), 1);
	grid_reader_get_cursor(&gr, &x, &y);
	EXPECT_EQ(x, 3u);
	screen_free(&s);
}

TEST(GridView, RegionsIntoHistoryAndLineInsertion)
{
	vuzi_test_setup();
	struct grid *gd = grid_create(10, 12, 100);
	for (u_int y = 0; y < 12; y++)
		writeRow(gd, y, "row" + std::to_string(y));
	grid_view_scroll_region_up(gd, 5, 10, 8);
	EXPECT_EQ(gd->hsize, 1u);
	EXPECT_EQ(rowText(gd, 0), "row5");
	EXPECT_EQ(rowText(gd, gd->hsize + 4), "row4");
	EXPECT_EQ(rowText(gd, gd->hsize + 5), "row6");
	EXPECT_EQ(rowText(gd, gd->hsize + 10), "");
	grid_destroy(gd);

	const struct {
		u_int n;
		const char *row3, *row9;
	} cases[] = { { 3, "", "row6" }, { 12, "", "" } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		gd = grid_create(10, 10, 0);
		for (u_int y = 0; y < 10; y++)
			writeRow(gd, y, "row" + std::to_string(y));
		u_int n = c.n > 10 ? 10 : c.n; /* the writer limits the count to the region */
		grid_view_insert_lines_region(gd, 9, 0, n, 8);
		EXPECT_EQ(rowText(gd, 2), "");
		EXPECT_EQ(rowText(gd, 9), c.row9);
		grid_destroy(gd);
	}

	/* Clearing into the history moves the used rows only. */
	gd = grid_create(10, 6, 100);
	writeRow(gd, 3, "used");
	grid_view_clear_history(gd, 8);
	EXPECT_EQ(gd->hsize, 4u);
	EXPECT_EQ(gd->hscrolled, 0u);
	EXPECT_EQ(rowText(gd, 3), "used");
	EXPECT_EQ(rowText(gd, gd->hsize), "");
	grid_destroy(gd);
}

TEST(Hyperlinks, NumbersIdsAndLimits)
{
	vuzi_test_setup();
	struct hyperlink_table *hl = hyperlink_table_create();
	u_int a = hyperlink_table_add(hl, "http://a/", "id1");
	EXPECT_EQ(hyperlink_table_add(hl, "http://a/", "id1"), a);
	EXPECT_NE(hyperlink_table_add(hl, "http://b/", "id1"), a);
	u_int anon1 = hyperlink_table_add(hl, "http://a/", nullptr);
	u_int anon2 = hyperlink_table_add(hl, "http://a/", nullptr);
	EXPECT_NE(anon1, anon2);
	const char *uri, *inner, *outer1, *outer2;
	ASSERT_TRUE(hyperlink_table_find(hl, anon1, &uri, &inner, &outer1));
	std::string first = outer1;
	ASSERT_TRUE(hyperlink_table_find(hl, anon2, &uri, &inner, &outer2));
	EXPECT_NE(first, std::string(outer2));
	EXPECT_EQ(std::stoull(std::string(outer2).substr(4), nullptr, 16),
	    std::stoull(first.substr(4), nullptr, 16) + 1);

	EXPECT_NE(hyperlink_table_add(hl, std::string(1024, 'u').c_str(), nullptr), 0u);
	EXPECT_EQ(hyperlink_table_add(hl, std::string(1025, 'u').c_str(), nullptr), 0u);
	u_int ctl = hyperlink_table_add(hl, "http://x/\033y", nullptr);
	ASSERT_TRUE(hyperlink_table_find(hl, ctl, &uri, nullptr, nullptr));
	EXPECT_STREQ(uri, "http://x/\\033y");

	hyperlink_table_clear(hl);
	EXPECT_FALSE(hyperlink_table_find(hl, a, &uri, nullptr, nullptr));
	EXPECT_GT(hyperlink_table_add(hl, "http://c/", nullptr), ctl);
	hyperlink_table_release(hl);
}

TEST(Grid, UnwrapNeverWalksPastTheLastRow)
{
	struct grid *gd = grid_create(10, 3, 0);
	writeRow(gd, 2, "end");
	grid_get_line(gd, 2)->flags |= GRID_LINE_WRAPPED;
	u_int x, y;
	grid_unwrap_position(gd, &x, &y, UINT_MAX, 2);
	EXPECT_EQ(y, 2u);
	EXPECT_EQ(x, 3u);
	grid_unwrap_position(gd, &x, &y, 50, 2);
	EXPECT_EQ(y, 2u);
	grid_destroy(gd);
}

// Decoding and encoding without the C library's converter: the same sequences are accepted and
// refused as the locale's UTF-8 would.
TEST(Utf8Codec, DecodesAndRefusesAsUtf8Does)
{
	vuzi_test_setup();
	const struct {
		std::string bytes;
		long want; // -1 when refused
	} cases[] = {
		{ "A", 'A' },
		{ "\xc3\xa9", 0xe9 },
		{ "\xe6\x97\xa5", 0x65e5 },
		{ "\xf0\x9f\x98\x80", 0x1f600 },
		{ "\xf4\x8f\xbf\xbf", 0x10ffff },
		{ "\xf4\x90\x80\x80", -1 },    // past U+10FFFF
		{ "\xc0\xaf", -1 },            // overlong
		{ "\xe0\x80\xaf", -1 },        // overlong
		{ "\xed\xa0\x80", -1 },        // surrogate
		{ "\xe6\x97", -1 },            // cut short
		{ "\x80", -1 },                // continuation first
		{ "\xff", -1 },
		{ std::string(1, '\0'), -1 },
	};
	for (const auto &c : cases) {
		struct utf8_record ud = {};
		memcpy(ud.data, c.bytes.data(), c.bytes.size());
		ud.size = ud.have = (u_char)c.bytes.size();
		wchar_t wc = 0;
		enum utf8_state state = utf8_to_codepoint(&ud, &wc);
		if (c.want == -1) {
			EXPECT_EQ(state, UTF8_ERROR) << std::hex << (int)(u_char)c.bytes[0];
			continue;
		}
		ASSERT_EQ(state, UTF8_DONE) << std::hex << c.want;
		EXPECT_EQ((long)wc, c.want);
		struct utf8_record back;
		ASSERT_EQ(utf8_from_codepoint(wc, &back), UTF8_DONE);
		EXPECT_EQ(std::string((const char *)back.data, back.size), c.bytes);
	}
	struct utf8_record none;
	EXPECT_EQ(utf8_from_codepoint(0xd800, &none), UTF8_ERROR);
	EXPECT_EQ(utf8_from_codepoint(0x110000, &none), UTF8_ERROR);
}
