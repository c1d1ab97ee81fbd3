// Screens: a grid with cursor, modes, scroll region, tabs, titles and the alternate screen.
#include "guest/linux/multiplexer/vuzi.h"

/* Cleans a title or path: refuses invalid UTF-8 and makes control characters visible. */
static char *
screen_clean_name(const char *name)
{
	char *out;

	if (!utf8_text_is_valid(name))
		return NULL;
	utf8_make_visible_alloc(&out, name, VIS_OCTAL | VIS_CSTYLE | VIS_TAB | VIS_NL);
	return out;
}

static void
screen_free_titles(struct screen *s)
{
	struct screen_title_entry *title_entry;

	if (s->titles == NULL)
		return;

	while ((title_entry = TAILQ_FIRST(s->titles)) != NULL) {
		TAILQ_REMOVE(s->titles, title_entry, entry);
		free(title_entry->text);
		free(title_entry);
	}

	free(s->titles);
	s->titles = NULL;
	s->title_depth = 0;
}

void
screen_init(struct screen *s, u_int sx, u_int sy, u_int hlimit)
{
	s->grid = grid_create(sx, sy, hlimit);
	s->saved_grid = NULL;

	s->title = xstrdup("");
	s->titles = NULL;
	s->title_depth = 0;
	s->path = NULL;

	s->cstyle = SCREEN_CURSOR_DEFAULT;
	s->default_cstyle = SCREEN_CURSOR_DEFAULT;
	s->mode = MODE_CURSOR;
	s->default_mode = 0;
	s->ccolour = -1;
	s->default_ccolour = -1;
	s->tabs = NULL;
	s->sel = NULL;

	s->write_list = NULL;
	s->hyperlinks = NULL;
	s->progress_state = 0;
	s->progress_value = 0;

	screen_reinit(s);
}

void
screen_reinit(struct screen *s)
{
	s->cx = 0;
	s->cy = 0;

	s->rupper = 0;
	s->rlower = screen_size_y(s) - 1;

	s->mode = MODE_CURSOR | MODE_WRAP | (s->mode & MODE_CRLF);
	if (global_options != NULL && options_get_number(global_options, "extended-keys") == 2)
		s->mode = (s->mode & ~MODE_KEYS_EXTENDED_2) | MODE_KEYS_EXTENDED;

	if (s->saved_grid != NULL)
		screen_alternate_off(s, NULL, 0);
	s->saved_cx = UINT_MAX;
	s->saved_cy = UINT_MAX;

	screen_reset_tabs(s);

	grid_clear_lines(s->grid, s->grid->hsize, s->grid->sy, 8);

	screen_clear_selection(s);
	screen_free_titles(s);
	s->progress_state = 0;
	s->progress_value = 0;

	screen_reset_hyperlinks(s);
}

void
screen_reset_hyperlinks(struct screen *s)
{
	if (s->hyperlinks == NULL)
		s->hyperlinks = hyperlink_table_create();
	else
		hyperlink_table_clear(s->hyperlinks);
}

void
screen_free(struct screen *s)
{
	free(s->sel);
	s->sel = NULL;
	free(s->tabs);
	s->tabs = NULL;
	free(s->path);
	s->path = NULL;
	free(s->title);
	s->title = NULL;

	if (s->write_list != NULL)
		screen_write_free_list(s);

	if (s->saved_grid != NULL)
		grid_destroy(s->saved_grid);
	s->saved_grid = NULL;
	grid_destroy(s->grid);
	s->grid = NULL;

	if (s->hyperlinks != NULL)
		hyperlink_table_release(s->hyperlinks);
	s->hyperlinks = NULL;
	screen_free_titles(s);
}

void
screen_reset_tabs(struct screen *s)
{
	u_int i;

	free(s->tabs);

	if ((s->tabs = bit_alloc(screen_size_x(s))) == NULL)
		fatal("bit_alloc failed");
	for (i = 8; i < screen_size_x(s); i += 8)
		bit_set(s->tabs, i);
}

