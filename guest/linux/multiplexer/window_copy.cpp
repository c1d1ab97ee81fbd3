// Copy mode and view mode: a pane shows a snapshot of its history and screen (copy mode), or
// output written by commands (view mode), drawn with an optional line-number gutter and
// scrolled and paged by the user.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"
#include "guest/linux/multiplexer/window_copy.h"

static struct screen *window_copy_enter(struct window_mode_entry *, struct cmd_find_state *,
    struct args *);
static struct screen *window_copy_enter_view(struct window_mode_entry *,
    struct cmd_find_state *, struct args *);
static void window_copy_release(struct window_mode_entry *);
static void window_copy_on_resize(struct window_mode_entry *, u_int, u_int);
static void window_copy_on_style_change(struct window_mode_entry *);
static const char *window_copy_key_table_name(struct window_mode_entry *);
static void window_copy_add_formats(struct window_mode_entry *, struct format_tree *);
static struct screen *window_copy_backing_screen(struct window_mode_entry *);
static void window_copy_refresh_tick(int, short, void *);
static void window_copy_drag_repeat(int, short, void *);

const struct window_mode window_copy_mode = {
	.name = "copy-mode",
	.default_format = NULL,
	.flags = 0,
	.init = window_copy_enter,
	.free = window_copy_release,
	.resize = window_copy_on_resize,
	.update = NULL,
	.style_changed = window_copy_on_style_change,
	.key = NULL,
	.key_table = window_copy_key_table_name,
	.command = window_copy_run_command,
	.formats = window_copy_add_formats,
	.get_screen = window_copy_backing_screen,
};

const struct window_mode window_view_mode = {
	.name = "view-mode",
	.default_format = NULL,
	.flags = 0,
	.init = window_copy_enter_view,
	.free = window_copy_release,
	.resize = window_copy_on_resize,
	.update = NULL,
	.style_changed = window_copy_on_style_change,
	.key = NULL,
	.key_table = window_copy_key_table_name,
	.command = window_copy_run_command,
	.formats = window_copy_add_formats,
	.get_screen = window_copy_backing_screen,
};

/* The mode's state when the pane's first mode is copy or view mode, else null. */
struct copy_mode_data *
window_copy_state(struct window_pane *wp)
{
	struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);

	if (wme == NULL || (wme->mode != &window_copy_mode && wme->mode != &window_view_mode))
		return NULL;
	return (struct copy_mode_data *)wme->data;
}

static struct copy_mode_data *
window_copy_new_data(struct window_mode_entry *wme)
{
	struct window_pane *wp = wme->wp;
	struct copy_mode_data *data;

	data = new copy_mode_data();
	wme->data = data;
	data->wme = wme;

	data->cursor_drag = 0;
	data->line_select = 0;
	data->select_unit = COPY_SELECT_CHAR;
	if (wp->searchstr != NULL) {
		data->search_type = COPY_SEARCH_UP;
		data->search_regex = wp->searchregex;
		data->search_string = xstrdup(wp->searchstr);
	} else {
		data->search_type = COPY_SEARCH_OFF;
		data->search_regex = 0;
		data->search_string = NULL;
	}
	data->search_count = -1;
	data->search_all = 1;
	data->search_x = data->search_y = data->search_o = -1;
	data->jump_type = COPY_JUMP_OFF;
	data->line_numbers = 1;

	screen_init(&data->screen, wp->sx, wp->sy, 0);
	screen_set_default_cursor(&data->screen, wp->options);
	data->mode_keys = (int)options_get_number(wp->window->options, "mode-keys");

	evtimer_set(&data->drag_timer, window_copy_drag_repeat, wme);
	evtimer_set(&data->refresh_timer, window_copy_refresh_tick, wme);
	return data;
}

/*
 * A copy of the source's history and screen, resized to the mode's screen. With trim, empty
 * lines at the bottom are left out (the mode shows another pane's content).
 */
struct screen *
window_copy_clone_screen(struct screen *src, struct screen *hint, u_int *cx, u_int *cline,
    int trim)
{
	struct screen *dst;
	const struct grid_line *gl;
	u_int sy, wx, wy;
	int reflow;

	dst = (struct screen *)xcalloc(1, sizeof *dst);

	sy = screen_hsize(src) + screen_size_y(src);
	if (trim) {
		while (sy > screen_hsize(src) + 1) {
			gl = grid_peek_line(src->grid, sy - 1);
			if (gl == NULL || gl->cellused != 0)
				break;
			sy--;
		}
	}
	log_debug("%s: target screen is %ux%u, source %ux%u", __func__, screen_size_x(src), sy,
	    screen_size_x(hint), screen_hsize(src) + screen_size_y(src));
	screen_init(dst, screen_size_x(src), sy, screen_hlimit(src));

	/* The history is copied as history, so the new screen's visible part is what is left. */
	grid_duplicate_lines(dst->grid, 0, src->grid, 0, sy);
	dst->grid->sy = sy - screen_hsize(src);
	dst->grid->hsize = screen_hsize(src);
	dst->grid->hscrolled = src->grid->hscrolled;
	if (src->cy > dst->grid->sy - 1) {
		dst->cx = 0;
		dst->cy = dst->grid->sy - 1;
	} else {
		dst->cx = src->cx;
		dst->cy = src->cy;
	}

	if (cx != NULL && cline != NULL) {
		*cx = dst->cx;
		*cline = screen_hsize(dst) + dst->cy;
		reflow = (screen_size_x(hint) != screen_size_x(dst));
		if (reflow)
			grid_wrap_position(dst->grid, *cx, *cline, &wx, &wy);
		screen_resize_cursor(dst, screen_size_x(hint), screen_size_y(hint), 1, 0, 0);
		if (reflow)
			grid_unwrap_position(dst->grid, cx, cline, wx, wy);
	} else
		screen_resize_cursor(dst, screen_size_x(hint), screen_size_y(hint), 1, 0, 0);
	return dst;
}

static void
window_copy_record_counters(struct copy_mode_data *data, struct grid *gd)
{
	data->pane_added = gd->hadded;
	data->pane_dropped = gd->hcollected;
	data->pane_generation = gd->generation;
}

static struct screen *
window_copy_enter(struct window_mode_entry *wme, struct cmd_find_state *,
    struct args *args)
{
	struct window_pane *wp = wme->swp;
	struct copy_mode_data *data;
	struct screen *base = &wp->base;
	u_int cx, cy;

	data = window_copy_new_data(wme);
	data->backing = window_copy_clone_screen(base, &data->screen, &cx, &cy,
	    wme->swp != wme->wp);
	window_copy_record_counters(data, base->grid);

	data->cx = cx;
	if (cy < screen_hsize(data->backing)) {
		data->cy = 0;
		data->oy = screen_hsize(data->backing) - cy;
	} else {
		data->cy = cy - screen_hsize(data->backing);
		data->oy = 0;
	}

	data->scroll_exit = args != NULL && args_has(args, 'e');
	data->hide_position = args != NULL && args_has(args, 'H');

	if (base->hyperlinks != NULL) {
		if (data->screen.hyperlinks != NULL)
			hyperlink_table_release(data->screen.hyperlinks);
		data->screen.hyperlinks = hyperlink_table_share(base->hyperlinks);
	}
	data->screen.cx = window_copy_gutter_shift(data, data->cx, screen_size_x(&data->screen));
	data->screen.cy = data->cy;
	data->mx = data->cx;
	data->my = screen_hsize(data->backing) + data->cy - data->oy;
	data->show_mark = 0;

	struct screen_writer ctx;
	screen_write_start(&ctx, &data->screen);
	for (u_int i = 0; i < screen_size_y(&data->screen); i++)
		window_copy_draw_row(data, &ctx, i);
	screen_write_cursormove(&ctx, (int)data->screen.cx, (int)data->cy, 0);
	screen_write_stop(&ctx);

	data->recentre_state = 1;
	data->recentre_line = 0;
	return &data->screen;
}

static struct screen *
window_copy_enter_view(struct window_mode_entry *wme, struct cmd_find_state *, struct args *)
{
	struct window_pane *wp = wme->wp;
	struct copy_mode_data *data;
	u_int sx = screen_size_x(&wp->base);

	data = window_copy_new_data(wme);
	data->line_numbers = 0;
	data->view_mode = 1;

	data->backing = (struct screen *)xcalloc(1, sizeof *data->backing);
	screen_init(data->backing, sx, screen_size_y(&wp->base), UINT_MAX);
	data->parser = input_init(NULL, NULL, NULL, NULL);
	data->mx = data->cx;
	data->my = screen_hsize(data->backing) + data->cy - data->oy;
	data->show_mark = 0;
	return &data->screen;
}

static void
window_copy_release(struct window_mode_entry *wme)
{
	struct copy_mode_data *data = (struct copy_mode_data *)wme->data;

	evtimer_del(&data->drag_timer);
	evtimer_del(&data->refresh_timer);

	free(data->search_marks);
	free(data->search_string);
	free(data->jump_char);

	if (data->parser != NULL)
		input_free(data->parser);
	screen_free(data->backing);
	free(data->backing);
	screen_free(&data->screen);
	delete data;
}

static void
window_copy_on_resize(struct window_mode_entry *wme, u_int sx, u_int sy)
{
	struct copy_mode_data *data = (struct copy_mode_data *)wme->data;
	struct screen *s = &data->screen;
	struct grid *gd;
	u_int line, wx, wy;

	screen_resize(s, sx, sy, 0);

	line = screen_hsize(data->backing) + data->cy;
	if (data->oy > line)
		data->oy = line;
	line -= data->oy;

	gd = data->backing->grid;
	if (screen_size_x(data->backing) == sx) {
		screen_resize_cursor(data->backing, sx, sy, 1, 0, 0);
		/* The backing's width did not change, so lines keep their place. */
	} else {
		grid_wrap_position(gd, data->cx, line, &wx, &wy);
		screen_resize_cursor(data->backing, sx, sy, 1, 0, 0);
		grid_unwrap_position(data->backing->grid, &data->cx, &line, wx, wy);
	}

	u_int hsize = screen_hsize(data->backing);
	if (line >= hsize) {
		data->cy = line - hsize;
		data->oy = 0;
	} else {
		data->cy = 0;
		data->oy = hsize - line;
	}
	if (data->cy >= sy)
		data->cy = sy - 1;

	window_copy_rebuild_view(data);
	window_copy_repaint_rows(data, 0, screen_size_y(s));
}

static void
window_copy_on_style_change(struct window_mode_entry *wme)
{
	struct copy_mode_data *data = (struct copy_mode_data *)wme->data;

	if (window_copy_selection_exists(data))
		window_copy_apply_selection(data, 0, 1);
	window_copy_repaint_rows(data, 0, screen_size_y(&data->screen));
}

static const char *
window_copy_key_table_name(struct window_mode_entry *wme)
{
	if (options_get_number(wme->wp->window->options, "mode-keys") == 1)
		return "copy-mode-vi";
	return "copy-mode";
}

static struct screen *
window_copy_backing_screen(struct window_mode_entry *wme)
{
	return ((struct copy_mode_data *)wme->data)->backing;
}

void
window_copy_rebuild_view(struct copy_mode_data *data)
{
	struct screen_writer ctx;

	window_copy_drop_selection(data);
	free(data->search_marks);
	data->search_marks = NULL;
	data->search_count = -1;

	screen_write_start(&ctx, &data->screen);
	for (u_int i = 0; i < screen_size_y(&data->screen); i++)
		window_copy_draw_row(data, &ctx, i);
	screen_write_stop(&ctx);

	data->search_x = (int)data->cx;
	data->search_y = (int)data->cy;
	data->search_o = (int)data->oy;
}

/* The line's length for cursor movement: vi stops on the last character, emacs after it. */
u_int
window_copy_line_length(struct copy_mode_data *data, u_int line, int plain)
{
	u_int len = grid_line_length(data->backing->grid, line);

	if (plain || data->mode_keys != 1 || len == 0)
		return len;
	return len - 1;
}

