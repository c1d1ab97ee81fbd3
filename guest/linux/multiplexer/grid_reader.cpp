// A cursor over the whole grid, history included, moved by characters, lines and words.
#include "guest/linux/multiplexer/vuzi.h"

void
grid_reader_start(struct grid_reader *gr, struct grid *gd, u_int cx, u_int cy)
{
	gr->gd = gd;
	gr->cx = cx;
	gr->cy = cy;
}

void
grid_reader_get_cursor(struct grid_reader *gr, u_int *cx, u_int *cy)
{
	*cx = gr->cx;
	*cy = gr->cy;
}

u_int
grid_reader_line_length(struct grid_reader *gr)
{
	return grid_line_length(gr->gd, gr->cy);
}

void
grid_reader_cursor_right(struct grid_reader *gr, int wrap, int all, int to_length)
{
	struct grid_cell gc;
	u_int px;

	if (all)
		px = gr->gd->sx;
	else if (to_length)
		px = grid_reader_line_length(gr);
	else
		px = grid_line_last_character(gr->gd, gr->cy);

	if (wrap && gr->cx >= px && gr->cy < gr->gd->hsize + gr->gd->sy - 1) {
		grid_reader_cursor_start_of_line(gr, 0);
		grid_reader_cursor_down(gr);
	} else if (gr->cx < px) {
		gr->cx++;
		while (gr->cx < px) {
			grid_get_cell(gr->gd, gr->cx, gr->cy, &gc);
			if (~gc.flags & GRID_FLAG_PADDING)
				break;
			gr->cx++;
		}
	}
}

void
grid_reader_cursor_left(struct grid_reader *gr, int wrap)
{
	struct grid_cell gc;

	while (gr->cx > 0) {
		grid_get_cell(gr->gd, gr->cx, gr->cy, &gc);
		if (~gc.flags & GRID_FLAG_PADDING)
			break;
		gr->cx--;
	}
	if (gr->cx == 0 && gr->cy > 0 &&
	    (wrap || (grid_get_line(gr->gd, gr->cy - 1)->flags & GRID_LINE_WRAPPED))) {
		grid_reader_cursor_up(gr);
		grid_reader_cursor_end_of_line(gr, 0, 0);
	} else if (gr->cx > 0)
		gr->cx--;
}

void
grid_reader_cursor_down(struct grid_reader *gr)
{
	struct grid_cell gc;

	if (gr->cy < gr->gd->hsize + gr->gd->sy - 1)
		gr->cy++;
	while (gr->cx > 0) {
		grid_get_cell(gr->gd, gr->cx, gr->cy, &gc);
		if (~gc.flags & GRID_FLAG_PADDING)
			break;
		gr->cx--;
	}
}

void
grid_reader_cursor_up(struct grid_reader *gr)
{
	struct grid_cell gc;

	if (gr->cy > 0)
		gr->cy--;
	while (gr->cx > 0) {
		grid_get_cell(gr->gd, gr->cx, gr->cy, &gc);
		if (~gc.flags & GRID_FLAG_PADDING)
			break;
		gr->cx--;
	}
}

void
grid_reader_cursor_start_of_line(struct grid_reader *gr, int wrap)
{
	if (wrap) {
		while (gr->cy > 0 &&
		    (grid_get_line(gr->gd, gr->cy - 1)->flags & GRID_LINE_WRAPPED))
			gr->cy--;
	}
	gr->cx = 0;
}

void
grid_reader_cursor_end_of_line(struct grid_reader *gr, int wrap, int all)
{
	u_int yy;

	if (wrap) {
		yy = gr->gd->hsize + gr->gd->sy - 1;
		while (gr->cy < yy && (grid_get_line(gr->gd, gr->cy)->flags & GRID_LINE_WRAPPED))
			gr->cy++;
	}
	if (all)
		gr->cx = gr->gd->sx;
	else
		gr->cx = grid_reader_line_length(gr);
}