void
screen_set_cursor_style(u_int style, enum screen_cursor_style *cstyle, int *mode)
{
	switch (style) {
	case 0:
		*cstyle = SCREEN_CURSOR_DEFAULT;
		break;
	case 1:
		*cstyle = SCREEN_CURSOR_BLOCK;
		*mode |= MODE_CURSOR_BLINKING;
		break;
	case 2:
		*cstyle = SCREEN_CURSOR_BLOCK;
		*mode &= ~MODE_CURSOR_BLINKING;
		break;
	case 3:
		*cstyle = SCREEN_CURSOR_UNDERLINE;
		*mode |= MODE_CURSOR_BLINKING;
		break;
	case 4:
		*cstyle = SCREEN_CURSOR_UNDERLINE;
		*mode &= ~MODE_CURSOR_BLINKING;
		break;
	case 5:
		*cstyle = SCREEN_CURSOR_BAR;
		*mode |= MODE_CURSOR_BLINKING;
		break;
	case 6:
		*cstyle = SCREEN_CURSOR_BAR;
		*mode &= ~MODE_CURSOR_BLINKING;
		break;
	}
}

void
screen_set_default_cursor(struct screen *s, struct options *oo)
{
	int c;
	u_int style;

	/* The option is a colour name; empty (or one that does not parse) means none. */
	const char *colour = options_get_string(oo, "cursor-colour");
	c = (colour == NULL || *colour == '\0') ? -1 : colour_fromstring(colour);
	s->default_ccolour = c;

	style = (u_int)options_get_number(oo, "cursor-style");
	s->default_mode = 0;
	screen_set_cursor_style(style, &s->default_cstyle, &s->default_mode);
}

void
screen_set_cursor_colour(struct screen *s, int colour)
{
	s->ccolour = colour;
}

int
screen_set_title(struct screen *s, const char *title, int clean)
{
	char *copy;

	if (!utf8_text_is_valid(title))
		return 0;
	if (clean) {
		if ((copy = screen_clean_name(title)) == NULL)
			return 0;
	} else
		copy = xstrdup(title);
	free(s->title);
	s->title = copy;
	return 1;
}

int
screen_set_path(struct screen *s, const char *path, int clean)
{
	char *copy;

	if (!utf8_text_is_valid(path))
		return 0;
	if (clean) {
		if ((copy = screen_clean_name(path)) == NULL)
			return 0;
	} else
		copy = xstrdup(path);
	free(s->path);
	s->path = copy;
	return 1;
}

void
screen_push_title(struct screen *s)
{
	struct screen_title_entry *title_entry;

	log_debug("%s: %u", __func__, s->title_depth);
	if (s->titles == NULL) {
		s->titles = (struct screen_titles *)xmalloc(sizeof *s->titles);
		TAILQ_INIT(s->titles);
	}
	while (s->title_depth >= 10) {
		title_entry = TAILQ_LAST(s->titles, screen_titles);
		TAILQ_REMOVE(s->titles, title_entry, entry);
		free(title_entry->text);
		free(title_entry);
		s->title_depth--;
	}
	title_entry = (struct screen_title_entry *)xmalloc(sizeof *title_entry);
	title_entry->text = xstrdup(s->title);
	TAILQ_INSERT_HEAD(s->titles, title_entry, entry);
	s->title_depth++;
}

void
screen_pop_title(struct screen *s)
{
	struct screen_title_entry *title_entry;

	if (s->titles == NULL)
		return;
	log_debug("%s: %u", __func__, s->title_depth);

	title_entry = TAILQ_FIRST(s->titles);
	if (title_entry != NULL) {
		screen_set_title(s, title_entry->text, 0);

		TAILQ_REMOVE(s->titles, title_entry, entry);
		free(title_entry->text);
		free(title_entry);
		s->title_depth--;
	}
}

void
screen_set_progress(struct screen *s, u_int state, int value)
{
	s->progress_state = state;
	if (state != 3 && value >= 0)
		s->progress_value = (u_int)value;
}