/* Appends a line of text to a pane in view mode. */
void
window_copy_add(struct window_pane *wp, int parse, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	window_copy_add_va(wp, parse, fmt, ap);
	va_end(ap);
}

void
window_copy_add_va(struct window_pane *wp, int parse, const char *fmt, va_list ap)
{
	struct copy_mode_data *data = window_copy_state(wp);
	struct screen *backing;
	struct screen_writer ctx;
	struct grid_cell gc;
	u_int old_hsize, old_cy;
	char *text;

	if (data == NULL || !data->view_mode)
		return;
	backing = data->backing;
	old_hsize = screen_hsize(backing);
	old_cy = backing->cy;

	memcpy(&gc, &grid_default_cell, sizeof gc);
	screen_write_start(&ctx, backing);
	if (data->backing_written) {
		screen_write_carriagereturn(&ctx);
		screen_write_linefeed(&ctx, 0, 8);
	} else
		data->backing_written = 1;
	if (parse) {
		xvasprintf(&text, fmt, ap);
		screen_write_stop(&ctx);
		input_parse_screen(data->parser, backing, NULL, NULL, (u_char *)text,
		    strlen(text));
		free(text);
	} else {
		screen_write_vnputs(&ctx, 0, &gc, fmt, ap);
		screen_write_stop(&ctx);
	}

	/* The view stays on the same lines while output grows below it. */
	data->oy += screen_hsize(backing) - old_hsize;

	screen_write_start_pane(&ctx, wp, &data->screen);
	if (screen_hsize(backing) != 0)
		window_copy_draw_row(data, &ctx, 0);
	for (u_int row = old_cy; row <= backing->cy && row < screen_size_y(&data->screen);
	     row++)
		window_copy_draw_row(data, &ctx, row);
	screen_write_stop(&ctx);
}

void
window_copy_scroll_offsets(struct window_pane *wp, u_int *from_top, u_int *history)
{
	struct copy_mode_data *data = window_copy_state(wp);

	if (data == NULL) {
		*from_top = *history = 0;
		return;
	}
	*history = screen_hsize(data->backing);
	*from_top = *history - data->oy;
}

/*
 * Takes the pane's current screen into the backing again. When the pane only gained (and
 * possibly lost old) history lines since the last time, only the new lines are copied.
 */
void
window_copy_refresh_backing(struct copy_mode_data *data, int follow)
{
	struct window_mode_entry *wme = data->wme;
	struct window_pane *wp = wme->swp;
	struct grid *pane = wp->base.grid, *gd = data->backing->grid;
	u_int old_hsize = gd->hsize, old_oy, top, sy = screen_size_y(&data->screen);

	if (data->oy > gd->hsize)
		data->oy = gd->hsize;
	old_oy = data->oy;

	int incremental = 0;
	u_int added = pane->hadded - data->pane_added;
	u_int dropped = pane->hcollected - data->pane_dropped;
	if (!data->view_mode && wme->swp == wme->wp && pane->sx == gd->sx && pane->sy == gd->sy &&
	    pane->generation == data->pane_generation && (int)added >= 0 &&
	    (int)dropped >= 0 && dropped <= gd->hsize &&
	    gd->hsize + added - dropped == pane->hsize)
		incremental = 1;

	if (incremental) {
		u_int old_total = gd->hsize + gd->sy, kept = gd->hsize - dropped;
		u_int new_total = pane->hsize + pane->sy;

		/* Forget the oldest lines the pane dropped and the visible lines, then grow. */
		grid_free_lines(gd, 0, dropped);
		memmove(&gd->linedata[0], &gd->linedata[dropped],
		    (old_total - dropped) * sizeof *gd->linedata);
		grid_free_lines(gd, kept, old_total - dropped - kept);
		grid_adjust_lines(gd, new_total);
		if (new_total > old_total - dropped) {
			memset(&gd->linedata[old_total - dropped], 0,
			    (new_total - (old_total - dropped)) * sizeof *gd->linedata);
		}
		gd->hsize = pane->hsize;
		if (added != 0)
			grid_duplicate_lines(gd, kept, pane, kept, added);
		grid_duplicate_lines(gd, pane->hsize, pane, pane->hsize, pane->sy);
		gd->hsize = pane->hsize;
		gd->hscrolled = pane->hscrolled;
		if (wp->base.cy >= gd->sy) {
			data->backing->cx = 0;
			data->backing->cy = gd->sy - 1;
		} else {
			data->backing->cx = wp->base.cx;
			data->backing->cy = wp->base.cy;
		}
	} else {
		screen_free(data->backing);
		free(data->backing);
		data->backing = window_copy_clone_screen(&wp->base, &data->screen, NULL, NULL,
		    wme->swp != wme->wp);
		gd = data->backing->grid;
	}

	if (follow) {
		data->cy = sy - 1;
		data->cx = grid_line_length(gd, gd->hsize + data->cy);
		data->oy = 0;
	} else {
		/* The same top line stays on top, unless the pane has dropped it since. */
		top = old_hsize - old_oy;
		if (pane->generation != data->pane_generation || (int)dropped < 0 ||
		    dropped > top) {
			data->oy = gd->hsize;
			data->cy = 0;
		} else if (top - dropped <= gd->hsize)
			data->oy = gd->hsize - (top - dropped);
		else
			data->oy = 0;
	}
	window_copy_record_counters(data, pane);
	window_copy_rebuild_view(data);
}

static void
window_copy_refresh_once(struct copy_mode_data *data)
{
	struct window_pane *wp = data->wme->wp;
	int follow = (data->oy == 0 && data->cy == screen_size_y(&data->screen) - 1);

	window_copy_refresh_backing(data, follow);
	window_copy_repaint_rows(data, 0, screen_size_y(&data->screen));
	wp->flags &= ~PANE_UNSEENCHANGES;
	wp->flags |= PANE_REDRAW;
}

static void
window_copy_refresh_arm(struct copy_mode_data *data)
{
	struct timeval tv = { 0, 50000 };

	evtimer_del(&data->refresh_timer);
	evtimer_add(&data->refresh_timer, &tv);
}

static void
window_copy_refresh_tick(int, short, void *arg)
{
	struct window_mode_entry *wme = (struct window_mode_entry *)arg;
	struct copy_mode_data *data = (struct copy_mode_data *)wme->data;
	struct window_pane *wp = wme->wp;

	if (TAILQ_FIRST(&wp->modes) != wme || !data->refresh_active)
		return;
	if ((wp->flags & PANE_UNSEENCHANGES) && !window_copy_selection_exists(data) &&
	    data->cursor_drag == 0)
		window_copy_refresh_once(data);
	window_copy_refresh_arm(data);
}

/* Whether refresh can follow this mode's pane: copy mode on its own pane only. */
static int
window_copy_can_refresh(struct copy_mode_data *data)
{
	return !data->view_mode && data->wme->swp == data->wme->wp;
}

int
window_copy_set_refresh(struct copy_mode_data *data, int how)
{
	int on = (how == 2) ? !data->refresh_active : how;

	if (on && window_copy_can_refresh(data)) {
		data->refresh_active = 1;
		window_copy_refresh_arm(data);
	} else if (!on) {
		data->refresh_active = 0;
		evtimer_del(&data->refresh_timer);
	}
	return data->refresh_active;
}

int
window_copy_refresh_now(struct copy_mode_data *data)
{
	if (!window_copy_can_refresh(data))
		return 0;
	window_copy_refresh_once(data);
	return 1;
}

static void
window_copy_drag_repeat(int, short, void *)
{
	/* Mouse auto-scroll comes with mouse selection. */
}

/* ---- format keys ---- */

static struct copy_mode_data *
window_copy_format_data(struct format_tree *ft)
{
	struct window_pane *wp = format_get_pane(ft);

	return wp != NULL ? window_copy_state(wp) : NULL;
}

static char *
window_copy_format_word(struct format_tree *ft)
{
	struct copy_mode_data *data = window_copy_format_data(ft);
	u_int line;

	if (data == NULL)
		return NULL;
	line = screen_hsize(data->backing) + data->cy - data->oy;
	return format_grid_word(data->backing->grid, data->cx, line);
}

static char *
window_copy_format_line(struct format_tree *ft)
{
	struct copy_mode_data *data = window_copy_format_data(ft);

	if (data == NULL)
		return NULL;
	return format_grid_line(data->backing->grid,
	    screen_hsize(data->backing) + data->cy - data->oy);
}

static char *
window_copy_format_hyperlink(struct format_tree *ft)
{
	struct copy_mode_data *data = window_copy_format_data(ft);

	if (data == NULL)
		return NULL;
	return format_grid_hyperlink(data->screen.grid,
	    window_copy_gutter_shift(data, data->cx, screen_size_x(&data->screen)), data->cy,
	    &data->screen);
}

static char *
window_copy_format_search_match(struct format_tree *)
{
	/* The match under the cursor comes with search. */
	return NULL;
}

static void
window_copy_add_formats(struct window_mode_entry *wme, struct format_tree *ft)
{
	struct copy_mode_data *data = (struct copy_mode_data *)wme->data;
	struct screen *backing = data->backing;
	const struct grid_line *gl;
	u_int hsize = screen_hsize(backing), sy = screen_size_y(&data->screen);
	int absolute;

	gl = grid_peek_line(backing->grid, hsize - data->oy);
	format_add(ft, "top_line_time", "%llu",
	    gl != NULL ? (unsigned long long)grid_line_time(gl) : 0ULL);
	format_add(ft, "brisel_selection_extension", "1");
	format_add(ft, "scroll_position", "%u", data->oy);

	absolute = window_copy_line_numbers_shown(data) &&
	    window_copy_line_number_option(data) >= COPY_LINE_NUMBERS_ABSOLUTE;
	if (absolute) {
		format_add(ft, "copy_position", "%u", hsize - data->oy + 1);
		format_add(ft, "copy_position_limit", "%u", hsize + sy);
	} else {
		format_add(ft, "copy_position", "%u", data->oy);
		format_add(ft, "copy_position_limit", "%u", hsize);
	}
	format_add(ft, "copy_line_numbers", "%d", window_copy_line_numbers_shown(data));
	format_add(ft, "refresh_active", "%d", data->refresh_active);
	format_add(ft, "rectangle_toggle", "%d", data->rectangle);
	format_add(ft, "copy_cursor_x", "%u", data->cx);
	format_add(ft, "copy_cursor_y", "%u", data->cy);

	if (window_copy_selection_exists(data)) {
		format_add(ft, "selection_start_x", "%u", data->selx);
		format_add(ft, "selection_start_y", "%u", data->sely);
		format_add(ft, "selection_end_x", "%u", data->endselx);
		format_add(ft, "selection_end_y", "%u", data->endsely);
		format_add(ft, "selection_active", "%d", data->cursor_drag != 0);
		format_add(ft, "selection_present", "%d",
		    data->selx != data->endselx || data->sely != data->endsely);
	} else {
		format_add(ft, "selection_active", "0");
		format_add(ft, "selection_present", "0");
	}
	static const char *units[] = { "char", "word", "line" };
	format_add(ft, "selection_mode", "%s", units[data->select_unit]);

	format_add(ft, "search_present", "%d", data->search_marks != NULL);
	format_add(ft, "search_timed_out", "%d", data->timed_out);
	if (data->search_count != -1) {
		format_add(ft, "search_count", "%d", data->search_count);
		format_add(ft, "search_count_partial", "%d", data->search_more);
	}
	format_add_callback(ft, "search_match", window_copy_format_search_match);
	format_add_callback(ft, "copy_cursor_word", window_copy_format_word);
	format_add_callback(ft, "copy_cursor_line", window_copy_format_line);
	format_add_callback(ft, "copy_cursor_hyperlink", window_copy_format_hyperlink);
}