/* Keeps the cursor inside a line: past its end it moves to the next row; 0 at the bottom. */
static int
grid_reader_handle_wrap(struct grid_reader *gr, u_int *xx, u_int *yy)
{
	/* A word is not broken at a wrap: a wrapped row ends at its last column. */
	if (grid_get_line(gr->gd, gr->cy)->flags & GRID_LINE_WRAPPED)
		*xx = gr->gd->sx - 1;
	else
		*xx = grid_reader_line_length(gr);
	while (gr->cx > *xx) {
		if (gr->cy == *yy)
			return 0;
		grid_reader_cursor_start_of_line(gr, 0);
		grid_reader_cursor_down(gr);

		if (grid_get_line(gr->gd, gr->cy)->flags & GRID_LINE_WRAPPED)
			*xx = gr->gd->sx - 1;
		else
			*xx = grid_reader_line_length(gr);
	}
	return 1;
}

int
grid_reader_in_set(struct grid_reader *gr, const char *set)
{
	return grid_in_set(gr->gd, gr->cx, gr->cy, set);
}

void
grid_reader_cursor_next_word(struct grid_reader *gr, const char *separators)
{
	u_int xx, yy, width;

	yy = gr->gd->hsize + gr->gd->sy - 1;

	if (!grid_reader_handle_wrap(gr, &xx, &yy))
		return;
	if (!grid_reader_in_set(gr, " \t")) {
		if (grid_reader_in_set(gr, separators)) {
			do
				gr->cx++;
			while (grid_reader_handle_wrap(gr, &xx, &yy) &&
			    grid_reader_in_set(gr, separators) && !grid_reader_in_set(gr, " \t"));
		} else {
			do
				gr->cx++;
			while (grid_reader_handle_wrap(gr, &xx, &yy) &&
			    !(grid_reader_in_set(gr, separators) || grid_reader_in_set(gr, " \t")));
		}
	}
	while (grid_reader_handle_wrap(gr, &xx, &yy) &&
	    (width = (u_int)grid_reader_in_set(gr, " \t")) != 0)
		gr->cx += width;
}

void
grid_reader_cursor_next_word_end(struct grid_reader *gr, const char *separators)
{
	u_int xx, yy;

	yy = gr->gd->hsize + gr->gd->sy - 1;

	while (grid_reader_handle_wrap(gr, &xx, &yy)) {
		if (grid_reader_in_set(gr, " \t"))
			gr->cx++;
		else if (grid_reader_in_set(gr, separators)) {
			do
				gr->cx++;
			while (grid_reader_handle_wrap(gr, &xx, &yy) &&
			    grid_reader_in_set(gr, separators) && !grid_reader_in_set(gr, " \t"));
			return;
		} else {
			do
				gr->cx++;
			while (grid_reader_handle_wrap(gr, &xx, &yy) &&
			    !(grid_reader_in_set(gr, " \t") || grid_reader_in_set(gr, separators)));
			return;
		}
	}
}

void
grid_reader_cursor_previous_word(struct grid_reader *gr, const char *separators, int already,
    int stop_at_eol)
{
	int oldx, oldy, at_eol, word_is_letters;

	/* Move back to the previous word character. */
	if (already || grid_reader_in_set(gr, " \t")) {
		for (;;) {
			if (gr->cx > 0) {
				gr->cx--;
				if (!grid_reader_in_set(gr, " \t")) {
					word_is_letters = !grid_reader_in_set(gr, separators);
					break;
				}
			} else {
				if (gr->cy == 0)
					return;
				grid_reader_cursor_up(gr);
				grid_reader_cursor_end_of_line(gr, 0, 0);

				/* Stop at the end of the line if requested. */
				if (stop_at_eol && gr->cx > 0) {
					oldx = (int)gr->cx;
					gr->cx--;
					at_eol = grid_reader_in_set(gr, " \t");
					gr->cx = (u_int)oldx;
					if (at_eol) {
						word_is_letters = 0;
						break;
					}
				}
			}
		}
	} else
		word_is_letters = !grid_reader_in_set(gr, separators);

	/* Move back to the beginning of this word. */
	do {
		oldx = (int)gr->cx;
		oldy = (int)gr->cy;
		if (gr->cx == 0) {
			if (gr->cy == 0 ||
			    (~grid_get_line(gr->gd, gr->cy - 1)->flags & GRID_LINE_WRAPPED))
				break;
			grid_reader_cursor_up(gr);
			grid_reader_cursor_end_of_line(gr, 0, 1);
		}
		if (gr->cx > 0)
			gr->cx--;
	} while (!grid_reader_in_set(gr, " \t") &&
	    word_is_letters != grid_reader_in_set(gr, separators));
	gr->cx = (u_int)oldx;
	gr->cy = (u_int)oldy;
}