static void
screen_resize_y(struct screen *s, u_int sy, int eat_empty, u_int *cy)
{
	struct grid *gd = s->grid;
	u_int needed, available, oldy, i, before;

	if (sy == 0)
		fatalx("zero size");
	oldy = screen_size_y(s);
	before = gd->hsize + oldy;

	if (sy < oldy) {
		needed = oldy - sy;

		/* Delete as many rows below the cursor as possible. */
		if (eat_empty) {
			available = oldy - 1 - s->cy;
			if (available > 0) {
				if (available > needed)
					available = needed;
				grid_view_delete_lines(gd, oldy - available, available, 8);
			}
			needed -= available;
		}

		/* Then push the top rows into the history, or drop them without one. */
		if (gd->flags & GRID_HISTORY) {
			gd->hscrolled += needed;
			gd->hsize += needed;
		} else if (needed > 0 && s->cy > 0) {
			available = s->cy;
			if (available > needed)
				available = needed;
			for (i = 0; i < available; i++)
				grid_view_delete_lines(gd, 0, 1, 8);
			(*cy) -= available;
		}
	}

	/* Rows cut off at the bottom (no history and no room above the cursor) are freed. */
	if (before > gd->hsize + sy)
		grid_free_lines(gd, gd->hsize + sy, before - (gd->hsize + sy));
	grid_adjust_lines(gd, gd->hsize + sy);

	if (sy > oldy) {
		needed = sy - oldy;

		/* Bring lines back from the history first. */
		if (gd->flags & GRID_HISTORY && gd->hscrolled > 0) {
			available = gd->hscrolled;
			if (available > needed)
				available = needed;
			gd->hscrolled -= available;
			gd->hsize -= available;
		} else
			available = 0;
		needed -= available;

		/* Then add empty lines at the bottom. */
		for (i = gd->hsize + sy - needed; i < gd->hsize + sy; i++)
			memset(grid_get_line(gd, i), 0, sizeof(struct grid_line));
	}

	gd->sy = sy;
	s->rupper = 0;
	s->rlower = screen_size_y(s) - 1;
}

static void
screen_reflow(struct screen *s, u_int new_x, u_int *cx, u_int *cy, int cursor)
{
	u_int wx, wy;

	if (cursor) {
		grid_wrap_position(s->grid, *cx, *cy, &wx, &wy);
		log_debug("%s: cursor %u,%u is %u,%u", __func__, *cx, *cy, wx, wy);
	}

	grid_reflow(s->grid, new_x);

	if (cursor) {
		grid_unwrap_position(s->grid, cx, cy, wx, wy);
		log_debug("%s: new cursor is %u,%u", __func__, *cx, *cy);
	} else {
		*cx = 0;
		*cy = s->grid->hsize;
	}
}

void
screen_resize_cursor(struct screen *s, u_int sx, u_int sy, int reflow, int eat_empty,
    int cursor)
{
	u_int cx = s->cx, cy = s->grid->hsize + s->cy;
	int had_list = (s->write_list != NULL);

	if (had_list)
		screen_write_free_list(s);

	log_debug("%s: new size %ux%u, now %ux%u (cursor %u,%u = %u,%u)", __func__, sx, sy,
	    screen_size_x(s), screen_size_y(s), s->cx, s->cy, cx, cy);

	if (sx < 1)
		sx = 1;
	if (sy < 1)
		sy = 1;

	if (sx != screen_size_x(s)) {
		s->grid->sx = sx;
		screen_reset_tabs(s);
	} else
		reflow = 0;

	if (sy != screen_size_y(s))
		screen_resize_y(s, sy, eat_empty, &cy);

	if (reflow)
		screen_reflow(s, screen_size_x(s), &cx, &cy, cursor);

	if (cy >= s->grid->hsize) {
		s->cx = cx;
		s->cy = cy - s->grid->hsize;
	} else {
		s->cx = 0;
		s->cy = 0;
	}
	if (s->cx > screen_size_x(s))
		s->cx = screen_size_x(s);
	if (s->cy > screen_size_y(s) - 1)
		s->cy = screen_size_y(s) - 1;

	log_debug("%s: cursor finished at %u,%u = %u,%u", __func__, s->cx, s->cy, cx, cy);

	if (had_list)
		screen_write_make_list(s);
}

void
screen_resize(struct screen *s, u_int sx, u_int sy, int reflow)
{
	screen_resize_cursor(s, sx, sy, reflow, 1, 1);
}

void
screen_set_selection(struct screen *s, u_int sx, u_int sy, u_int ex, u_int ey, u_int rectangle,
    int modekeys, u_int left_limit, const struct grid_cell *gc)
{
	if (s->sel == NULL)
		s->sel = (struct screen_sel *)xcalloc(1, sizeof *s->sel);

	memcpy(&s->sel->cell, gc, sizeof s->sel->cell);
	s->sel->hidden = 0;
	s->sel->rectangle = (int)rectangle;
	s->sel->modekeys = modekeys;
	s->sel->left_limit = left_limit;

	s->sel->sx = sx;
	s->sel->sy = sy;
	s->sel->ex = ex;
	s->sel->ey = ey;
}

void
screen_clear_selection(struct screen *s)
{
	free(s->sel);
	s->sel = NULL;
}