char *
window_copy_get_word(struct window_pane *wp, u_int x, u_int y)
{
	struct copy_mode_data *data = window_copy_state(wp);

	if (data == NULL)
		return NULL;
	return format_grid_word(data->backing->grid, x,
	    y + screen_hsize(data->backing) - data->oy);
}

char *
window_copy_get_line(struct window_pane *wp, u_int y)
{
	struct copy_mode_data *data = window_copy_state(wp);

	if (data == NULL)
		return NULL;
	return format_grid_line(data->backing->grid, y + screen_hsize(data->backing) - data->oy);
}

char *
window_copy_get_hyperlink(struct window_pane *wp, u_int x, u_int y)
{
	struct copy_mode_data *data = window_copy_state(wp);

	if (data == NULL)
		return NULL;
	return format_grid_hyperlink(data->screen.grid, x, y, wp->screen);
}

/* ---- selection ---- */

int
window_copy_selection_exists(struct copy_mode_data *data)
{
	return data->screen.sel != NULL;
}

void
window_copy_clear_selection(struct copy_mode_data *data)
{
	screen_clear_selection(&data->screen);
	data->cursor_drag = 0;
	data->line_select = 0;
	data->select_unit = COPY_SELECT_CHAR;
}

static u_int
window_copy_cursor_line(struct copy_mode_data *data)
{
	return screen_hsize(data->backing) - data->oy + data->cy;
}

/* Where the cursor may rest on a line: vi on the last character, emacs after it. */
static u_int
window_copy_rest_limit(struct copy_mode_data *data, u_int line)
{
	if (data->mode_keys == 1)
		return grid_line_last_character(data->backing->grid, line);
	return grid_line_length(data->backing->grid, line);
}

/* The start of the word at a position (an already-started word is not skipped). */
static void
window_copy_word_start_at(struct copy_mode_data *data, u_int *x, u_int *y)
{
	struct grid_reader gr;

	grid_reader_start(&gr, data->backing->grid, *x, *y);
	grid_reader_cursor_previous_word(&gr, data->separators, 0, 1);
	grid_reader_get_cursor(&gr, x, y);
}

/* The end of the next word, with the vi rules of next-word-end. */
static void
window_copy_word_end_at(struct copy_mode_data *data, const char *separators, u_int *x, u_int *y)
{
	struct grid_reader gr;

	grid_reader_start(&gr, data->backing->grid, *x, *y);
	if (data->mode_keys == 1) {
		if (!grid_reader_in_set(&gr, " \t"))
			grid_reader_cursor_right(&gr, 0, 0, 0);
		grid_reader_cursor_next_word_end(&gr, separators);
		grid_reader_cursor_left(&gr, 1);
	} else
		grid_reader_cursor_next_word_end(&gr, separators);
	grid_reader_get_cursor(&gr, x, y);
}

static void
window_copy_write_end(struct copy_mode_data *data, u_int x, u_int y)
{
	if (data->cursor_drag == 1) {
		data->endselx = x;
		data->endsely = y;
	} else if (data->cursor_drag == 2) {
		data->selx = x;
		data->sely = y;
	}
}

/* Moves the end that follows the cursor, by the unit of the selection. */
static void
window_copy_sync_selection(struct copy_mode_data *data, int no_reset)
{
	struct grid *gd = data->backing->grid;
	u_int xx = data->cx, yy = window_copy_cursor_line(data);

	if (data->select_unit == COPY_SELECT_CHAR || no_reset) {
		window_copy_write_end(data, xx, yy);
		return;
	}
	if (data->select_unit == COPY_SELECT_WORD) {
		if (data->dy > yy || (data->dy == yy && data->dx > xx)) {
			window_copy_word_start_at(data, &xx, &yy);
			data->endselx = data->endselrx;
			data->endsely = data->endselry;
			data->selx = xx;
			data->sely = yy;
		} else {
			struct grid_reader gr;
			grid_reader_start(&gr, gd, xx, yy);
			grid_reader_cursor_right(&gr, 0, 0, 1);
			if (xx >= grid_line_length(gd, yy) || !grid_reader_in_set(&gr, " \t"))
				window_copy_word_end_at(data, data->separators, &xx, &yy);
			data->selx = data->selrx;
			data->sely = data->selry;
			data->endselx = xx;
			data->endsely = yy;
		}
		return;
	}
	if (data->dy > yy) {
		data->endselx = data->endselrx;
		data->endsely = data->endselry;
		data->selx = 0;
		data->sely = yy;
	} else {
		if (yy < data->endselry)
			yy = data->endselry;
		data->selx = data->selrx;
		data->sely = data->selry;
		data->endselx = grid_line_length(gd, yy);
		data->endsely = yy;
	}
}

/* Shows the selection on the mode screen; 0 when it lies wholly above or below the view. */
int
window_copy_apply_selection(struct copy_mode_data *data, int may_redraw, int no_reset)
{
	struct window_pane *wp = data->wme->wp;
	struct screen *s = &data->screen;
	struct format_tree *ft;
	struct grid_cell gc;
	u_int sx = screen_size_x(s), sy = screen_size_y(s), top, gutter;
	u_int startx, starty, endx, endy;
	int start_side, end_side; /* -1 above the view, 1 below, 0 on it */

	window_copy_sync_selection(data, no_reset);

	top = screen_hsize(data->backing) - data->oy;
	auto clip = [&](u_int x, u_int y, u_int *cx, u_int *cy) {
		if (y < top) {
			*cy = 0;
			*cx = data->rectangle ? x : 0;
			return -1;
		}
		if (y > top + sy - 1) {
			*cy = sy - 1;
			*cx = data->rectangle ? x : sx - 1;
			return 1;
		}
		*cy = y - top;
		*cx = x;
		return 0;
	};
	start_side = clip(data->selx, data->sely, &startx, &starty);
	end_side = clip(data->endselx, data->endsely, &endx, &endy);
	if (start_side != 0 && start_side == end_side) {
		screen_hide_selection(s);
		return 0;
	}

	ft = format_create(NULL, NULL, (int)(0x80000000U | wp->id), 0);
	format_defaults(ft, NULL, NULL, NULL, wp);
	style_apply(&gc, wp->window->options, "copy-mode-selection-style", ft);
	gc.flags |= GRID_FLAG_NOPALETTE;
	format_free(ft);

	gutter = window_copy_gutter_width(data);
	screen_set_selection(s, startx + gutter, starty, endx + gutter, endy, data->rectangle,
	    data->mode_keys, gutter < sx - 1 ? gutter : sx - 1, &gc);

	if (may_redraw && data->rectangle) {
		u_int other = data->cursor_drag == 2 ? endy : starty;
		u_int first = other < data->cy ? other : data->cy;
		u_int last = other < data->cy ? data->cy : other;
		window_copy_repaint_rows(data, first, last - first + 1);
	}
	return 1;
}

/* Shows the selection again after the view or the cursor moved. */
void
window_copy_reapply_selection(struct copy_mode_data *data, int no_reset)
{
	if (window_copy_selection_exists(data))
		window_copy_apply_selection(data, 0, no_reset);
}

void
window_copy_begin_selection_at_cursor(struct copy_mode_data *data)
{
	data->selx = data->endselx = data->cx;
	data->sely = data->endsely = window_copy_cursor_line(data);
	data->cursor_drag = 1;
	window_copy_apply_selection(data, 1, 0);
}

void
window_copy_drop_selection(struct copy_mode_data *data)
{
	u_int line = window_copy_cursor_line(data), limit;

	window_copy_clear_selection(data);
	limit = data->rectangle ? grid_line_length(data->backing->grid, line) :
				  window_copy_rest_limit(data, line);
	if (data->cx > limit)
		data->cx = limit;
}

/* The single way the cursor is placed; the rows that show a change are repainted. */
void
window_copy_move_cursor(struct copy_mode_data *data, u_int x, u_int y)
{
	struct screen *s = &data->screen;
	u_int sx = screen_size_x(s), sy = screen_size_y(s), old_cx = data->cx, old_cy = data->cy;
	u_int width = sx - window_copy_gutter_width(data);

	if (!data->rectangle && y < sy) {
		u_int limit = window_copy_rest_limit(data, screen_hsize(data->backing) -
			data->oy + y);
		if (x > limit)
			x = limit;
	}
	data->cx = x;
	data->cy = y;

	if (window_copy_line_numbers_shown(data)) {
		if (window_copy_selection_exists(data) || data->line_select != 0 ||
		    old_cy != y || old_cx >= width || x >= width)
			window_copy_repaint_rows(data, 0, sy);
		else
			window_copy_place_cursor(data);
		return;
	}
	const char *style = options_get_string(data->wme->wp->window->options,
	    "copy-mode-current-line-style");
	if (old_cy != y && strcmp(style, "default") != 0) {
		window_copy_repaint_rows(data, old_cy, 1);
		window_copy_repaint_rows(data, y, 1);
		return;
	}
	if (old_cx >= width)
		window_copy_repaint_rows(data, old_cy, 1);
	if (x >= width)
		window_copy_repaint_rows(data, y, 1);
	window_copy_place_cursor(data);
}

/* After a motion: the view follows the cursor's new line, and the selection its end. */
static void
window_copy_motion_done(struct copy_mode_data *data, u_int x, u_int line, int no_reset = 0)
{
	u_int sy = screen_size_y(&data->screen), top = screen_hsize(data->backing) - data->oy;
	u_int old_cy = data->cy, y;

	if (line < top) {
		window_copy_scroll_back(data, top - line);
		y = 0;
	} else if (line > top + sy - 1) {
		window_copy_scroll_forward(data, line - (top + sy - 1));
		y = sy - 1;
	} else
		y = line - top;
	window_copy_move_cursor(data, x, y);
	if (window_copy_selection_exists(data)) {
		window_copy_apply_selection(data, 1, no_reset);
		u_int first = old_cy < data->cy ? old_cy : data->cy;
		u_int last = old_cy < data->cy ? data->cy : old_cy;
		window_copy_repaint_rows(data, first, last - first + 1);
	}
}

static void
window_copy_reader_start(struct copy_mode_data *data, struct grid_reader *gr)
{
	grid_reader_start(gr, data->backing->grid, data->cx, window_copy_cursor_line(data));
}

static void
window_copy_reader_done(struct copy_mode_data *data, struct grid_reader *gr)
{
	u_int x, line;

	grid_reader_get_cursor(gr, &x, &line);
	window_copy_motion_done(data, x, line);
}

void
window_copy_cursor_left(struct copy_mode_data *data)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_left(&gr, 1);
	window_copy_reader_done(data, &gr);
}

void
window_copy_cursor_right(struct copy_mode_data *data)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_right(&gr, 1, window_copy_selection_exists(data) && data->rectangle,
	    data->mode_keys != 1);
	window_copy_reader_done(data, &gr);
}

void
window_copy_cursor_line_start(struct copy_mode_data *data)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_start_of_line(&gr, 1);
	window_copy_reader_done(data, &gr);
}

void
window_copy_cursor_line_end(struct copy_mode_data *data)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_end_of_line(&gr, 1, window_copy_selection_exists(data) &&
	    data->rectangle);
	window_copy_reader_done(data, &gr);
}

static void
window_copy_back_to_indentation(struct copy_mode_data *data)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_back_to_indentation(&gr);
	window_copy_reader_done(data, &gr);
}

void
window_copy_word_next(struct copy_mode_data *data, const char *separators)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_next_word(&gr, separators);
	window_copy_reader_done(data, &gr);
}

void
window_copy_word_end(struct copy_mode_data *data, const char *separators, int no_reset)
{
	u_int x = data->cx, line = window_copy_cursor_line(data);

	window_copy_word_end_at(data, separators, &x, &line);
	window_copy_motion_done(data, x, line, no_reset);
}