static int
grid_reader_cell_equals(struct grid_cell *gc, const struct utf8_record *ud)
{
	if (gc->flags & GRID_FLAG_PADDING)
		return 0;
	if ((gc->flags & GRID_FLAG_TAB) && ud->size == 1 && *ud->data == '\t')
		return 1;
	if (gc->data.size != ud->size)
		return 0;
	return memcmp(gc->data.data, ud->data, gc->data.size) == 0;
}

int
grid_reader_cursor_jump(struct grid_reader *gr, const struct utf8_record *jc)
{
	struct grid_cell gc;
	u_int px, py, xx, yy;

	px = gr->cx;
	yy = gr->gd->hsize + gr->gd->sy - 1;

	for (py = gr->cy; py <= yy; py++) {
		xx = grid_line_length(gr->gd, py);
		while (px < xx) {
			grid_get_cell(gr->gd, px, py, &gc);
			if (grid_reader_cell_equals(&gc, jc)) {
				gr->cx = px;
				gr->cy = py;
				return 1;
			}
			px++;
		}

		if (py == yy || !(grid_get_line(gr->gd, py)->flags & GRID_LINE_WRAPPED))
			return 0;
		px = 0;
	}
	return 0;
}

int
grid_reader_cursor_jump_back(struct grid_reader *gr, const struct utf8_record *jc)
{
	struct grid_cell gc;
	u_int px, py, xx;

	xx = gr->cx + 1;

	for (py = gr->cy + 1; py > 0; py--) {
		for (px = xx; px > 0; px--) {
			grid_get_cell(gr->gd, px - 1, py - 1, &gc);
			if (grid_reader_cell_equals(&gc, jc)) {
				gr->cx = px - 1;
				gr->cy = py - 1;
				return 1;
			}
		}

		if (py == 1 || !(grid_get_line(gr->gd, py - 2)->flags & GRID_LINE_WRAPPED))
			return 0;
		xx = grid_line_length(gr->gd, py - 2);
	}
	return 0;
}

void
grid_reader_cursor_back_to_indentation(struct grid_reader *gr)
{
	struct grid_cell gc;
	u_int px, py, xx, yy, oldx, oldy;

	yy = gr->gd->hsize + gr->gd->sy - 1;
	oldx = gr->cx;
	oldy = gr->cy;
	grid_reader_cursor_start_of_line(gr, 1);

	for (py = gr->cy; py <= yy; py++) {
		xx = grid_line_length(gr->gd, py);
		for (px = 0; px < xx; px++) {
			grid_get_cell(gr->gd, px, py, &gc);
			if ((gc.data.size != 1 || *gc.data.data != ' ') &&
			    (~gc.flags & GRID_FLAG_TAB) && (~gc.flags & GRID_FLAG_PADDING)) {
				gr->cx = px;
				gr->cy = py;
				return;
			}
		}
		if (~grid_get_line(gr->gd, py)->flags & GRID_LINE_WRAPPED)
			break;
	}
	gr->cx = oldx;
	gr->cy = oldy;
}