void
screen_hide_selection(struct screen *s)
{
	if (s->sel != NULL)
		s->sel->hidden = 1;
}

int
screen_check_selection(struct screen *s, u_int px, u_int py)
{
	struct screen_sel *sel = s->sel;
	u_int xx;
	int emacs;

	if (sel == NULL || sel->hidden)
		return 0;
	if (px < sel->left_limit)
		return 0;
	emacs = (sel->modekeys == 0);

	if (sel->rectangle) {
		if (sel->sy < sel->ey) {
			if (py < sel->sy || py > sel->ey)
				return 0;
		} else if (sel->sy > sel->ey) {
			if (py > sel->sy || py < sel->ey)
				return 0;
		} else {
			if (py != sel->sy)
				return 0;
		}

		if (sel->ex < sel->sx) {
			if (px < sel->ex || px > sel->sx)
				return 0;
		} else {
			if (px < sel->sx || px > sel->ex)
				return 0;
		}
	} else {
		if (sel->sy < sel->ey) {
			/* Downward selection. */
			if (py < sel->sy || py > sel->ey)
				return 0;

			if (py == sel->sy && px < sel->sx)
				return 0;

			if (emacs)
				xx = (sel->ex == 0 ? 0 : sel->ex - 1);
			else
				xx = sel->ex;
			if (py == sel->ey && px > xx)
				return 0;
		} else if (sel->sy > sel->ey) {
			/* Upward selection. */
			if (py > sel->sy || py < sel->ey)
				return 0;

			if (py == sel->ey && px < sel->ex)
				return 0;

			if (emacs)
				xx = sel->sx - 1;
			else
				xx = sel->sx;
			if (py == sel->sy && (sel->sx == 0 || px > xx))
				return 0;
		} else {
			/* One row. */
			if (py != sel->sy)
				return 0;

			if (sel->ex < sel->sx) {
				if (emacs)
					xx = sel->sx - 1;
				else
					xx = sel->sx;
				if (px > xx || px < sel->ex)
					return 0;
			} else {
				if (emacs)
					xx = (sel->ex == 0 ? 0 : sel->ex - 1);
				else
					xx = sel->ex;
				if (px < sel->sx || px > xx)
					return 0;
			}
		}
	}

	return 1;
}

int
screen_select_cell(struct screen *s, struct grid_cell *dst, const struct grid_cell *src)
{
	if (s->sel == NULL || s->sel->hidden)
		return 0;

	memcpy(dst, &s->sel->cell, sizeof *dst);
	if (COLOUR_DEFAULT(dst->fg))
		dst->fg = src->fg;
	if (COLOUR_DEFAULT(dst->bg))
		dst->bg = src->bg;
	utf8_copy_record(&dst->data, &src->data);
	dst->flags = src->flags;

	if (dst->attr & GRID_ATTR_NOATTR)
		dst->attr |= (src->attr & GRID_ATTR_CHARSET);
	else
		dst->attr |= src->attr;
	return 1;
}

int
screen_alternate_on(struct screen *s, struct grid_cell *gc, int cursor)
{
	u_int sx, sy;

	if (s->saved_grid != NULL)
		return 0;
	sx = screen_size_x(s);
	sy = screen_size_y(s);

	s->saved_grid = grid_create(sx, sy, 0);
	grid_duplicate_lines(s->saved_grid, 0, s->grid, screen_hsize(s), sy);
	if (cursor) {
		s->saved_cx = s->cx;
		s->saved_cy = s->cy;
	}
	memcpy(&s->saved_cell, gc, sizeof s->saved_cell);

	grid_view_clear(s->grid, 0, 0, sx, sy, 8);

	s->saved_flags = s->grid->flags;
	s->grid->flags &= ~GRID_HISTORY;
	return 1;
}