void
window_copy_word_previous(struct copy_mode_data *data, const char *separators, int already)
{
	struct grid_reader gr;

	window_copy_reader_start(data, &gr);
	grid_reader_cursor_previous_word(&gr, separators, already, data->mode_keys != 1);
	window_copy_reader_done(data, &gr);
}

/* The jumps: 1 when the character was found (the cursor moved). */
static int
window_copy_jump(struct copy_mode_data *data, int type)
{
	struct grid_reader gr;
	struct utf8_record *jc;
	int found;

	if (data->jump_char == NULL)
		return 0;
	jc = utf8_fromcstr(data->jump_char);
	window_copy_reader_start(data, &gr);
	switch (type) {
	case COPY_JUMP_FORWARD:
		grid_reader_cursor_right(&gr, 0, 1, 0);
		found = grid_reader_cursor_jump(&gr, jc);
		break;
	case COPY_JUMP_BACKWARD:
		grid_reader_cursor_left(&gr, 0);
		found = grid_reader_cursor_jump_back(&gr, jc);
		break;
	case COPY_JUMP_TO_FORWARD:
		grid_reader_cursor_right(&gr, 0, 1, 0);
		grid_reader_cursor_right(&gr, 0, 1, 0);
		found = grid_reader_cursor_jump(&gr, jc);
		if (found)
			grid_reader_cursor_left(&gr, 0);
		break;
	default: /* to backward */
		grid_reader_cursor_left(&gr, 0);
		grid_reader_cursor_left(&gr, 0);
		found = grid_reader_cursor_jump_back(&gr, jc);
		if (found)
			grid_reader_cursor_right(&gr, 0, 1, 0);
		break;
	}
	free(jc);
	if (found)
		window_copy_reader_done(data, &gr);
	return found;
}

void
window_copy_set_rectangle(struct copy_mode_data *data, int on)
{
	u_int line = window_copy_cursor_line(data), limit;

	data->rectangle = on;
	limit = on ? grid_line_length(data->backing->grid, line) :
		     window_copy_rest_limit(data, line);
	if (data->cx > limit)
		data->cx = limit;
	window_copy_reapply_selection(data, 0);
	window_copy_repaint_rows(data, 0, screen_size_y(&data->screen));
}

void
window_copy_swap_ends(struct copy_mode_data *data)
{
	u_int x, line, limit;

	if (!window_copy_selection_exists(data) && data->line_select == 0)
		return;
	if (data->line_select != 0)
		data->line_select = 3 - data->line_select;
	data->cursor_drag = (data->cursor_drag == 1) ? 2 : 1;
	if (data->cursor_drag == 2) {
		x = data->selx;
		line = data->sely;
	} else {
		x = data->endselx;
		line = data->endsely;
	}
	limit = data->rectangle ? grid_line_length(data->backing->grid, line) :
				  window_copy_rest_limit(data, line);
	if (x > limit)
		x = limit;

	u_int sy = screen_size_y(&data->screen), top = screen_hsize(data->backing) - data->oy;
	if (line < top)
		data->oy = screen_hsize(data->backing) - line;
	else if (line > top + sy - 1)
		data->oy = screen_hsize(data->backing) + sy - 1 - line;
	top = screen_hsize(data->backing) - data->oy;
	data->cx = x;
	data->cy = line - top;
	window_copy_apply_selection(data, 0, 1);
	window_copy_repaint_rows(data, 0, sy);
}

/* ---- drawing ---- */

int
window_copy_line_number_option(struct copy_mode_data *data)
{
	long long n = options_get_number(data->wme->wp->window->options, "copy-mode-line-numbers");

	if (n < COPY_LINE_NUMBERS_OFF || n > COPY_LINE_NUMBERS_HYBRID)
		fatalx("bad line number mode");
	return (int)n;
}

int
window_copy_line_numbers_shown(struct copy_mode_data *data)
{
	if (data->line_numbers == 0)
		return 0;
	return data->line_numbers == 2 ||
	    window_copy_line_number_option(data) != COPY_LINE_NUMBERS_OFF;
}

u_int
window_copy_gutter_width(struct copy_mode_data *data)
{
	u_int n, digits;

	if (!window_copy_line_numbers_shown(data))
		return 0;
	n = screen_hsize(data->backing) + screen_size_y(data->backing) + 1;
	if (n < 10)
		return 4;
	for (digits = 0; n != 0; n /= 10)
		digits++;
	return (digits > 3 ? digits : 3) + 1;
}

/* The screen column of a content column, right of the gutter. */
u_int
window_copy_gutter_shift(struct copy_mode_data *data, u_int x, u_int width)
{
	u_int gutter = window_copy_gutter_width(data);
	u_int limit = (width > gutter) ? width - gutter : 0;

	if (x < (limit > 1 ? limit : 1))
		return x + gutter;
	return width != 0 ? width - 1 : 0;
}

static void
window_copy_style(struct grid_cell *gc, struct options *oo, const char *name,
    struct format_tree *ft)
{
	style_apply(gc, oo, name, ft);
	gc->flags |= GRID_FLAG_NOPALETTE;
}

static u_int
window_copy_distance(u_int a, u_int b)
{
	return a > b ? a - b : b - a;
}

/*
 * The position indicator's text with its style directives left out, aligned to the right when
 * the text asks for it.
 */
static void
window_copy_draw_indicator(struct screen_writer *ctx, const struct grid_cell *gc, u_int x,
    u_int width, const char *text)
{
	std::string plain;
	int right = 0;
	const char *cp = text, *end;
	u_int shown;

	while (*cp != '\0') {
		if (cp[0] == '#' && cp[1] == '[' && (end = strchr(cp, ']')) != NULL) {
			std::string directive(cp + 2, end);
			if (directive.find("align=right") != std::string::npos)
				right = 1;
			else if (directive.find("align=") != std::string::npos)
				right = 0;
			cp = end + 1;
			continue;
		}
		if (cp[0] == '#' && cp[1] == '#')
			cp++;
		plain += *cp++;
	}
	shown = utf8_cstrwidth(plain.c_str());
	if (shown > width)
		shown = width;
	screen_write_cursormove(ctx, (int)x, 0, 0);
	if (right && shown < width) {
		screen_write_cursormove(ctx, (int)(x + width - shown), 0, 0);
		screen_write_nputs(ctx, shown, gc, "%s", plain.c_str());
	} else
		screen_write_nputs(ctx, width, gc, "%s", plain.c_str());
}

void
window_copy_draw_row(struct copy_mode_data *data, struct screen_writer *ctx, u_int row)
{
	struct window_pane *wp = data->wme->wp;
	struct options *oo = wp->window->options;
	struct screen *s = &data->screen, *backing = data->backing;
	struct grid *gd = backing->grid;
	struct format_tree *ft;
	struct grid_cell gc, position_gc, mark_gc, line_gc, number_gc, current_number_gc;
	u_int sx = screen_size_x(s), hsize = screen_hsize(backing);
	u_int gutter = window_copy_gutter_width(data), width, line, i, n;
	int option = 0, cursor_line, mark_line;

	width = (sx > gutter) ? sx - gutter : 1;
	line = hsize - data->oy + row;

	ft = format_create(NULL, NULL, (int)(0x80000000U | wp->id), 0);
	format_defaults(ft, NULL, NULL, NULL, wp);

	window_copy_style(&position_gc, oo, "copy-mode-position-style", ft);
	window_copy_style(&mark_gc, oo, "copy-mode-mark-style", ft);
	window_copy_style(&line_gc, oo, "copy-mode-current-line-style", ft);

	screen_write_cursormove(ctx, 0, (int)row, 0);
	if (gutter != 0) {
		option = window_copy_line_number_option(data);
		window_copy_style(&number_gc, oo, "copy-mode-line-number-style", ft);
		window_copy_style(&current_number_gc, oo, "copy-mode-current-line-number-style",
		    ft);
		if (data->line_numbers == 2 && option == COPY_LINE_NUMBERS_OFF)
			n = window_copy_distance(row, data->oy);
		else {
			switch (option) {
			case COPY_LINE_NUMBERS_ABSOLUTE:
				n = row + hsize - data->oy + 1;
				break;
			case COPY_LINE_NUMBERS_DEFAULT:
				n = window_copy_distance(row, data->oy);
				break;
			case COPY_LINE_NUMBERS_RELATIVE:
				n = window_copy_distance(row, data->cy);
				break;
			default: /* hybrid */
				if (row == data->cy)
					n = row + hsize - data->oy + 1;
				else
					n = window_copy_distance(row, data->cy);
				break;
			}
		}
		screen_write_puts(ctx, row == data->cy ? &current_number_gc : &number_gc,
		    "%*u ", (int)(gutter - 1), n);
	}

	cursor_line = (row == data->cy);
	mark_line = (data->show_mark && line == data->my);
	for (i = 0; i < width; i++) {
		screen_write_cursormove(ctx, (int)(gutter + i), (int)row, 0);
		grid_get_cell(gd, i, line, &gc);
		if (i + gc.data.width > width) {
			memcpy(&gc, &grid_default_cell, sizeof gc);
			screen_write_cell(ctx, &gc);
			continue;
		}
		if (cursor_line) {
			if (!COLOUR_DEFAULT(line_gc.fg))
				gc.fg = line_gc.fg;
			if (!COLOUR_DEFAULT(line_gc.bg))
				gc.bg = line_gc.bg;
			gc.attr |= line_gc.attr;
			if (line_gc.flags & GRID_FLAG_NOPALETTE)
				gc.flags |= GRID_FLAG_NOPALETTE;
		}
		if (mark_line) {
			gc.attr = mark_gc.attr;
			gc.flags |= GRID_FLAG_NOPALETTE;
			if (i == data->mx) {
				gc.fg = mark_gc.bg;
				gc.bg = mark_gc.fg;
			} else {
				gc.fg = mark_gc.fg;
				gc.bg = mark_gc.bg;
			}
		}
		if (gc.flags & GRID_FLAG_PADDING) {
			if (ctx->s->cx <= gutter + i) {
				memcpy(&gc, &grid_default_cell, sizeof gc);
				screen_write_cell(ctx, &gc);
			}
			continue;
		}
		if (gc.flags & GRID_FLAG_TAB) {
			struct grid_cell space;
			memcpy(&space, &gc, sizeof space);
			space.flags &= ~GRID_FLAG_TAB;
			utf8_set_byte(&space.data, ' ');
			for (u_int t = 0; t < gc.data.width && i + t < width; t++)
				screen_write_cell(ctx, &space);
			i += gc.data.width != 0 ? gc.data.width - 1 : 0;
			continue;
		}
		screen_write_cell(ctx, &gc);
		if (gc.data.width == 2)
			i++;
	}

	if (row == 0 && screen_size_y(s) > 1 && !data->hide_position) {
		const char *format = options_get_string(oo, "copy-mode-position-format");
		char *text = format_expand(ft, format);
		if (*text != '\0')
			window_copy_draw_indicator(ctx, &position_gc, gutter, width, text);
		free(text);
	}

	if (cursor_line && data->cx >= width) {
		screen_write_cursormove(ctx, (int)window_copy_gutter_shift(data, data->cx, sx),
		    (int)row, 0);
		screen_write_putc(ctx, &grid_default_cell, '$');
	}
	format_free(ft);
}

void
window_copy_place_cursor(struct copy_mode_data *data)
{
	struct screen *s = &data->screen;

	s->cx = window_copy_gutter_shift(data, data->cx, screen_size_x(s));
	s->cy = data->cy;
	/* Clients draw whole frames: a changed mode screen or cursor is a pane redraw. */
	data->wme->wp->flags |= PANE_REDRAW;
}

void
window_copy_repaint_rows(struct copy_mode_data *data, u_int first, u_int count)
{
	struct window_pane *wp = data->wme->wp;
	struct screen *s = &data->screen;
	struct screen_writer ctx;
	u_int sy = screen_size_y(s);

	screen_write_start_pane(&ctx, wp, s);
	for (u_int row = first; row < first + count && row < sy; row++)
		window_copy_draw_row(data, &ctx, row);
	screen_write_stop(&ctx);
	window_copy_place_cursor(data);

	if (window_copy_line_numbers_shown(data))
		wp->flags |= (PANE_REDRAW | PANE_REDRAWSCROLLBAR);
	else
		wp->flags |= PANE_REDRAWSCROLLBAR;
}

