// What the screen writer hands to client terminals: collected runs trimmed against each other,
// scrolls counted into one, and text and boxes drawn into screens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"

namespace {

struct Drawn {
	enum tty_cmd cmd;
	u_int x, y, num;
	std::string text;
};
std::vector<Drawn> drawn;

void
recordDrawing(enum tty_cmd cmd, const struct tty_ctx *ctx)
{
	if (cmd == TTY_SYNCSTART)
		return;
	Drawn d{ cmd, ctx->ocx, ctx->ocy, ctx->num, "" };
	if (cmd == TTY_CELLS)
		d.text.assign((const char *)ctx->ptr, ctx->num);
	if (cmd == TTY_CELL && ctx->cell != nullptr)
		d.text.assign((const char *)ctx->cell->data.data, ctx->cell->data.size);
	drawn.push_back(d);
}

void
parseInto(struct screen *s, const std::string &bytes)
{
	struct input_parser *ictx = input_init(nullptr, nullptr, nullptr, nullptr);
	input_parse_screen(ictx, s, nullptr, nullptr, (u_char *)bytes.data(), bytes.size());
	input_free(ictx);
}

} // namespace

TEST(ScreenWriter, OverlappingRunsAreSentOnce)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 20, 5, 0);
	drawn.clear();
	tty_write_hook = recordDrawing;
	parseInto(&s, "abc\033[1;2HX");
	tty_write_hook = nullptr;

	std::vector<std::string> cells;
	for (const auto &d : drawn) {
		if (d.cmd == TTY_CELLS)
			cells.push_back(std::to_string(d.x) + ":" + d.text);
	}
	EXPECT_EQ(cells, (std::vector<std::string>{ "0:a", "1:X", "2:c" }));
	screen_free(&s);
}

TEST(ScreenWriter, LineFeedsAtTheBottomBecomeOneScroll)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 20, 12, 0);
	drawn.clear();
	tty_write_hook = recordDrawing;
	parseInto(&s, "\033[2;11r\033[11;1H" + std::string(20, '\n'));
	tty_write_hook = nullptr;

	int scrolls = 0;
	u_int lines = 0;
	for (const auto &d : drawn) {
		if (d.cmd == TTY_SCROLLUP) {
			scrolls++;
			lines += d.num;
		}
	}
	EXPECT_EQ(scrolls, 1);
	EXPECT_EQ(lines, 10u);
	screen_free(&s);
}

TEST(ScreenWriter, NothingIsDrawnDuringASynchronizedUpdate)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 20, 5, 0);
	s.mode |= MODE_SYNC;
	drawn.clear();
	tty_write_hook = recordDrawing;
	parseInto(&s, "hello\r\n\033[2J\033[3L");
	tty_write_hook = nullptr;
	EXPECT_TRUE(drawn.empty());
	screen_free(&s);
}

TEST(ScreenWriter, TextBoxesAndClearingMarks)
{
	vuzi_test_setup();
	struct screen s;
	screen_init(&s, 12, 6, 0);
	struct screen_writer ctx;
	screen_write_start(&ctx, &s);
	screen_write_box(&ctx, 6, 3, 0, nullptr, "title");
	screen_write_cursormove(&ctx, 0, 3, 0);
	EXPECT_EQ(screen_write_text(&ctx, 0, 7, 2, 0, &grid_default_cell, "one two three"), 1);
	screen_write_cursormove(&ctx, 0, 5, 0);
	EXPECT_EQ(screen_write_text(&ctx, 0, 7, 1, 0, &grid_default_cell, "four five"), 0);
	screen_write_stop(&ctx);

	struct grid_cell gc;
	grid_view_get_cell(s.grid, 0, 0, &gc);
	EXPECT_EQ(gc.data.data[0], 'l');
	EXPECT_TRUE(gc.attr & GRID_ATTR_CHARSET);
	grid_view_get_cell(s.grid, 5, 2, &gc);
	EXPECT_EQ(gc.data.data[0], 'j');
	grid_view_get_cell(s.grid, 2, 0, &gc);
	EXPECT_EQ(gc.data.data[0], 't');
	EXPECT_FALSE(gc.attr & GRID_ATTR_CHARSET);

	char *row = grid_view_string_cells(s.grid, 0, 3, 12);
	EXPECT_STREQ(row, "one two");
	free(row);
	row = grid_view_string_cells(s.grid, 0, 4, 12);
	EXPECT_STREQ(row, "three");
	free(row);

	row = grid_view_string_cells(s.grid, 0, 5, 12);
	EXPECT_STREQ(row, "four");
	free(row);

	/* Clearing a line keeps its prompt marks. */
	parseInto(&s, "\033[6;1Hprompt\033]133;A\007\033[2K");
	struct grid_line *gl = grid_get_line(s.grid, s.grid->hsize + 5);
	EXPECT_TRUE(gl->flags & GRID_LINE_START_PROMPT);
	EXPECT_EQ(gl->prompt_x, 6);
	screen_free(&s);
}