int
screen_alternate_off(struct screen *s, struct grid_cell *gc, int cursor)
{
	u_int sx = screen_size_x(s), sy = screen_size_y(s);

	/* Back to the saved size first, so the saved lines fit. */
	if (s->saved_grid != NULL)
		screen_resize(s, s->saved_grid->sx, s->saved_grid->sy, 0);

	if (cursor && s->saved_cx != UINT_MAX && s->saved_cy != UINT_MAX) {
		s->cx = s->saved_cx;
		s->cy = s->saved_cy;
		if (gc != NULL)
			memcpy(gc, &s->saved_cell, sizeof *gc);
	}

	if (s->saved_grid == NULL) {
		if (s->cx > screen_size_x(s) - 1)
			s->cx = screen_size_x(s) - 1;
		if (s->cy > screen_size_y(s) - 1)
			s->cy = screen_size_y(s) - 1;
		return 0;
	}

	grid_duplicate_lines(s->grid, screen_hsize(s), s->saved_grid, 0, s->saved_grid->sy);
	if (s->saved_flags & GRID_HISTORY)
		s->grid->flags |= GRID_HISTORY;
	screen_resize(s, sx, sy, 1);

	grid_destroy(s->saved_grid);
	s->saved_grid = NULL;

	if (s->cx > screen_size_x(s) - 1)
		s->cx = screen_size_x(s) - 1;
	if (s->cy > screen_size_y(s) - 1)
		s->cy = screen_size_y(s) - 1;
	return 1;
}

const char *
screen_mode_to_string(int mode)
{
	static char tmp[1024];
	static const struct {
		int bit;
		const char *name;
	} names[] = {
		{ MODE_CURSOR, "CURSOR" },
		{ MODE_INSERT, "INSERT" },
		{ MODE_KCURSOR, "KCURSOR" },
		{ MODE_KKEYPAD, "KKEYPAD" },
		{ MODE_WRAP, "WRAP" },
		{ MODE_MOUSE_STANDARD, "MOUSE_STANDARD" },
		{ MODE_MOUSE_BUTTON, "MOUSE_BUTTON" },
		{ MODE_CURSOR_BLINKING, "CURSOR_BLINKING" },
		{ MODE_CURSOR_VERY_VISIBLE, "CURSOR_VERY_VISIBLE" },
		{ MODE_CURSOR_BLINKING_SET, "CURSOR_BLINKING_SET" },
		{ MODE_MOUSE_UTF8, "MOUSE_UTF8" },
		{ MODE_MOUSE_SGR, "MOUSE_SGR" },
		{ MODE_BRACKETPASTE, "BRACKETPASTE" },
		{ MODE_FOCUSON, "FOCUSON" },
		{ MODE_MOUSE_ALL, "MOUSE_ALL" },
		{ MODE_ORIGIN, "ORIGIN" },
		{ MODE_CRLF, "CRLF" },
		{ MODE_KEYS_EXTENDED, "KEYS_EXTENDED" },
		{ MODE_KEYS_EXTENDED_2, "KEYS_EXTENDED_2" },
		{ MODE_THEME_UPDATES, "THEME_UPDATES" },
		{ MODE_SYNC, "SYNC" },
	};
	size_t i;

	if (mode == 0)
		return "NONE";
	if (mode == 0xffffff)
		return "ALL";

	*tmp = '\0';
	for (i = 0; i < nitems(names); i++) {
		if (mode & names[i].bit) {
			strlcat(tmp, names[i].name, sizeof tmp);
			strlcat(tmp, ",", sizeof tmp);
		}
	}
	if (*tmp != '\0')
		tmp[strlen(tmp) - 1] = '\0';
	return tmp;
}

const char *
screen_dump_lines(struct screen *s, int row)
{
	static char buf[16384];
	struct grid *gd = s->grid;
	struct grid_cell gc;
	size_t off = 0;
	u_int yy, xx, first, last;
	char line[16];

	first = 0;
	last = gd->hsize + gd->sy;
	if (row >= 0) {
		first = (u_int)row;
		if (first >= last)
			return "";
		last = first + 1;
	}
	buf[0] = '\0';
	for (yy = first; yy < last; yy++) {
		snprintf(line, sizeof line, "%.4d \"", (int)yy);
		if (off + strlen(line) + 3 >= sizeof buf)
			break;
		memcpy(buf + off, line, strlen(line));
		off += strlen(line);
		for (xx = 0; xx < gd->linedata[yy].cellused; xx++) {
			grid_get_cell(gd, xx, yy, &gc);
			if (gc.flags & GRID_FLAG_PADDING)
				continue;
			if (gc.flags & GRID_FLAG_TAB) {
				if (off + 3 >= sizeof buf)
					break;
				buf[off++] = '\t';
				continue;
			}
			if (off + gc.data.size + 3 >= sizeof buf)
				break;
			memcpy(buf + off, gc.data.data, gc.data.size);
			off += gc.data.size;
		}
		buf[off++] = '"';
		buf[off++] = '\n';
		buf[off] = '\0';
	}
	return buf;
}