static void
window_copy_repaint_all(struct copy_mode_data *data)
{
	window_copy_repaint_rows(data, 0, screen_size_y(&data->screen));
}

/* ---- scrolling ---- */

/*
 * Whether scrolling must repaint every row: line numbers (other than absolute ones) and a
 * current-line style depend on where the view is.
 */
static int
window_copy_scroll_repaints_all(struct copy_mode_data *data)
{
	const char *style = options_get_string(data->wme->wp->window->options,
	    "copy-mode-current-line-style");

	if (strcmp(style, "default") != 0)
		return 1;
	return window_copy_line_numbers_shown(data) &&
	    window_copy_line_number_option(data) != COPY_LINE_NUMBERS_ABSOLUTE;
}

void
window_copy_scroll_back(struct copy_mode_data *data, u_int n)
{
	struct screen *s = &data->screen;
	struct screen_writer ctx;
	u_int sy = screen_size_y(s), hsize = screen_hsize(data->backing);

	if (n > hsize - data->oy)
		n = hsize - data->oy;
	if (n == 0)
		return;
	data->oy += n;
	window_copy_reapply_selection(data, 0);

	if (window_copy_scroll_repaints_all(data)) {
		window_copy_repaint_all(data);
		return;
	}
	screen_write_start_pane(&ctx, data->wme->wp, s);
	screen_write_cursormove(&ctx, 0, 0, 0);
	screen_write_insertline(&ctx, n, 8);
	for (u_int row = 0; row < n && row < sy; row++)
		window_copy_draw_row(data, &ctx, row);
	if ((window_copy_selection_exists(data) && n < sy) || n == 1) {
		if (n < sy)
			window_copy_draw_row(data, &ctx, n);
	}
	screen_write_stop(&ctx);
	window_copy_place_cursor(data);
	data->wme->wp->flags |= PANE_REDRAWSCROLLBAR;
}

void
window_copy_scroll_forward(struct copy_mode_data *data, u_int n)
{
	struct screen *s = &data->screen;
	struct screen_writer ctx;
	u_int sy = screen_size_y(s);

	if (n > data->oy)
		n = data->oy;
	if (n == 0)
		return;
	data->oy -= n;
	window_copy_reapply_selection(data, 0);

	if (window_copy_scroll_repaints_all(data)) {
		window_copy_repaint_all(data);
		return;
	}
	screen_write_start_pane(&ctx, data->wme->wp, s);
	screen_write_cursormove(&ctx, 0, 0, 0);
	screen_write_deleteline(&ctx, n, 8);
	for (u_int row = (n < sy ? sy - n : 0); row < sy; row++)
		window_copy_draw_row(data, &ctx, row);
	/* Row 0 carries the position indicator; the rows near the edges its neighbours. */
	window_copy_draw_row(data, &ctx, 0);
	if (sy > 1)
		window_copy_draw_row(data, &ctx, 1);
	if (sy > 3)
		window_copy_draw_row(data, &ctx, sy - 2);
	if (window_copy_selection_exists(data) && n < sy)
		window_copy_draw_row(data, &ctx, sy - n - 1);
	screen_write_stop(&ctx);
	window_copy_place_cursor(data);
	data->wme->wp->flags |= PANE_REDRAWSCROLLBAR;
}

/* Remembers the cursor's column for vertical moves, unless it sits at its line's end. */
static void
window_copy_remember_column(struct copy_mode_data *data)
{
	u_int line = screen_hsize(data->backing) + data->cy - data->oy;
	u_int len = window_copy_line_length(data, line, 0);

	if (data->cx != len) {
		data->last_cx = data->cx;
		data->last_len = len;
	}
}

/* After a vertical move: to the line's end when the remembered column is past it. */
static void
window_copy_apply_column(struct copy_mode_data *data)
{
	u_int line = screen_hsize(data->backing) + data->cy - data->oy;
	u_int len = window_copy_line_length(data, line, 0);

	data->cx = data->last_cx;
	if (data->last_cx >= data->last_len || data->cx > len)
		data->cx = len;
}

/* A line selection keeps the cursor at a line's start or end, by its direction. */
static void
window_copy_line_select_column(struct copy_mode_data *data)
{
	if (data->line_select == 2)
		data->cx = 0;
	else if (data->line_select == 1) {
		data->cx = data->rectangle ? screen_size_x(data->backing) :
					     grid_line_length(data->backing->grid,
						 window_copy_cursor_line(data));
	}
}

void
window_copy_line_up(struct copy_mode_data *data, int scroll_only)
{
	u_int sy = screen_size_y(&data->screen);

	if (!data->rectangle)
		window_copy_remember_column(data);
	if (data->line_select == 1 && window_copy_cursor_line(data) == data->sely)
		window_copy_swap_ends(data);

	if (scroll_only) {
		if (data->oy >= screen_hsize(data->backing))
			return;
		if (data->mode_keys == 1 && data->cy != sy - 1)
			data->cy++;
		window_copy_scroll_back(data, 1);
	} else if (data->cy == 0)
		window_copy_scroll_back(data, 1);
	else
		data->cy--;

	if (!data->rectangle)
		window_copy_apply_column(data);
	window_copy_line_select_column(data);
	if (window_copy_selection_exists(data)) {
		window_copy_reapply_selection(data, 0);
		window_copy_repaint_all(data);
		return;
	}
	window_copy_repaint_rows(data, data->cy, 2);
}

void
window_copy_line_down(struct copy_mode_data *data, int scroll_only)
{
	u_int sy = screen_size_y(&data->screen);

	if (!data->rectangle)
		window_copy_remember_column(data);
	if (data->line_select == 2 && window_copy_cursor_line(data) == data->endsely)
		window_copy_swap_ends(data);

	if (scroll_only) {
		if (data->oy == 0)
			return;
		if (data->mode_keys == 1 && data->cy != 0)
			data->cy--;
		window_copy_scroll_forward(data, 1);
	} else if (data->cy == sy - 1)
		window_copy_scroll_forward(data, 1);
	else
		data->cy++;

	if (!data->rectangle)
		window_copy_apply_column(data);
	window_copy_line_select_column(data);
	if (window_copy_selection_exists(data)) {
		window_copy_reapply_selection(data, 0);
		window_copy_repaint_all(data);
		return;
	}
	window_copy_repaint_rows(data, data->cy != 0 ? data->cy - 1 : 0, 2);
}

static u_int
window_copy_page_size(struct copy_mode_data *data, int half)
{
	u_int sy = screen_size_y(&data->screen);

	if (sy < 3)
		return 1;
	return half ? sy / 2 : sy - 2;
}

/* Whether the cursor sits at the end of its line (it then stays at the end after a page). */
static int
window_copy_at_line_end(struct copy_mode_data *data)
{
	u_int line = screen_hsize(data->backing) + data->cy - data->oy;

	return data->cx == window_copy_line_length(data, line, 0);
}

static void
window_copy_after_page(struct copy_mode_data *data, int was_at_end)
{
	u_int line = screen_hsize(data->backing) + data->cy - data->oy;
	u_int len = window_copy_line_length(data, line, 0);

	if (was_at_end || data->cx > len)
		data->cx = len;
}

void
window_copy_page_up(struct copy_mode_data *data, int half)
{
	u_int n = window_copy_page_size(data, half), hsize = screen_hsize(data->backing);
	int at_end;

	if (!data->rectangle)
		window_copy_remember_column(data);
	at_end = window_copy_at_line_end(data);
	if (data->oy + n > hsize) {
		data->oy = hsize;
		data->cy = (data->cy > n) ? data->cy - n : 0;
	} else
		data->oy += n;
	window_copy_after_page(data, at_end);
	window_copy_reapply_selection(data, 0);
	window_copy_repaint_all(data);
}

/* Returns 1 when the mode should be left (the bottom was reached with scroll-exit). */
int
window_copy_page_down(struct copy_mode_data *data, int half, int scroll_exit)
{
	u_int n = window_copy_page_size(data, half), sy = screen_size_y(&data->screen);
	int at_end;

	if (!data->rectangle)
		window_copy_remember_column(data);
	at_end = window_copy_at_line_end(data);
	if (data->oy < n) {
		data->oy = 0;
		data->cy = (data->cy + n < sy) ? data->cy + n : sy - 1;
	} else
		data->oy -= n;
	window_copy_after_page(data, at_end);

	if (scroll_exit && data->oy == 0 && !window_copy_selection_exists(data))
		return 1;
	window_copy_reapply_selection(data, 0);
	window_copy_repaint_all(data);
	return 0;
}

void
window_copy_scroll_to_position(struct copy_mode_data *data, u_int x, u_int line, int no_redraw)
{
	u_int sy = screen_size_y(&data->screen), hsize = screen_hsize(data->backing);
	u_int g = sy / 4, top = hsize - data->oy;

	data->cx = x;
	if (line >= top && line < top + sy)
		data->cy = line - top;
	else if (line < sy) {
		data->oy = hsize;
		data->cy = line;
	} else if (line > hsize + sy - g) {
		data->oy = 0;
		data->cy = line - hsize;
	} else {
		data->cy = sy - g;
		data->oy = hsize - line + data->cy;
	}
	window_copy_reapply_selection(data, 0);
	if (!no_redraw)
		window_copy_repaint_all(data);
}

void
window_copy_scroll_cursor_row(struct copy_mode_data *data, u_int row)
{
	u_int hsize = screen_hsize(data->backing);

	if (data->cy > row) {
		u_int d = data->cy - row;
		if (data->oy >= d) {
			window_copy_scroll_forward(data, d);
			data->cy -= d;
		}
	} else if (data->cy < row) {
		u_int d = row - data->cy;
		if (hsize - data->oy >= d) {
			window_copy_scroll_back(data, d);
			data->cy += d;
		}
	}
	window_copy_reapply_selection(data, 0);
}

void
window_copy_set_line_numbers(struct window_pane *wp, int follow)
{
	struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);
	struct copy_mode_data *data;
	int was_shown, state = follow ? 1 : 0;

	if (wme == NULL || wme->mode != &window_copy_mode)
		return;
	data = (struct copy_mode_data *)wme->data;
	was_shown = window_copy_line_numbers_shown(data);
	if (data->line_numbers == state)
		return;
	data->line_numbers = state;
	if (was_shown != window_copy_line_numbers_shown(data))
		window_copy_repaint_all(data);
}

void
window_copy_page_up_pane(struct window_pane *wp, int half)
{
	struct copy_mode_data *data = window_copy_state(wp);

	if (data != NULL)
		window_copy_page_up(data, half);
}

void
window_copy_page_down_pane(struct window_pane *wp, int half, int scroll_exit)
{
	struct copy_mode_data *data = window_copy_state(wp);

	if (data != NULL && window_copy_page_down(data, half, scroll_exit))
		window_pane_reset_mode(wp);
}

/* ---- view commands ---- */

struct window_copy_cmd_state {
	struct copy_mode_data *data;
	struct client *c;
	struct mouse_event *m;
	struct args *args;
	u_int count;
};

static enum copy_cmd_result
window_copy_cmd_cancel(struct window_copy_cmd_state *)
{
	return COPY_CMD_CANCEL;
}

static enum copy_cmd_result
window_copy_cmd_scroll_up(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;

	if (data->oy == screen_hsize(data->backing))
		return COPY_CMD_QUIET;
	if (window_copy_selection_exists(data)) {
		data->cursor_drag = 0;
		data->line_select = 0;
		window_copy_scroll_back(data, cs->count);
		return COPY_CMD_QUIET;
	}
	for (u_int i = 0; i < cs->count; i++)
		window_copy_line_up(data, 1);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_scroll_down_common(struct window_copy_cmd_state *cs, int and_cancel)
{
	struct copy_mode_data *data = cs->data;

	if (!and_cancel && data->oy == 0) {
		if (data->scroll_exit && !window_copy_selection_exists(data))
			return COPY_CMD_CANCEL;
		return COPY_CMD_QUIET;
	}
	if (window_copy_selection_exists(data)) {
		data->cursor_drag = 0;
		data->line_select = 0;
		window_copy_scroll_forward(data, cs->count);
		return COPY_CMD_QUIET;
	}
	for (u_int i = 0; i < cs->count; i++)
		window_copy_line_down(data, 1);
	if (and_cancel && data->oy == 0)
		return COPY_CMD_CANCEL;
	if (!and_cancel && data->scroll_exit && data->oy == 0 &&
	    !window_copy_selection_exists(data))
		return COPY_CMD_CANCEL;
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_scroll_down(struct window_copy_cmd_state *cs)
{
	return window_copy_cmd_scroll_down_common(cs, 0);
}

static enum copy_cmd_result
window_copy_cmd_scroll_down_and_cancel(struct window_copy_cmd_state *cs)
{
	return window_copy_cmd_scroll_down_common(cs, 1);
}

static enum copy_cmd_result
window_copy_cmd_page_up(struct window_copy_cmd_state *cs)
{
	for (u_int i = 0; i < cs->count; i++)
		window_copy_page_up(cs->data, 0);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_halfpage_up(struct window_copy_cmd_state *cs)
{
	for (u_int i = 0; i < cs->count; i++)
		window_copy_page_up(cs->data, 1);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_page_down_times(struct window_copy_cmd_state *cs, int half, int scroll_exit)
{
	for (u_int i = 0; i < cs->count; i++) {
		if (window_copy_page_down(cs->data, half, scroll_exit))
			return COPY_CMD_CANCEL;
	}
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_page_down(struct window_copy_cmd_state *cs)
{
	return window_copy_page_down_times(cs, 0, cs->data->scroll_exit);
}

static enum copy_cmd_result
window_copy_cmd_halfpage_down(struct window_copy_cmd_state *cs)
{
	return window_copy_page_down_times(cs, 1, cs->data->scroll_exit);
}

static enum copy_cmd_result
window_copy_cmd_page_down_and_cancel(struct window_copy_cmd_state *cs)
{
	return window_copy_page_down_times(cs, 0, 1);
}

static enum copy_cmd_result
window_copy_cmd_halfpage_down_and_cancel(struct window_copy_cmd_state *cs)
{
	return window_copy_page_down_times(cs, 1, 1);
}

static enum copy_cmd_result
window_copy_cmd_scroll_top(struct window_copy_cmd_state *cs)
{
	window_copy_scroll_cursor_row(cs->data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_scroll_middle(struct window_copy_cmd_state *cs)
{
	window_copy_scroll_cursor_row(cs->data, (screen_size_y(&cs->data->screen) - 1) / 2);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_scroll_bottom(struct window_copy_cmd_state *cs)
{
	window_copy_scroll_cursor_row(cs->data, screen_size_y(&cs->data->screen) - 1);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_goto_line(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	const char *text = args_string(cs->args, 1);
	u_int hsize = screen_hsize(data->backing);
	char *end;
	long long n;

	if (text == NULL || *text == '\0')
		return COPY_CMD_NOTHING;
	errno = 0;
	n = strtoll(text, &end, 10);
	if (*end != '\0' || errno != 0 || n < -1 || n > 2147483647LL)
		return COPY_CMD_NOTHING;

	if (window_copy_line_numbers_shown(data) &&
	    window_copy_line_number_option(data) >= COPY_LINE_NUMBERS_ABSOLUTE) {
		long long top = (n - 1 > 0) ? n - 1 : 0;
		data->oy = hsize - (u_int)(top < hsize ? top : hsize);
	} else if (n < 0 || n > hsize)
		data->oy = hsize;
	else
		data->oy = (u_int)n;
	window_copy_reapply_selection(data, 0);
	window_copy_repaint_all(data);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_toggle_position(struct window_copy_cmd_state *cs)
{
	cs->data->hide_position = !cs->data->hide_position;
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_scroll_exit_on(struct window_copy_cmd_state *cs)
{
	cs->data->scroll_exit = 1;
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_scroll_exit_off(struct window_copy_cmd_state *cs)
{
	cs->data->scroll_exit = 0;
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_scroll_exit_toggle(struct window_copy_cmd_state *cs)
{
	cs->data->scroll_exit = !cs->data->scroll_exit;
	return COPY_CMD_NOTHING;
}

static void
window_copy_change_line_numbers(struct copy_mode_data *data, int state)
{
	int before = data->line_numbers, shown = window_copy_line_numbers_shown(data);

	data->line_numbers = state;
	if (before != state || shown != window_copy_line_numbers_shown(data))
		window_copy_repaint_all(data);
}

static enum copy_cmd_result
window_copy_cmd_line_numbers_on(struct window_copy_cmd_state *cs)
{
	int off = window_copy_line_number_option(cs->data) == COPY_LINE_NUMBERS_OFF;

	window_copy_change_line_numbers(cs->data, off ? 2 : 1);
	return COPY_CMD_QUIET;
}

static enum copy_cmd_result
window_copy_cmd_line_numbers_off(struct window_copy_cmd_state *cs)
{
	if (cs->data->line_numbers != 0)
		window_copy_change_line_numbers(cs->data, 0);
	return COPY_CMD_QUIET;
}

static enum copy_cmd_result
window_copy_cmd_line_numbers_toggle(struct window_copy_cmd_state *cs)
{
	if (window_copy_line_numbers_shown(cs->data))
		return window_copy_cmd_line_numbers_off(cs);
	return window_copy_cmd_line_numbers_on(cs);
}

static enum copy_cmd_result
window_copy_cmd_refresh_on(struct window_copy_cmd_state *cs)
{
	window_copy_set_refresh(cs->data, 1);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_refresh_off(struct window_copy_cmd_state *cs)
{
	window_copy_set_refresh(cs->data, 0);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_refresh_toggle(struct window_copy_cmd_state *cs)
{
	window_copy_set_refresh(cs->data, 2);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_refresh_now(struct window_copy_cmd_state *cs)
{
	if (!window_copy_refresh_now(cs->data))
		return COPY_CMD_QUIET;
	return COPY_CMD_REDRAW;
}


static u_int
window_copy_line_count(struct copy_mode_data *data)
{
	return screen_hsize(data->backing) + screen_size_y(data->backing);
}

#define WINDOW_COPY_REPEAT(fname, call)                                  \
	static enum copy_cmd_result fname(struct window_copy_cmd_state *cs) \
	{                                                                   \
		struct copy_mode_data *data = cs->data;                      \
		for (u_int i = 0; i < cs->count; i++)                         \
			call;                                                 \
		return COPY_CMD_NOTHING;                                     \
	}

WINDOW_COPY_REPEAT(window_copy_cmd_cursor_left, window_copy_cursor_left(data))
WINDOW_COPY_REPEAT(window_copy_cmd_cursor_right, window_copy_cursor_right(data))
WINDOW_COPY_REPEAT(window_copy_cmd_cursor_up, window_copy_line_up(data, 0))
WINDOW_COPY_REPEAT(window_copy_cmd_cursor_down, window_copy_line_down(data, 0))
WINDOW_COPY_REPEAT(window_copy_cmd_start_of_line, window_copy_cursor_line_start(data))
WINDOW_COPY_REPEAT(window_copy_cmd_end_of_line, window_copy_cursor_line_end(data))
WINDOW_COPY_REPEAT(window_copy_cmd_back_to_indentation, window_copy_back_to_indentation(data))
WINDOW_COPY_REPEAT(window_copy_cmd_next_space, window_copy_word_next(data, ""))
WINDOW_COPY_REPEAT(window_copy_cmd_next_space_end, window_copy_word_end(data, "", 0))
WINDOW_COPY_REPEAT(window_copy_cmd_previous_space, window_copy_word_previous(data, "", 1))

static const char *
window_copy_word_separators(struct copy_mode_data *data)
{
	struct session *s;
	struct window *w = data->wme->wp->window;

	/* A window may be in several sessions; the option is read from the first that has it. */
	RB_FOREACH(s, sessions, &sessions) {
		if (session_has(s, w))
			return options_get_string(s->options, "word-separators");
	}
	return options_get_string(global_s_options, "word-separators");
}

WINDOW_COPY_REPEAT(window_copy_cmd_next_word,
    window_copy_word_next(data, window_copy_word_separators(data)))
WINDOW_COPY_REPEAT(window_copy_cmd_next_word_end,
    window_copy_word_end(data, window_copy_word_separators(data), 0))
WINDOW_COPY_REPEAT(window_copy_cmd_previous_word,
    window_copy_word_previous(data, window_copy_word_separators(data), 1))

static enum copy_cmd_result
window_copy_cmd_cursor_down_and_cancel(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	u_int cy = data->cy, oy = data->oy;

	for (u_int i = 0; i < cs->count; i++)
		window_copy_line_down(data, 0);
	if (cy == data->cy && oy == data->oy && data->oy == 0)
		return COPY_CMD_CANCEL;
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_to_row(struct copy_mode_data *data, u_int row)
{
	window_copy_move_cursor(data, 0, row);
	window_copy_reapply_selection(data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_top_line(struct window_copy_cmd_state *cs)
{
	return window_copy_to_row(cs->data, 0);
}

static enum copy_cmd_result
window_copy_cmd_middle_line(struct window_copy_cmd_state *cs)
{
	return window_copy_to_row(cs->data, (screen_size_y(&cs->data->screen) - 1) / 2);
}

static enum copy_cmd_result
window_copy_cmd_bottom_line(struct window_copy_cmd_state *cs)
{
	return window_copy_to_row(cs->data, screen_size_y(&cs->data->screen) - 1);
}

static enum copy_cmd_result
window_copy_cmd_history_top(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;

	if (data->line_select == 1 && data->sely == window_copy_cursor_line(data))
		window_copy_swap_ends(data);
	data->oy = screen_hsize(data->backing);
	data->cx = 0;
	data->cy = 0;
	window_copy_reapply_selection(data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_history_bottom(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	u_int sy = screen_size_y(&data->screen);

	if (data->line_select == 2 && data->endsely == window_copy_cursor_line(data))
		window_copy_swap_ends(data);
	data->oy = 0;
	data->cy = sy - 1;
	data->cx = window_copy_rest_limit(data, screen_hsize(data->backing) + sy - 1);
	window_copy_reapply_selection(data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_begin_selection(struct window_copy_cmd_state *cs)
{
	/* A mouse grab comes with mouse events in key events. */
	cs->data->line_select = 0;
	cs->data->select_unit = COPY_SELECT_CHAR;
	window_copy_begin_selection_at_cursor(cs->data);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_stop_selection(struct window_copy_cmd_state *cs)
{
	cs->data->cursor_drag = 0;
	cs->data->line_select = 0;
	cs->data->select_unit = COPY_SELECT_CHAR;
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_clear_selection(struct window_copy_cmd_state *cs)
{
	window_copy_drop_selection(cs->data);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_other_end(struct window_copy_cmd_state *cs)
{
	cs->data->select_unit = COPY_SELECT_CHAR;
	if (cs->count % 2 == 1)
		window_copy_swap_ends(cs->data);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_rectangle_on(struct window_copy_cmd_state *cs)
{
	cs->data->line_select = 0;
	window_copy_set_rectangle(cs->data, 1);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_rectangle_off(struct window_copy_cmd_state *cs)
{
	cs->data->line_select = 0;
	window_copy_set_rectangle(cs->data, 0);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_rectangle_toggle(struct window_copy_cmd_state *cs)
{
	cs->data->line_select = 0;
	window_copy_set_rectangle(cs->data, !cs->data->rectangle);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_select_line(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;

	data->select_unit = COPY_SELECT_LINE;
	data->line_select = 1;
	data->rectangle = 0;
	data->dx = data->cx;
	data->dy = window_copy_cursor_line(data);
	window_copy_cursor_line_start(data);
	data->selrx = data->cx;
	data->selry = window_copy_cursor_line(data);
	data->endselry = data->selry;
	window_copy_begin_selection_at_cursor(data);
	window_copy_cursor_line_end(data);
	data->endselry = window_copy_cursor_line(data);
	data->endselrx = grid_line_length(data->backing->grid, data->endselry);
	for (u_int i = 1; i < cs->count; i++) {
		window_copy_line_down(data, 0);
		window_copy_cursor_line_end(data);
	}
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_select_word(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	struct grid *gd = data->backing->grid;
	u_int x, line;

	data->select_unit = COPY_SELECT_WORD;
	data->line_select = 1;
	data->rectangle = 0;
	data->dx = data->cx;
	data->dy = window_copy_cursor_line(data);
	data->separators = window_copy_word_separators(data);

	x = data->cx;
	line = data->dy;
	window_copy_word_start_at(data, &x, &line);
	window_copy_motion_done(data, x, line);
	data->selrx = data->cx;
	data->selry = window_copy_cursor_line(data);
	window_copy_begin_selection_at_cursor(data);

	line = window_copy_cursor_line(data);
	struct grid_reader gr;
	grid_reader_start(&gr, gd, data->cx, line);
	grid_reader_cursor_right(&gr, 0, 0, 1);
	if (data->cx < grid_line_length(gd, line) && grid_reader_in_set(&gr, " \t"))
		window_copy_apply_selection(data, 1, 1);
	else
		window_copy_word_end(data, data->separators, 1);
	data->endselrx = data->cx;
	data->endselry = window_copy_cursor_line(data);
	if (data->endselry < data->dy) {
		data->dx = data->cx;
		data->dy = data->endselry;
	} else if (data->endselry == data->dy && data->cx < data->dx)
		data->dx = data->cx;
	for (u_int i = 1; i < cs->count; i++) {
		window_copy_line_down(data, 0);
		window_copy_cursor_line_end(data);
	}
	return COPY_CMD_REDRAW;
}

/* Makes an empty selection at the cursor when there is none, then puts its end there. */
static enum copy_cmd_result
window_copy_cmd_extend_selection(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;

	data->select_unit = COPY_SELECT_CHAR;
	data->line_select = 0;
	data->rectangle = 0;
	window_copy_move_cursor(data, data->cx, data->cy);
	if (!window_copy_selection_exists(data))
		window_copy_begin_selection_at_cursor(data);
	data->cursor_drag = 1;
	window_copy_apply_selection(data, 1, 0);
	/* Following the mouse (-d) comes with mouse events in key events. */
	data->cursor_drag = 0;
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_set_mark(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;

	data->mx = data->cx;
	data->my = window_copy_cursor_line(data);
	data->show_mark = 1;
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_jump_to_mark(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	u_int hsize = screen_hsize(data->backing), old_cx = data->cx;
	u_int old_line = window_copy_cursor_line(data);

	data->cx = data->mx;
	if (data->my < hsize) {
		data->cy = 0;
		data->oy = hsize - data->my;
	} else {
		data->cy = data->my - hsize;
		data->oy = 0;
	}
	data->mx = old_cx;
	data->my = old_line;
	data->show_mark = 1;
	window_copy_reapply_selection(data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_jump_command(struct window_copy_cmd_state *cs, int type)
{
	struct copy_mode_data *data = cs->data;
	const char *text = args_string(cs->args, 1);

	if (text == NULL || *text == '\0')
		return COPY_CMD_NOTHING;
	data->jump_type = type;
	free(data->jump_char);
	data->jump_char = xstrdup(text);
	for (u_int i = 0; i < cs->count; i++)
		window_copy_jump(data, type);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_jump_forward(struct window_copy_cmd_state *cs)
{
	return window_copy_jump_command(cs, COPY_JUMP_FORWARD);
}

static enum copy_cmd_result
window_copy_cmd_jump_backward(struct window_copy_cmd_state *cs)
{
	return window_copy_jump_command(cs, COPY_JUMP_BACKWARD);
}

static enum copy_cmd_result
window_copy_cmd_jump_to_forward(struct window_copy_cmd_state *cs)
{
	return window_copy_jump_command(cs, COPY_JUMP_TO_FORWARD);
}

static enum copy_cmd_result
window_copy_cmd_jump_to_backward(struct window_copy_cmd_state *cs)
{
	return window_copy_jump_command(cs, COPY_JUMP_TO_BACKWARD);
}

static enum copy_cmd_result
window_copy_cmd_jump_again(struct window_copy_cmd_state *cs)
{
	if (cs->data->jump_type == COPY_JUMP_OFF)
		return COPY_CMD_NOTHING;
	for (u_int i = 0; i < cs->count; i++)
		window_copy_jump(cs->data, cs->data->jump_type);
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_jump_reverse(struct window_copy_cmd_state *cs)
{
	static const int reverse[] = { COPY_JUMP_OFF, COPY_JUMP_BACKWARD, COPY_JUMP_FORWARD,
		COPY_JUMP_TO_BACKWARD, COPY_JUMP_TO_FORWARD };

	if (cs->data->jump_type == COPY_JUMP_OFF)
		return COPY_CMD_NOTHING;
	for (u_int i = 0; i < cs->count; i++)
		window_copy_jump(cs->data, reverse[cs->data->jump_type]);
	return COPY_CMD_NOTHING;
}


static enum copy_cmd_result
window_copy_cmd_cursor_centre_vertical(struct window_copy_cmd_state *cs)
{
	window_copy_move_cursor(cs->data, cs->data->cx, screen_size_y(&cs->data->screen) / 2);
	window_copy_reapply_selection(cs->data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_cursor_centre_horizontal(struct window_copy_cmd_state *cs)
{
	window_copy_move_cursor(cs->data, screen_size_x(&cs->data->screen) / 2, cs->data->cy);
	window_copy_reapply_selection(cs->data, 0);
	return COPY_CMD_REDRAW;
}

/* The cursor's line goes to the middle, the top, the bottom, pressed again on the same line. */
static enum copy_cmd_result
window_copy_cmd_recentre_top_bottom(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	u_int sy = screen_size_y(&data->screen), line = window_copy_cursor_line(data), row;

	if (line == data->recentre_line) {
		if (data->recentre_state == 0)
			data->recentre_state = 2;
		else if (data->recentre_state == 2)
			data->recentre_state = 1;
		else
			data->recentre_state = 0;
	} else {
		data->recentre_line = line;
		data->recentre_state = 0;
	}
	if (data->recentre_state == 2)
		row = 0;
	else if (data->recentre_state == 1)
		row = sy - 1;
	else
		row = (sy - 1) / 2;
	window_copy_scroll_cursor_row(data, row);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_next_paragraph(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	struct grid *gd = data->backing->grid;
	u_int last = window_copy_line_count(data) - 1, line;

	for (u_int i = 0; i < cs->count; i++) {
		line = window_copy_cursor_line(data);
		while (line < last && grid_line_length(gd, line) == 0)
			line++;
		while (line < last && grid_line_length(gd, line) > 0)
			line++;
		window_copy_scroll_to_position(data, window_copy_rest_limit(data, line), line, 0);
	}
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_previous_paragraph(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	struct grid *gd = data->backing->grid;
	u_int line;

	for (u_int i = 0; i < cs->count; i++) {
		line = window_copy_cursor_line(data);
		while (line > 0 && grid_line_length(gd, line) == 0)
			line--;
		while (line > 0 && grid_line_length(gd, line) > 0)
			line--;
		window_copy_scroll_to_position(data, 0, line, 0);
	}
	return COPY_CMD_NOTHING;
}

static enum copy_cmd_result
window_copy_cmd_selection_mode(struct window_copy_cmd_state *cs)
{
	struct copy_mode_data *data = cs->data;
	const char *unit = args_string(cs->args, 1);
	struct grid_reader gr;
	u_int sx, sy, ex, ey, ax, ay;

	if (unit == NULL || strcmp(unit, "char") == 0 || strcmp(unit, "c") == 0) {
		data->select_unit = COPY_SELECT_CHAR;
		return COPY_CMD_NOTHING;
	}
	if (strcmp(unit, "word") == 0 || strcmp(unit, "w") == 0) {
		data->select_unit = COPY_SELECT_WORD;
		data->separators = window_copy_word_separators(data);
		return COPY_CMD_NOTHING;
	}
	if (strcmp(unit, "line") != 0 && strcmp(unit, "l") != 0)
		return COPY_CMD_NOTHING;
	data->select_unit = COPY_SELECT_LINE;
	if (!window_copy_selection_exists(data))
		return COPY_CMD_NOTHING;

	/* The anchor is the end that does not follow the cursor. */
	if (data->cursor_drag == 2) {
		ax = data->endselx;
		ay = data->endsely;
	} else {
		ax = data->selx;
		ay = data->sely;
	}
	if (data->sely < data->endsely || (data->sely == data->endsely && data->selx <= data->endselx)) {
		sx = data->selx, sy = data->sely, ex = data->endselx, ey = data->endsely;
	} else {
		sx = data->endselx, sy = data->endsely, ex = data->selx, ey = data->sely;
	}
	grid_reader_start(&gr, data->backing->grid, sx, sy);
	grid_reader_cursor_start_of_line(&gr, 1);
	grid_reader_get_cursor(&gr, &sx, &sy);
	grid_reader_start(&gr, data->backing->grid, ex, ey);
	grid_reader_cursor_end_of_line(&gr, 1, 0);
	grid_reader_get_cursor(&gr, &ex, &ey);

	data->rectangle = 0;
	data->dx = ax;
	data->dy = ay;
	data->selx = data->selrx = sx;
	data->sely = data->selry = sy;
	data->endselx = data->endselrx = ex;
	data->endsely = data->endselry = ey;

	if (data->cursor_drag != 0) {
		u_int line = window_copy_cursor_line(data);
		if (line < ay || (line == ay && data->cx < ax)) {
			data->line_select = data->cursor_drag = 2;
			window_copy_motion_done(data, sx, sy, 1);
		} else {
			data->line_select = data->cursor_drag = 1;
			window_copy_motion_done(data, ex, ey, 1);
		}
	} else {
		data->line_select = 1;
		window_copy_reapply_selection(data, 1);
	}
	return COPY_CMD_REDRAW;
}


/* The next or previous line that starts a prompt (or, with -o, a command's output). */
static enum copy_cmd_result
window_copy_prompt_jump(struct window_copy_cmd_state *cs, int down)
{
	struct copy_mode_data *data = cs->data;
	struct grid *gd = data->backing->grid;
	const char *flag = args_string(cs->args, 1);
	int mask = (flag != NULL && strcmp(flag, "-o") == 0) ? GRID_LINE_START_OUTPUT :
								GRID_LINE_START_PROMPT;
	u_int line = window_copy_cursor_line(data), last = window_copy_line_count(data) - 1;
	u_int hsize = gd->hsize;
	const struct grid_line *gl;

	for (;;) {
		if (down ? line >= last : line == 0)
			return COPY_CMD_NOTHING;
		line = down ? line + 1 : line - 1;
		gl = grid_peek_line(gd, line);
		if (gl != NULL && (gl->flags & mask))
			break;
	}
	data->cx = 0;
	if (line < hsize) {
		data->cy = 0;
		data->oy = hsize - line;
	} else {
		data->cy = line - hsize;
		data->oy = 0;
	}
	window_copy_reapply_selection(data, 0);
	return COPY_CMD_REDRAW;
}

static enum copy_cmd_result
window_copy_cmd_next_prompt(struct window_copy_cmd_state *cs)
{
	return window_copy_prompt_jump(cs, 1);
}

static enum copy_cmd_result
window_copy_cmd_previous_prompt(struct window_copy_cmd_state *cs)
{
	return window_copy_prompt_jump(cs, 0);
}


static const char window_copy_open_brackets[] = "{[(";
static const char window_copy_close_brackets[] = "}])";

/* The single-byte character of a backing cell, or 0. */
static char
window_copy_cell_char(struct copy_mode_data *data, u_int x, u_int line)
{
	struct grid_cell gc;

	grid_get_cell(data->backing->grid, x, line, &gc);
	if (gc.data.size != 1 || (gc.flags & GRID_FLAG_PADDING))
		return 0;
	return (char)gc.data.data[0];
}

static int
window_copy_bracket_index(const char *set, char c)
{
	const char *cp = c != 0 ? strchr(set, c) : NULL;

	return cp != NULL ? (int)(cp - set) : -1;
}

/* From the opening bracket at (x, line), the closing bracket that balances it. */
static int
window_copy_find_closing(struct copy_mode_data *data, u_int x, u_int line, u_int *ox,
    u_int *oline)
{
	int which = window_copy_bracket_index(window_copy_open_brackets,
	    window_copy_cell_char(data, x, line));
	u_int last = window_copy_line_count(data) - 1, n = 0;
	char open = window_copy_open_brackets[which], close = window_copy_close_brackets[which];

	for (;;) {
		u_int len = grid_line_length(data->backing->grid, line);
		for (; x < len; x++) {
			char c = window_copy_cell_char(data, x, line);
			if (c == open)
				n++;
			else if (c == close && --n == 0) {
				*ox = x;
				*oline = line;
				return 1;
			}
		}
		if (line >= last)
			return 0;
		line++;
		x = 0;
	}
}

/* From the closing bracket at (x, line), the opening bracket that balances it. */
static int
window_copy_find_opening(struct copy_mode_data *data, u_int x, u_int line, u_int *ox,
    u_int *oline)
{
	int which = window_copy_bracket_index(window_copy_close_brackets,
	    window_copy_cell_char(data, x, line));
	char open = window_copy_open_brackets[which], close = window_copy_close_brackets[which];
	u_int n = 0;

	for (;;) {
		for (u_int i = x + 1; i-- > 0;) {
			char c = window_copy_cell_char(data, i, line);
			if (c == close)
				n++;
			else if (c == open && --n == 0) {
				*ox = i;
				*oline = line;
				return 1;
			}
		}
		do {
			if (line == 0)
				return 0;
			line--;
		} while (grid_line_length(data->backing->grid, line) == 0);
		x = grid_line_length(data->backing->grid, line) - 1;
	}
}

static void
window_copy_previous_bracket(struct copy_mode_data *data)
{
	u_int x = data->cx, line = window_copy_cursor_line(data), ox, oline;

	if (window_copy_bracket_index(window_copy_close_brackets,
		window_copy_cell_char(data, x, line)) < 0) {
		if (data->mode_keys == 1)
			return;
		if (x > 0 && window_copy_bracket_index(window_copy_close_brackets,
				 window_copy_cell_char(data, x - 1, line)) >= 0)
			x--;
		else {
			window_copy_word_previous(data, window_copy_close_brackets, 1);
			x = data->cx;
			line = window_copy_cursor_line(data);
			if (window_copy_bracket_index(window_copy_close_brackets,
				window_copy_cell_char(data, x, line)) < 0)
				return;
		}
	}
	if (window_copy_find_opening(data, x, line, &ox, &oline))
		window_copy_motion_done(data, ox, oline);
}

static void
window_copy_next_bracket(struct copy_mode_data *data)
{
	u_int x = data->cx, line = window_copy_cursor_line(data), ox, oline;
	u_int len = grid_line_length(data->backing->grid, line);

	if (len == 0)
		return;
	if (data->mode_keys == 1 && window_copy_bracket_index(window_copy_close_brackets,
					 window_copy_cell_char(data, x, line)) >= 0) {
		u_int old_cx = data->cx, old_cy = data->cy, old_oy = data->oy;
		window_copy_previous_bracket(data);
		if (window_copy_bracket_index(window_copy_close_brackets,
			window_copy_cell_char(data, data->cx, window_copy_cursor_line(data))) >= 0) {
			data->oy = old_oy;
			window_copy_move_cursor(data, old_cx, old_cy);
		}
		return;
	}

	auto is_open = [&](u_int cx, u_int cl) {
		return window_copy_bracket_index(window_copy_open_brackets,
			   window_copy_cell_char(data, cx, cl)) >= 0;
	};
	if (data->mode_keys == 1) {
		/* Along the line, and on into the next one only when this one wraps. */
		for (;;) {
			while (x < grid_line_length(data->backing->grid, line) && !is_open(x, line))
				x++;
			if (x < grid_line_length(data->backing->grid, line))
				break;
			const struct grid_line *gl = grid_peek_line(data->backing->grid, line);
			if (gl == NULL || (~gl->flags & GRID_LINE_WRAPPED) ||
			    line + 1 >= window_copy_line_count(data))
				return;
			line++;
			x = 0;
		}
	} else if (!is_open(x, line)) {
		if (x + 1 < len && is_open(x + 1, line))
			x++;
		else {
			window_copy_word_end(data, window_copy_open_brackets, 0);
			x = data->cx;
			line = window_copy_cursor_line(data);
			if (!is_open(x, line))
				return;
		}
	}
	if (window_copy_find_closing(data, x, line, &ox, &oline))
		window_copy_motion_done(data, ox, oline);
}

WINDOW_COPY_REPEAT(window_copy_cmd_next_matching_bracket, window_copy_next_bracket(data))
WINDOW_COPY_REPEAT(window_copy_cmd_previous_matching_bracket, window_copy_previous_bracket(data))

static const struct {
	const char *name;
	enum copy_cmd_result (*f)(struct window_copy_cmd_state *);
} window_copy_commands[] = {
	{ "back-to-indentation", window_copy_cmd_back_to_indentation },
	{ "begin-selection", window_copy_cmd_begin_selection },
	{ "bottom-line", window_copy_cmd_bottom_line },
	{ "cancel", window_copy_cmd_cancel },
	{ "clear-selection", window_copy_cmd_clear_selection },
	{ "cursor-centre-horizontal", window_copy_cmd_cursor_centre_horizontal },
	{ "cursor-centre-vertical", window_copy_cmd_cursor_centre_vertical },
	{ "cursor-down", window_copy_cmd_cursor_down },
	{ "cursor-down-and-cancel", window_copy_cmd_cursor_down_and_cancel },
	{ "cursor-left", window_copy_cmd_cursor_left },
	{ "cursor-right", window_copy_cmd_cursor_right },
	{ "cursor-up", window_copy_cmd_cursor_up },
	{ "end-of-line", window_copy_cmd_end_of_line },
	{ "extend-selection", window_copy_cmd_extend_selection },
	{ "history-bottom", window_copy_cmd_history_bottom },
	{ "history-top", window_copy_cmd_history_top },
	{ "jump-again", window_copy_cmd_jump_again },
	{ "jump-backward", window_copy_cmd_jump_backward },
	{ "jump-forward", window_copy_cmd_jump_forward },
	{ "jump-reverse", window_copy_cmd_jump_reverse },
	{ "jump-to-backward", window_copy_cmd_jump_to_backward },
	{ "jump-to-forward", window_copy_cmd_jump_to_forward },
	{ "jump-to-mark", window_copy_cmd_jump_to_mark },
	{ "middle-line", window_copy_cmd_middle_line },
	{ "next-matching-bracket", window_copy_cmd_next_matching_bracket },
	{ "next-paragraph", window_copy_cmd_next_paragraph },
	{ "next-prompt", window_copy_cmd_next_prompt },
	{ "next-space", window_copy_cmd_next_space },
	{ "next-space-end", window_copy_cmd_next_space_end },
	{ "next-word", window_copy_cmd_next_word },
	{ "next-word-end", window_copy_cmd_next_word_end },
	{ "other-end", window_copy_cmd_other_end },
	{ "previous-matching-bracket", window_copy_cmd_previous_matching_bracket },
	{ "previous-paragraph", window_copy_cmd_previous_paragraph },
	{ "previous-prompt", window_copy_cmd_previous_prompt },
	{ "previous-space", window_copy_cmd_previous_space },
	{ "previous-word", window_copy_cmd_previous_word },
	{ "recentre-top-bottom", window_copy_cmd_recentre_top_bottom },
	{ "rectangle-off", window_copy_cmd_rectangle_off },
	{ "rectangle-on", window_copy_cmd_rectangle_on },
	{ "rectangle-toggle", window_copy_cmd_rectangle_toggle },
	{ "select-line", window_copy_cmd_select_line },
	{ "select-word", window_copy_cmd_select_word },
	{ "selection-mode", window_copy_cmd_selection_mode },
	{ "set-mark", window_copy_cmd_set_mark },
	{ "start-of-line", window_copy_cmd_start_of_line },
	{ "stop-selection", window_copy_cmd_stop_selection },
	{ "top-line", window_copy_cmd_top_line },
	{ "goto-line", window_copy_cmd_goto_line },
	{ "halfpage-down", window_copy_cmd_halfpage_down },
	{ "halfpage-down-and-cancel", window_copy_cmd_halfpage_down_and_cancel },
	{ "halfpage-up", window_copy_cmd_halfpage_up },
	{ "line-numbers-off", window_copy_cmd_line_numbers_off },
	{ "line-numbers-on", window_copy_cmd_line_numbers_on },
	{ "line-numbers-toggle", window_copy_cmd_line_numbers_toggle },
	{ "page-down", window_copy_cmd_page_down },
	{ "page-down-and-cancel", window_copy_cmd_page_down_and_cancel },
	{ "page-up", window_copy_cmd_page_up },
	{ "refresh-now", window_copy_cmd_refresh_now },
	{ "refresh-off", window_copy_cmd_refresh_off },
	{ "refresh-on", window_copy_cmd_refresh_on },
	{ "refresh-toggle", window_copy_cmd_refresh_toggle },
	{ "scroll-bottom", window_copy_cmd_scroll_bottom },
	{ "scroll-down", window_copy_cmd_scroll_down },
	{ "scroll-down-and-cancel", window_copy_cmd_scroll_down_and_cancel },
	{ "scroll-exit-off", window_copy_cmd_scroll_exit_off },
	{ "scroll-exit-on", window_copy_cmd_scroll_exit_on },
	{ "scroll-exit-toggle", window_copy_cmd_scroll_exit_toggle },
	{ "scroll-middle", window_copy_cmd_scroll_middle },
	{ "scroll-top", window_copy_cmd_scroll_top },
	{ "scroll-up", window_copy_cmd_scroll_up },
	{ "toggle-position", window_copy_cmd_toggle_position },
};

/*
 * Runs a command word. Words not known yet do nothing.
 * The repeat count goes back to 1 after every command.
 */
void
window_copy_run_command(struct window_mode_entry *wme, struct client *c, struct session *,
    struct winlink *, struct args *args, struct mouse_event *m)
{
	struct copy_mode_data *data = (struct copy_mode_data *)wme->data;
	struct window_pane *wp = wme->wp;
	struct window_copy_cmd_state cs = { data, c, m, args, wme->prefix };
	enum copy_cmd_result result = COPY_CMD_NOTHING;
	const char *name;

	wme->prefix = 1;
	if (args_count(args) == 0)
		return;
	name = args_string(args, 0);
	for (const auto &e : window_copy_commands) {
		if (strcmp(e.name, name) == 0) {
			result = e.f(&cs);
			break;
		}
	}
	if (result == COPY_CMD_CANCEL) {
		window_pane_reset_mode(wp);
		return;
	}
	if (result == COPY_CMD_REDRAW)
		window_copy_repaint_all(data);
}
