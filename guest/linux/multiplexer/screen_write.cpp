// The screen writer: every change to a screen goes through here. The grid always holds the
// truth; runs of plain characters are collected per line and handed to the terminals showing the
// screen as a few drawing commands when the writer is flushed.
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

tty_write_observer tty_write_hook;

enum screen_write_run_kind { RUN_TEXT, RUN_CLEAR };

struct screen_write_citem {
	u_int x;
	int wrapped;
	enum screen_write_run_kind type;
	u_int used;
	u_int bg;
	struct grid_cell gc;
	TAILQ_ENTRY(screen_write_citem) entry;
};
TAILQ_HEAD(screen_write_citems, screen_write_citem);

struct screen_write_cline {
	char *data;
	struct screen_write_citems items;
};

static struct screen_write_citems screen_write_citem_freelist =
    TAILQ_HEAD_INITIALIZER(screen_write_citem_freelist);

static void screen_write_collect_clear(struct screen_writer *, u_int, u_int);
static void screen_write_prepare(struct screen_writer *, struct tty_ctx *, int);
static void tty_write(enum tty_cmd, struct tty_ctx *);
static void screen_write_collect_scroll(struct screen_writer *, u_int);
static void screen_write_collect_flush(struct screen_writer *, int, const char *);
static int screen_write_overwrite(struct screen_writer *, struct grid_cell *, u_int);
static int screen_write_combine(struct screen_writer *, const struct grid_cell *);

/* Notes that lines first to last of the list may now hold items. */
static void
screen_write_note_collected(struct screen_writer *ctx, u_int first, u_int last)
{
	if (!ctx->collected) {
		ctx->collected = 1;
		ctx->collected_first = first;
		ctx->collected_last = last;
		return;
	}
	if (first < ctx->collected_first)
		ctx->collected_first = first;
	if (last > ctx->collected_last)
		ctx->collected_last = last;
}

static struct screen_write_citem *
screen_write_get_citem(void)
{
	struct screen_write_citem *ci;

	ci = TAILQ_FIRST(&screen_write_citem_freelist);
	if (ci != NULL) {
		TAILQ_REMOVE(&screen_write_citem_freelist, ci, entry);
		memset(ci, 0, sizeof *ci);
		return ci;
	}
	return (struct screen_write_citem *)xcalloc(1, sizeof *ci);
}

static void
screen_write_free_citem(struct screen_write_citem *ci)
{
	TAILQ_INSERT_TAIL(&screen_write_citem_freelist, ci, entry);
}

/* Hand one drawing command to the terminals showing the screen. */
static void
tty_write(enum tty_cmd cmd, struct tty_ctx *ttyctx)
{
	if (tty_write_hook != NULL)
		tty_write_hook(cmd, ttyctx);
}

void
screen_write_make_list(struct screen *s)
{
	u_int y;

	s->write_list = (struct screen_write_cline *)xcalloc(screen_size_y(s),
	    sizeof *s->write_list);
	for (y = 0; y < screen_size_y(s); y++)
		TAILQ_INIT(&s->write_list[y].items);
}

void
screen_write_free_list(struct screen *s)
{
	u_int y;
	struct screen_write_citem *ci, *ci1;

	for (y = 0; y < screen_size_y(s); y++) {
		TAILQ_FOREACH_SAFE(ci, &s->write_list[y].items, entry, ci1) {
			TAILQ_REMOVE(&s->write_list[y].items, ci, entry);
			screen_write_free_citem(ci);
		}
		free(s->write_list[y].data);
	}
	free(s->write_list);
	s->write_list = NULL;
}

static void
screen_write_init(struct screen_writer *ctx, struct screen *s)
{
	memset(ctx, 0, sizeof *ctx);

	ctx->s = s;

	if (ctx->s->write_list == NULL)
		screen_write_make_list(ctx->s);
	ctx->item = screen_write_get_citem();

	ctx->scrolled = 0;
	ctx->bg = 8;
}

void
screen_write_start_pane(struct screen_writer *ctx, struct window_pane *wp, struct screen *s)
{
	if (s == NULL)
		s = wp->screen;
	screen_write_init(ctx, s);
	ctx->wp = wp;

	if (log_get_level() != 0)
		log_debug("%s: size %ux%u, pane %%%u", __func__, screen_size_x(ctx->s),
		    screen_size_y(ctx->s), wp->id);
}

void
screen_write_start_callback(struct screen_writer *ctx, struct screen *s,
    screen_write_init_ctx_cb cb, void *arg)
{
	screen_write_init(ctx, s);

	ctx->init_ctx_cb = cb;
	ctx->arg = arg;

	if (log_get_level() != 0)
		log_debug("%s: size %ux%u, with callback", __func__, screen_size_x(ctx->s),
		    screen_size_y(ctx->s));
}

void
screen_write_start(struct screen_writer *ctx, struct screen *s)
{
	screen_write_init(ctx, s);

	if (log_get_level() != 0)
		log_debug("%s: size %ux%u, no pane", __func__, screen_size_x(ctx->s),
		    screen_size_y(ctx->s));
}

void
screen_write_stop(struct screen_writer *ctx)
{
	screen_write_collect_end(ctx);
	screen_write_collect_flush(ctx, 0, __func__);

	screen_write_free_citem(ctx->item);
}

static void
screen_write_mark_redraw(const struct tty_ctx *ttyctx)
{
	struct window_pane *wp = (struct window_pane *)ttyctx->arg;

	if (wp != NULL)
		wp->flags |= PANE_REDRAW;
}

static void
screen_write_prepare(struct screen_writer *ctx, struct tty_ctx *ttyctx, int sync)
{
	struct screen *s = ctx->s;

	/*
	 * With nothing to draw to, only the redraw callback is read from the context: do not
	 * fill the rest for every cell.
	 */
	if (tty_write_hook == NULL && ctx->init_ctx_cb == NULL) {
		ttyctx->s = s;
		ttyctx->redraw_cb = screen_write_mark_redraw;
		ttyctx->arg = ctx->wp;
		ctx->flags |= SCREEN_WRITE_SYNC;
		return;
	}
	memset(ttyctx, 0, sizeof *ttyctx);

	ttyctx->s = s;
	ttyctx->sx = screen_size_x(s);
	ttyctx->sy = screen_size_y(s);

	ttyctx->ocx = s->cx;
	ttyctx->ocy = s->cy;
	ttyctx->orupper = s->rupper;
	ttyctx->orlower = s->rlower;

	ttyctx->defaults_bg = 8;
	if (ctx->init_ctx_cb != NULL)
		ctx->init_ctx_cb(ctx, ttyctx);
	else {
		ttyctx->redraw_cb = screen_write_mark_redraw;
		ttyctx->arg = ctx->wp;
	}

	if (~ctx->flags & SCREEN_WRITE_SYNC) {
		ttyctx->sync = sync;
		tty_write(TTY_SYNCSTART, ttyctx);
		ctx->flags |= SCREEN_WRITE_SYNC;
	}
}

/*
 * Whether rows should be drawn now. During a pane's synchronized update they are only noted,
 * to be redrawn when it ends.
 */
static int
screen_write_dirty_lines(struct screen_writer *ctx, u_int first, u_int count)
{
	struct window_pane *wp = ctx->wp;
	u_int sy = screen_size_y(ctx->s), y;

	if (wp == NULL)
		return (~ctx->s->mode & MODE_SYNC) ? 1 : 0;
	if (wp->flags & PANE_REDRAW)
		return 0;
	if (~wp->base.mode & MODE_SYNC)
		return 1;

	if (wp->dirty != NULL && wp->dirty_size != sy) {
		free(wp->dirty);
		wp->dirty = NULL;
		if ((wp->dirty = bit_alloc(sy)) == NULL)
			fatalx("bit_alloc failed");
		wp->dirty_size = sy;
		bit_nset(wp->dirty, 0, (int)sy - 1);
	}
	if (wp->dirty == NULL) {
		if ((wp->dirty = bit_alloc(sy)) == NULL)
			fatalx("bit_alloc failed");
		wp->dirty_size = sy;
	}
	if (count == 0 || first >= sy)
		return 0;
	for (y = first; y < first + count && y < sy; y++)
		bit_set(wp->dirty, y);
	return 0;
}

u_int
screen_write_dirty_count(struct window_pane *wp)
{
	u_int y, n = 0;

	if (wp->dirty == NULL)
		return 0;
	for (y = 0; y < wp->dirty_size; y++) {
		if (bit_test(wp->dirty, y))
			n++;
	}
	return n;
}

void
screen_write_start_sync(struct window_pane *wp)
{
	struct timeval tv = { 1, 0 };

	if (wp == NULL)
		return;
	wp->base.mode |= MODE_SYNC;
	evtimer_del(&wp->sync_timer);
	evtimer_add(&wp->sync_timer, &tv);
	log_debug("%s: %%%u started sync mode", __func__, wp->id);
}

void
screen_write_flush_dirty(struct window_pane *wp)
{
	struct screen_writer ctx;
	struct tty_ctx ttyctx;
	u_int y, n = 0;

	if (wp->dirty == NULL)
		return;
	screen_write_start_pane(&ctx, wp, &wp->base);
	screen_write_prepare(&ctx, &ttyctx, 1);
	for (y = 0; y < wp->dirty_size && y < screen_size_y(&wp->base); y++) {
		if (!bit_test(wp->dirty, y))
			continue;
		/* Redrawing a row is the terminal layer's; it is told which. */
		ttyctx.ocy = y;
		ttyctx.num = 1;
		tty_write(TTY_REDRAW, &ttyctx);
		n++;
	}
	log_debug("%s: %%%u had %u dirty lines", __func__, wp->id, n);
	screen_write_stop(&ctx);
	screen_write_free_dirty(wp);
}

void
screen_write_free_dirty(struct window_pane *wp)
{
	free(wp->dirty);
	wp->dirty = NULL;
	wp->dirty_size = 0;
}

void
screen_write_stop_sync(struct window_pane *wp)
{
	if (wp == NULL || (~wp->base.mode & MODE_SYNC))
		return;
	evtimer_del(&wp->sync_timer);
	wp->base.mode &= ~MODE_SYNC;
	screen_write_flush_dirty(wp);
	log_debug("%s: %%%u stopped sync mode", __func__, wp->id);
}

void
screen_write_end_sync(struct screen_writer *ctx)
{
	struct window_pane *wp = ctx->wp;

	if (wp == NULL || (~wp->base.mode & MODE_SYNC))
		return;
	screen_write_collect_flush(ctx, 0, __func__);
	screen_write_stop_sync(wp);
}

void
screen_write_reset(struct screen_writer *ctx)
{
	struct screen *s = ctx->s;

	screen_reset_tabs(s);
	screen_write_scrollregion(ctx, 0, screen_size_y(s) - 1);

	s->mode = MODE_CURSOR | MODE_WRAP;

	if (global_options != NULL && options_get_number(global_options, "extended-keys") == 2)
		s->mode |= MODE_KEYS_EXTENDED;

	screen_write_clearscreen(ctx, 8);
	screen_write_set_cursor(ctx, 0, 0);
}

void
screen_write_putc(struct screen_writer *ctx, const struct grid_cell *gcp, u_char ch)
{
	struct grid_cell gc;

	memcpy(&gc, gcp, sizeof gc);

	utf8_set_byte(&gc.data, ch);
	screen_write_cell(ctx, &gc);
}

size_t
screen_write_strlen(const char *fmt, ...)
{
	va_list ap;
	char *msg;
	struct utf8_record ud;
	u_char *ptr;
	size_t left, size = 0;
	enum utf8_state more;

	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);

	ptr = (u_char *)msg;
	while (*ptr != '\0') {
		if (*ptr > 0x7f && utf8_open(&ud, *ptr) == UTF8_MORE) {
			ptr++;

			left = strlen((char *)ptr);
			if (left < (size_t)ud.size - 1)
				break;
			while ((more = utf8_append(&ud, *ptr)) == UTF8_MORE)
				ptr++;
			ptr++;

			if (more == UTF8_DONE)
				size += ud.width;
		} else {
			if (*ptr == '\t' || (*ptr > 0x1f && *ptr < 0x7f))
				size++;
			ptr++;
		}
	}

	free(msg);
	return size;
}

void
screen_write_puts(struct screen_writer *ctx, const struct grid_cell *gcp, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	screen_write_vnputs(ctx, -1, gcp, fmt, ap);
	va_end(ap);
}

void
screen_write_nputs(struct screen_writer *ctx, ssize_t maxlen, const struct grid_cell *gcp,
    const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	screen_write_vnputs(ctx, maxlen, gcp, fmt, ap);
	va_end(ap);
}

void
screen_write_vnputs(struct screen_writer *ctx, ssize_t maxlen, const struct grid_cell *gcp,
    const char *fmt, va_list ap)
{
	struct grid_cell gc;
	struct utf8_record *ud = &gc.data;
	char *msg;
	u_char *ptr;
	size_t left, size = 0;
	enum utf8_state more;

	memcpy(&gc, gcp, sizeof gc);
	xvasprintf(&msg, fmt, ap);

	ptr = (u_char *)msg;
	while (*ptr != '\0') {
		if (*ptr > 0x7f && utf8_open(ud, *ptr) == UTF8_MORE) {
			ptr++;

			left = strlen((char *)ptr);
			if (left < (size_t)ud->size - 1)
				break;
			while ((more = utf8_append(ud, *ptr)) == UTF8_MORE)
				ptr++;
			ptr++;

			if (more != UTF8_DONE)
				continue;
			if (maxlen > 0 && size + ud->width > (size_t)maxlen) {
				while (size < (size_t)maxlen) {
					screen_write_putc(ctx, &gc, ' ');
					size++;
				}
				break;
			}
			size += ud->width;
			screen_write_cell(ctx, &gc);
		} else {
			if (maxlen > 0 && size + 1 > (size_t)maxlen)
				break;

			if (*ptr == '\001')
				gc.attr ^= GRID_ATTR_CHARSET;
			else if (*ptr == '\n') {
				screen_write_linefeed(ctx, 0, 8);
				screen_write_carriagereturn(ctx);
			} else if (*ptr == '\t' || (*ptr > 0x1f && *ptr < 0x7f)) {
				size++;
				screen_write_putc(ctx, &gc, *ptr);
			}
			ptr++;
		}
	}

	free(msg);
}

int
screen_write_text(struct screen_writer *ctx, u_int cx, u_int width, u_int lines, int more,
    const struct grid_cell *gcp, const char *fmt, ...)
{
	struct screen *s = ctx->s;
	va_list ap;
	char *tmp;
	u_int cy = s->cy, i, end, next, idx = 0, at, left;
	struct utf8_record *text;
	struct grid_cell gc;

	memcpy(&gc, gcp, sizeof gc);

	va_start(ap, fmt);
	xvasprintf(&tmp, fmt, ap);
	va_end(ap);

	text = utf8_fromcstr(tmp);
	free(tmp);

	left = (cx + width) - s->cx;
	for (;;) {
		/* Find the end of what can fit on the line. */
		at = 0;
		for (end = idx; text[end].size != 0; end++) {
			if (text[end].size == 1 && text[end].data[0] == '\n')
				break;
			if (at + text[end].width > left)
				break;
			at += text[end].width;
		}

		/* If we're on a space, that's the end. If not, walk back to try and find one. */
		if (text[end].size == 0)
			next = end;
		else if (text[end].size == 1 && text[end].data[0] == '\n')
			next = end + 1;
		else if (text[end].size == 1 && text[end].data[0] == ' ')
			next = end + 1;
		else {
			for (i = end; i > idx; i--) {
				if (text[i].size == 1 && text[i].data[0] == ' ')
					break;
			}
			if (i != idx) {
				next = i + 1;
				end = i;
			} else
				next = end;
		}

		/* Print the line. */
		for (i = idx; i < end; i++) {
			utf8_copy_record(&gc.data, &text[i]);
			screen_write_cell(ctx, &gc);
		}

		/* If at the bottom, stop. */
		idx = next;
		if (s->cy == cy + lines - 1 || text[idx].size == 0)
			break;

		screen_write_cursormove(ctx, (int)cx, (int)s->cy + 1, 0);
		left = width;
	}

	/* The lines ran out before the text did. */
	if (text[idx].size != 0) {
		free(text);
		return 0;
	}
	free(text);

	/* Start the next row unless more text follows on this one or it was the last row. */
	if ((!more || s->cx == cx + width) && s->cy != cy + lines - 1)
		screen_write_cursormove(ctx, (int)cx, (int)s->cy + 1, 0);
	return 1;
}

void
screen_write_fast_copy(struct screen_writer *ctx, struct screen *src, u_int px, u_int py,
    u_int nx, u_int ny)
{
	struct screen *s = ctx->s;
	struct grid *gd = src->grid;
	struct grid_cell gc;
	u_int xx, yy, cx = s->cx, cy = s->cy;

	if (nx == 0 || ny == 0)
		return;

	for (yy = py; yy < py + ny; yy++) {
		if (yy >= gd->hsize + gd->sy)
			break;
		s->cx = cx;
		if (s->cy >= screen_size_y(s))
			break;
		for (xx = px; xx < px + nx; xx++) {
			if (xx >= grid_get_line(gd, yy)->cellsize &&
			    s->cx >= grid_get_line(s->grid, s->grid->hsize + s->cy)->cellsize)
				break;
			grid_get_cell(gd, xx, yy, &gc);
			if (xx + gc.data.width > px + nx)
				break;
			grid_view_set_cell(s->grid, s->cx, s->cy, &gc);
			s->cx++;
		}
		s->cy++;
	}

	s->cx = cx;
	s->cy = cy;
}

void
screen_write_hline(struct screen_writer *ctx, u_int nx, int left, int right, int lines,
    const struct grid_cell *border_gc)
{
	struct screen *s = ctx->s;
	struct grid_cell gc;
	u_int cx, cy, i;

	cx = s->cx;
	cy = s->cy;

	if (border_gc != NULL)
		memcpy(&gc, border_gc, sizeof gc);
	else
		memcpy(&gc, &grid_default_cell, sizeof gc);
	gc.attr |= GRID_ATTR_CHARSET;

	if (left)
		screen_write_border_cell(lines, 9, &gc);
	else
		screen_write_border_cell(lines, 2, &gc);
	screen_write_cell(ctx, &gc);

	screen_write_border_cell(lines, 2, &gc);
	for (i = 1; i < nx - 1; i++)
		screen_write_cell(ctx, &gc);

	if (right)
		screen_write_border_cell(lines, 10, &gc);
	else
		screen_write_border_cell(lines, 2, &gc);
	screen_write_cell(ctx, &gc);

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_vline(struct screen_writer *ctx, u_int ny, int top, int bottom,
    const struct grid_cell *border_gc)
{
	struct screen *s = ctx->s;
	struct grid_cell gc;
	u_int cx, cy, i;

	cx = s->cx;
	cy = s->cy;

	if (border_gc != NULL)
		memcpy(&gc, border_gc, sizeof gc);
	else
		memcpy(&gc, &grid_default_cell, sizeof gc);
	gc.attr |= GRID_ATTR_CHARSET;

	if (ny == 0)
		return;

	if (ny == 1) {
		screen_write_putc(ctx, &gc, 'x');
		return;
	}

	screen_write_putc(ctx, &gc, top ? 'w' : 'x');
	for (i = 1; i < ny - 1; i++) {
		screen_write_set_cursor(ctx, (int)cx, (int)(cy + i));
		screen_write_putc(ctx, &gc, 'x');
	}
	screen_write_set_cursor(ctx, (int)cx, (int)(cy + ny - 1));
	screen_write_putc(ctx, &gc, bottom ? 'v' : 'x');

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_border_cell(int lines, int cell_type, struct grid_cell *gc)
{
	static const char single[] = " xqlkmjwvtun~";
	static const char simple[] = " |-+++++++++.";

	/* Double, heavy and rounded borders need the line-drawing tables of the terminal layer;
	 * until it exists they are drawn with the single line set. */
	switch (lines) {
	case 6:
		return;
	case 3:
		utf8_set_byte(&gc->data, (u_char)simple[cell_type]);
		gc->attr &= ~GRID_ATTR_CHARSET;
		break;
	case 5:
		utf8_set_byte(&gc->data, ' ');
		gc->attr &= ~GRID_ATTR_CHARSET;
		break;
	case -1:
	case 0:
	case 1:
	case 2:
	case 4:
		utf8_set_byte(&gc->data, (u_char)single[cell_type]);
		gc->attr |= GRID_ATTR_CHARSET;
		break;
	default:
		return;
	}
}

void
screen_write_box(struct screen_writer *ctx, u_int nx, u_int ny, int lines,
    const struct grid_cell *gcp, const char *title)
{
	struct screen *s = ctx->s;
	struct grid_cell gc;
	u_int cx, cy, i;

	cx = s->cx;
	cy = s->cy;

	if (gcp != NULL)
		memcpy(&gc, gcp, sizeof gc);
	else
		memcpy(&gc, &grid_default_cell, sizeof gc);

	gc.attr |= GRID_ATTR_CHARSET;
	gc.flags |= GRID_FLAG_NOPALETTE;

	/* Top line. */
	screen_write_border_cell(lines, 3, &gc);
	screen_write_cell(ctx, &gc);
	screen_write_border_cell(lines, 2, &gc);
	for (i = 1; i < nx - 1; i++)
		screen_write_cell(ctx, &gc);
	screen_write_border_cell(lines, 4, &gc);
	screen_write_cell(ctx, &gc);

	/* Bottom line. */
	screen_write_set_cursor(ctx, (int)cx, (int)(cy + ny - 1));
	screen_write_border_cell(lines, 5, &gc);
	screen_write_cell(ctx, &gc);
	screen_write_border_cell(lines, 2, &gc);
	for (i = 1; i < nx - 1; i++)
		screen_write_cell(ctx, &gc);
	screen_write_border_cell(lines, 6, &gc);
	screen_write_cell(ctx, &gc);

	/* Left side. */
	screen_write_border_cell(lines, 1, &gc);
	for (i = 1; i < ny - 1; i++) {
		screen_write_set_cursor(ctx, (int)cx, (int)(cy + i));
		screen_write_cell(ctx, &gc);
	}

	/* Right side. */
	for (i = 1; i < ny - 1; i++) {
		screen_write_set_cursor(ctx, (int)(cx + nx - 1), (int)(cy + i));
		screen_write_cell(ctx, &gc);
	}

	if (title != NULL && nx > 4) {
		gc.attr &= ~GRID_ATTR_CHARSET;
		screen_write_cursormove(ctx, (int)(cx + 2), (int)cy, 0);
		/* Titles are formats once format drawing exists; plain text until then. */
		screen_write_nputs(ctx, nx - 4, &gc, "%s", title);
	}

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_preview(struct screen_writer *ctx, struct screen *src, u_int nx, u_int ny)
{
	struct screen *s = ctx->s;
	struct grid_cell gc;
	u_int cx, cy, px, py;

	cx = s->cx;
	cy = s->cy;

	if (src->mode & MODE_CURSOR) {
		px = src->cx;
		if (px < nx / 3)
			px = 0;
		else
			px = px - nx / 3;
		if (px + nx > screen_size_x(src)) {
			if (nx > screen_size_x(src))
				px = 0;
			else
				px = screen_size_x(src) - nx;
		}
		py = src->cy;
		if (py < ny / 3)
			py = 0;
		else
			py = py - ny / 3;
		if (py + ny > screen_size_y(src)) {
			if (ny > screen_size_y(src))
				py = 0;
			else
				py = screen_size_y(src) - ny;
		}
	} else {
		px = 0;
		py = 0;
	}

	screen_write_fast_copy(ctx, src, px, src->grid->hsize + py, nx, ny);

	if (src->mode & MODE_CURSOR) {
		grid_view_get_cell(src->grid, src->cx, src->cy, &gc);
		gc.attr |= GRID_ATTR_REVERSE;
		screen_write_set_cursor(ctx, (int)(cx + (src->cx - px)),
		    (int)(cy + (src->cy - py)));
		screen_write_cell(ctx, &gc);
	}
}

void
screen_write_mode_set(struct screen_writer *ctx, int mode)
{
	struct screen *s = ctx->s;

	s->mode |= mode;

	if (log_get_level() != 0)
		log_debug("%s: %s", __func__, screen_mode_to_string(mode));
}

void
screen_write_mode_clear(struct screen_writer *ctx, int mode)
{
	struct screen *s = ctx->s;

	s->mode &= ~mode;

	if (log_get_level() != 0)
		log_debug("%s: %s", __func__, screen_mode_to_string(mode));
}

void
screen_write_cursorup(struct screen_writer *ctx, u_int ny)
{
	struct screen *s = ctx->s;
	u_int cx = s->cx, cy = s->cy;

	if (ny == 0)
		ny = 1;

	if (cy < s->rupper) {
		/* Above region. */
		if (ny > cy)
			ny = cy;
	} else {
		/* Below region. */
		if (ny > cy - s->rupper)
			ny = cy - s->rupper;
	}
	if (cx == screen_size_x(s))
		cx--;

	cy -= ny;

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_cursordown(struct screen_writer *ctx, u_int ny)
{
	struct screen *s = ctx->s;
	u_int cx = s->cx, cy = s->cy;

	if (ny == 0)
		ny = 1;

	if (cy > s->rlower) {
		/* Below region. */
		if (ny > screen_size_y(s) - 1 - cy)
			ny = screen_size_y(s) - 1 - cy;
	} else {
		/* Above region. */
		if (ny > s->rlower - cy)
			ny = s->rlower - cy;
	}
	if (cx == screen_size_x(s))
		cx--;
	else if (ny == 0)
		return;

	cy += ny;

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_cursorright(struct screen_writer *ctx, u_int nx)
{
	struct screen *s = ctx->s;
	u_int cx = s->cx, cy = s->cy;

	if (nx == 0)
		nx = 1;

	if (nx > screen_size_x(s) - 1 - cx)
		nx = screen_size_x(s) - 1 - cx;
	if (cx >= screen_size_x(s) - 1 && cx != screen_size_x(s))
		return;
	if (cx == screen_size_x(s)) {
		cx = screen_size_x(s) - 1;
		nx = 0;
	}
	if (nx == 0 && cx == s->cx)
		return;

	cx += nx;

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_cursorleft(struct screen_writer *ctx, u_int nx)
{
	struct screen *s = ctx->s;
	u_int cx = s->cx, cy = s->cy;

	if (nx == 0)
		nx = 1;

	if (nx > cx)
		nx = cx;
	if (nx == 0)
		return;

	cx -= nx;

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_backspace(struct screen_writer *ctx)
{
	struct screen *s = ctx->s;
	struct grid_line *gl;
	u_int cx = s->cx, cy = s->cy;

	if (cx == 0) {
		if (cy == 0)
			return;
		gl = grid_get_line(s->grid, s->grid->hsize + cy - 1);
		if (gl->flags & GRID_LINE_WRAPPED) {
			cy--;
			cx = screen_size_x(s) - 1;
		}
	} else
		cx--;

	screen_write_set_cursor(ctx, (int)cx, (int)cy);
}

void
screen_write_alignmenttest(struct screen_writer *ctx)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;
	struct grid_cell gc;
	u_int xx, yy;

	memcpy(&gc, &grid_default_cell, sizeof gc);
	utf8_set_byte(&gc.data, 'E');

	for (yy = 0; yy < screen_size_y(s); yy++) {
		for (xx = 0; xx < screen_size_x(s); xx++)
			grid_view_set_cell(s->grid, xx, yy, &gc);
	}

	screen_write_set_cursor(ctx, 0, 0);

	s->rupper = 0;
	s->rlower = screen_size_y(s) - 1;

	screen_write_prepare(ctx, &ttyctx, 1);

	screen_write_collect_clear(ctx, 0, screen_size_y(s) - 1);
	if (screen_write_dirty_lines(ctx, 0, screen_size_y(s)))
		tty_write(TTY_ALIGNMENTTEST, &ttyctx);
}

void
screen_write_insertcharacter(struct screen_writer *ctx, u_int nx, u_int bg)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;

	if (nx == 0)
		nx = 1;

	if (nx > screen_size_x(s) - s->cx)
		nx = screen_size_x(s) - s->cx;
	if (nx == 0)
		return;

	if (s->cx > screen_size_x(s) - 1)
		return;

	screen_write_prepare(ctx, &ttyctx, 0);
	ttyctx.defaults_bg = bg;

	grid_view_insert_cells(s->grid, s->cx, s->cy, nx, bg);

	screen_write_collect_flush(ctx, 0, __func__);
	ttyctx.num = nx;
	if (screen_write_dirty_lines(ctx, s->cy, 1))
		tty_write(TTY_INSERTCHARACTER, &ttyctx);
}

void
screen_write_deletecharacter(struct screen_writer *ctx, u_int nx, u_int bg)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;

	if (nx == 0)
		nx = 1;

	if (nx > screen_size_x(s) - s->cx)
		nx = screen_size_x(s) - s->cx;
	if (nx == 0)
		return;

	if (s->cx > screen_size_x(s) - 1)
		return;

	screen_write_prepare(ctx, &ttyctx, 0);
	ttyctx.defaults_bg = bg;

	grid_view_delete_cells(s->grid, s->cx, s->cy, nx, bg);

	screen_write_collect_flush(ctx, 0, __func__);
	ttyctx.num = nx;
	if (screen_write_dirty_lines(ctx, s->cy, 1))
		tty_write(TTY_DELETECHARACTER, &ttyctx);
}

void
screen_write_clearcharacter(struct screen_writer *ctx, u_int nx, u_int bg)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;

	if (nx == 0)
		nx = 1;

	if (nx > screen_size_x(s) - s->cx)
		nx = screen_size_x(s) - s->cx;
	if (nx == 0)
		return;

	if (s->cx > screen_size_x(s) - 1)
		return;

	screen_write_prepare(ctx, &ttyctx, 0);
	ttyctx.defaults_bg = bg;

	grid_view_clear(s->grid, s->cx, s->cy, nx, 1, bg);

	screen_write_collect_flush(ctx, 0, __func__);
	ttyctx.num = nx;
	if (screen_write_dirty_lines(ctx, s->cy, 1))
		tty_write(TTY_CLEARCHARACTER, &ttyctx);
}

void
screen_write_insertline(struct screen_writer *ctx, u_int ny, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	struct tty_ctx ttyctx;

	if (ny == 0)
		ny = 1;

	if (s->cy < s->rupper || s->cy > s->rlower) {
		if (ny > screen_size_y(s) - s->cy)
			ny = screen_size_y(s) - s->cy;
		if (ny == 0)
			return;

		screen_write_prepare(ctx, &ttyctx, 1);
		ttyctx.defaults_bg = bg;

		grid_view_insert_lines(gd, s->cy, ny, bg);

		screen_write_collect_flush(ctx, 0, __func__);
		ttyctx.num = ny;
		if (screen_write_dirty_lines(ctx, s->cy, screen_size_y(s) - s->cy))
			tty_write(TTY_INSERTLINE, &ttyctx);
		return;
	}

	if (ny > s->rlower + 1 - s->cy)
		ny = s->rlower + 1 - s->cy;
	if (ny == 0)
		return;

	screen_write_prepare(ctx, &ttyctx, 1);
	ttyctx.defaults_bg = bg;

	if (s->cy < s->rupper || s->cy > s->rlower)
		grid_view_insert_lines(gd, s->cy, ny, bg);
	else
		grid_view_insert_lines_region(gd, s->rlower, s->cy, ny, bg);

	screen_write_collect_flush(ctx, 0, __func__);

	ttyctx.num = ny;
	if (screen_write_dirty_lines(ctx, s->cy, s->rlower + 1 - s->cy))
		tty_write(TTY_INSERTLINE, &ttyctx);
}

void
screen_write_deleteline(struct screen_writer *ctx, u_int ny, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	struct tty_ctx ttyctx;
	u_int sy = screen_size_y(s);

	if (ny == 0)
		ny = 1;

	if (s->cy < s->rupper || s->cy > s->rlower) {
		if (ny > sy - s->cy)
			ny = sy - s->cy;
		if (ny == 0)
			return;

		screen_write_prepare(ctx, &ttyctx, 1);
		ttyctx.defaults_bg = bg;

		grid_view_delete_lines(gd, s->cy, ny, bg);

		screen_write_collect_flush(ctx, 0, __func__);
		ttyctx.num = ny;
		if (screen_write_dirty_lines(ctx, s->cy, sy - s->cy))
			tty_write(TTY_DELETELINE, &ttyctx);
		return;
	}

	if (ny > s->rlower + 1 - s->cy)
		ny = s->rlower + 1 - s->cy;
	if (ny == 0)
		return;

	screen_write_prepare(ctx, &ttyctx, 1);
	ttyctx.defaults_bg = bg;

	grid_view_delete_lines_region(gd, s->rlower, s->cy, ny, bg);

	screen_write_collect_flush(ctx, 0, __func__);
	ttyctx.num = ny;
	if (screen_write_dirty_lines(ctx, s->cy, s->rlower + 1 - s->cy))
		tty_write(TTY_DELETELINE, &ttyctx);
}

/* Clears a whole row in the grid, keeping the shell-integration marks of the line. */
static void
screen_write_clear_keeping_marks(struct screen *s, u_int y, u_int bg)
{
	struct grid_line *gl = grid_get_line(s->grid, s->grid->hsize + y);
	int keep = gl->flags & (GRID_LINE_START_PROMPT | GRID_LINE_SECOND_PROMPT |
	    GRID_LINE_START_COMMAND | GRID_LINE_START_OUTPUT | GRID_LINE_END_OUTPUT);
	u_short prompt_x = gl->prompt_x, command_x = gl->command_x;
	u_short output_x = gl->output_x, end_x = gl->end_x;
	u_char exit_status = gl->exit_status;

	grid_view_clear(s->grid, 0, y, screen_size_x(s), 1, bg);

	gl = grid_get_line(s->grid, s->grid->hsize + y);
	gl->flags |= keep;
	gl->prompt_x = prompt_x;
	gl->command_x = command_x;
	gl->output_x = output_x;
	gl->end_x = end_x;
	gl->exit_status = exit_status;
}

void
screen_write_clearline(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid_line *gl;
	u_int sx = screen_size_x(s);
	struct screen_write_citem *ci = ctx->item;

	gl = grid_get_line(s->grid, s->grid->hsize + s->cy);
	if (gl->cellsize == 0 && COLOUR_DEFAULT(bg))
		return;

	screen_write_clear_keeping_marks(s, s->cy, bg);

	screen_write_collect_clear(ctx, s->cy, 1);
	ci->x = 0;
	ci->used = sx;
	ci->type = RUN_CLEAR;
	ci->bg = bg;
	TAILQ_INSERT_TAIL(&ctx->s->write_list[s->cy].items, ci, entry);
	screen_write_note_collected(ctx, s->cy, s->cy);
	ctx->item = screen_write_get_citem();
}

static void screen_write_collect_store(struct screen_writer *, struct screen_write_citem *);

void
screen_write_clearendofline(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid_line *gl;
	u_int sx = screen_size_x(s);
	struct screen_write_citem *ci = ctx->item;

	if (s->cx == 0) {
		screen_write_clearline(ctx, bg);
		return;
	}

	gl = grid_get_line(s->grid, s->grid->hsize + s->cy);
	if (s->cx > sx - 1 || (s->cx >= gl->cellsize && COLOUR_DEFAULT(bg)))
		return;

	grid_view_clear(s->grid, s->cx, s->cy, sx - s->cx, 1, bg);

	ci->x = s->cx;
	ci->used = sx - s->cx;
	ci->type = RUN_CLEAR;
	ci->bg = bg;
	screen_write_collect_store(ctx, ci);
}

void
screen_write_clearstartofline(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	u_int sx = screen_size_x(s);
	struct screen_write_citem *ci = ctx->item;

	if (s->cx >= sx - 1) {
		screen_write_clearline(ctx, bg);
		return;
	}

	if (s->cx > sx - 1)
		grid_view_clear(s->grid, 0, s->cy, sx, 1, bg);
	else
		grid_view_clear(s->grid, 0, s->cy, s->cx + 1, 1, bg);

	ci->x = 0;
	ci->used = s->cx + 1;
	ci->type = RUN_CLEAR;
	ci->bg = bg;
	screen_write_collect_store(ctx, ci);
}

void
screen_write_cursormove(struct screen_writer *ctx, int px, int py, int origin)
{
	struct screen *s = ctx->s;

	if (origin && py != -1 && (s->mode & MODE_ORIGIN)) {
		if ((u_int)py > s->rlower - s->rupper)
			py = (int)s->rlower;
		else
			py += (int)s->rupper;
	}

	if (px != -1 && (u_int)px > screen_size_x(s) - 1)
		px = (int)screen_size_x(s) - 1;
	if (py != -1 && (u_int)py > screen_size_y(s) - 1)
		py = (int)screen_size_y(s) - 1;

	log_debug("%s: from %u,%u to %u,%u", __func__, s->cx, s->cy, px, py);
	screen_write_set_cursor(ctx, px, py);
}

void
screen_write_reverseindex(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;

	if (s->cy == s->rupper) {
		grid_view_scroll_region_down(s->grid, s->rupper, s->rlower, bg);
		screen_write_collect_flush(ctx, 0, __func__);

		screen_write_prepare(ctx, &ttyctx, 1);
		ttyctx.defaults_bg = bg;

		if (screen_write_dirty_lines(ctx, s->rupper, s->rlower + 1 - s->rupper))
			tty_write(TTY_REVERSEINDEX, &ttyctx);
	} else if (s->cy > 0)
		screen_write_set_cursor(ctx, -1, (int)s->cy - 1);
}

void
screen_write_scrollregion(struct screen_writer *ctx, u_int rupper, u_int rlower)
{
	struct screen *s = ctx->s;

	if (rupper > screen_size_y(s) - 1)
		rupper = screen_size_y(s) - 1;
	if (rlower > screen_size_y(s) - 1)
		rlower = screen_size_y(s) - 1;
	if (rupper >= rlower) /* cannot be one line */
		return;

	screen_write_collect_flush(ctx, 0, __func__);

	/* Cursor moves to top-left. */
	screen_write_set_cursor(ctx, 0, 0);

	s->rupper = rupper;
	s->rlower = rlower;
}

void
screen_write_linefeed(struct screen_writer *ctx, int wrapped, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	struct grid_line *gl;

	gl = grid_get_line(gd, gd->hsize + s->cy);
	if (wrapped)
		gl->flags |= GRID_LINE_WRAPPED;

	log_debug("%s: at %u,%u (region %u-%u)", __func__, s->cx, s->cy, s->rupper, s->rlower);

	if (bg != ctx->bg) {
		screen_write_collect_flush(ctx, 1, __func__);
		ctx->bg = bg;
	}

	if (s->cy == s->rlower) {
		grid_view_scroll_region_up(gd, s->rupper, s->rlower, bg);
		screen_write_collect_scroll(ctx, bg);
		ctx->scrolled++;
	} else if (s->cy < screen_size_y(s) - 1)
		screen_write_set_cursor(ctx, -1, (int)s->cy + 1);
}

void
screen_write_scrollup(struct screen_writer *ctx, u_int lines, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	u_int i;

	if (lines == 0)
		lines = 1;
	else if (lines > s->rlower - s->rupper + 1)
		lines = s->rlower - s->rupper + 1;

	if (bg != ctx->bg) {
		screen_write_collect_flush(ctx, 1, __func__);
		ctx->bg = bg;
	}

	for (i = 0; i < lines; i++) {
		grid_view_scroll_region_up(gd, s->rupper, s->rlower, bg);
		screen_write_collect_scroll(ctx, bg);
	}
	ctx->scrolled += lines;
}

void
screen_write_scrolldown(struct screen_writer *ctx, u_int lines, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	struct tty_ctx ttyctx;
	u_int i;

	screen_write_prepare(ctx, &ttyctx, 1);
	ttyctx.defaults_bg = bg;

	if (lines == 0)
		lines = 1;
	else if (lines > s->rlower - s->rupper + 1)
		lines = s->rlower - s->rupper + 1;

	for (i = 0; i < lines; i++)
		grid_view_scroll_region_down(gd, s->rupper, s->rlower, bg);

	screen_write_collect_flush(ctx, 0, __func__);
	ttyctx.num = lines;
	if (screen_write_dirty_lines(ctx, s->rupper, s->rlower + 1 - s->rupper))
		tty_write(TTY_SCROLLDOWN, &ttyctx);
}

void
screen_write_carriagereturn(struct screen_writer *ctx)
{
	screen_write_set_cursor(ctx, 0, -1);
}

void
screen_write_clearendofscreen(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	struct tty_ctx ttyctx;
	u_int sx = screen_size_x(s), sy = screen_size_y(s);

	screen_write_prepare(ctx, &ttyctx, 1);
	ttyctx.defaults_bg = bg;

	/* From the home position the whole screen is cleared: scroll it out with history. */
	if (s->cx == 0 && s->cy == 0 && (gd->flags & GRID_HISTORY) && ctx->wp != NULL &&
	    options_get_number(ctx->wp->options, "scroll-on-clear"))
		grid_view_clear_history(gd, bg);
	else {
		if (s->cx < sx)
			grid_view_clear(gd, s->cx, s->cy, sx - s->cx, 1, bg);
		if (s->cy + 1 < sy)
			grid_view_clear(gd, 0, s->cy + 1, sx, sy - (s->cy + 1), bg);
	}

	if (s->cy + 1 < sy)
		screen_write_collect_clear(ctx, s->cy + 1, sy - (s->cy + 1));
	screen_write_collect_flush(ctx, 0, __func__);
	if (screen_write_dirty_lines(ctx, s->cy, sy - s->cy))
		tty_write(TTY_CLEARENDOFSCREEN, &ttyctx);
}

void
screen_write_clearstartofscreen(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;
	u_int sx = screen_size_x(s);

	screen_write_prepare(ctx, &ttyctx, 1);
	ttyctx.defaults_bg = bg;

	if (s->cy > 0)
		grid_view_clear(s->grid, 0, 0, sx, s->cy, bg);
	if (s->cx > sx - 1)
		grid_view_clear(s->grid, 0, s->cy, sx, 1, bg);
	else
		grid_view_clear(s->grid, 0, s->cy, s->cx + 1, 1, bg);

	if (s->cy > 0)
		screen_write_collect_clear(ctx, 0, s->cy);
	screen_write_collect_flush(ctx, 0, __func__);
	if (screen_write_dirty_lines(ctx, 0, s->cy + 1))
		tty_write(TTY_CLEARSTARTOFSCREEN, &ttyctx);
}

void
screen_write_clearscreen(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct tty_ctx ttyctx;
	u_int sx = screen_size_x(s), sy = screen_size_y(s);

	screen_write_prepare(ctx, &ttyctx, 1);
	ttyctx.defaults_bg = bg;

	/* With history, a pane's cleared screen scrolls out of sight instead (scroll-on-clear). */
	if ((s->grid->flags & GRID_HISTORY) && ctx->wp != NULL &&
	    options_get_number(ctx->wp->options, "scroll-on-clear"))
		grid_view_clear_history(s->grid, bg);
	else
		grid_view_clear(s->grid, 0, 0, sx, sy, bg);

	screen_write_collect_clear(ctx, 0, sy);
	if (screen_write_dirty_lines(ctx, 0, sy))
		tty_write(TTY_CLEARSCREEN, &ttyctx);
}

void
screen_write_clearhistory(struct screen_writer *ctx)
{
	grid_clear_history(ctx->s->grid);
}

void
screen_write_fullredraw(struct screen_writer *ctx)
{
	struct tty_ctx ttyctx;

	screen_write_collect_flush(ctx, 0, __func__);

	screen_write_prepare(ctx, &ttyctx, 1);
	if (ttyctx.redraw_cb != NULL)
		ttyctx.redraw_cb(&ttyctx);
	tty_write(TTY_REDRAW, &ttyctx);
}

/* Trim an item against the items already on the line, then insert it in column order. */
static struct screen_write_citem *
screen_write_collect_trim(struct screen_writer *ctx, u_int y, u_int x, u_int used,
    int *wrapped)
{
	struct screen_write_cline *cl = &ctx->s->write_list[y];
	struct screen_write_citem *ci, *ci2, *tmp, *before = NULL;
	u_int sx = x, ex = x + used - 1;
	u_int csx, cex;

	if (TAILQ_EMPTY(&cl->items))
		return NULL;
	TAILQ_FOREACH_SAFE(ci, &cl->items, entry, tmp) {
		csx = ci->x;
		cex = ci->x + ci->used - 1;

		/* Entirely before. */
		if (cex < sx) {
			log_debug("%s: %p %u-%u before %u-%u", __func__, ci, csx, cex, sx, ex);
			continue;
		}

		/* Entirely after. */
		if (csx > ex) {
			log_debug("%s: %p %u-%u after %u-%u", __func__, ci, csx, cex, sx, ex);
			before = ci;
			break;
		}

		/* Entirely inside. */
		if (csx >= sx && cex <= ex) {
			log_debug("%s: %p %u-%u inside %u-%u", __func__, ci, csx, cex, sx, ex);
			TAILQ_REMOVE(&cl->items, ci, entry);
			if (csx == 0 && ci->wrapped && wrapped != NULL)
				*wrapped = 1;
			screen_write_free_citem(ci);
			continue;
		}

		/* Doesn't overlap at the start. */
		if (csx < sx && cex >= sx && cex <= ex) {
			log_debug("%s: %p %u-%u start %u-%u", __func__, ci, csx, cex, sx, ex);
			ci->used = sx - csx;
			log_debug("%s: %p now %u-%u", __func__, ci, ci->x, ci->x + ci->used + 1);
			continue;
		}

		/* Doesn't overlap at the end. */
		if (cex > ex && csx >= sx && csx <= ex) {
			log_debug("%s: %p %u-%u end %u-%u", __func__, ci, csx, cex, sx, ex);
			ci->x = ex + 1;
			ci->used = cex - ex;
			log_debug("%s: %p now %u-%u", __func__, ci, ci->x, ci->x + ci->used + 1);
			before = ci;
			break;
		}

		/* Overlaps at both ends: split. */
		log_debug("%s: %p %u-%u under %u-%u", __func__, ci, csx, cex, sx, ex);
		ci2 = screen_write_get_citem();
		ci2->type = ci->type;
		ci2->bg = ci->bg;
		memcpy(&ci2->gc, &ci->gc, sizeof ci2->gc);
		TAILQ_INSERT_AFTER(&cl->items, ci, ci2, entry);

		ci->used = sx - csx;
		ci2->x = ex + 1;
		ci2->used = cex - ex;

		log_debug("%s: %p now %u-%u (%p) and %u-%u (%p)", __func__, ci, ci->x,
		    ci->x + ci->used - 1, ci, ci2->x, ci2->x + ci2->used - 1, ci2);
		before = ci2;
		break;
	}
	return before;
}

static void
screen_write_collect_store(struct screen_writer *ctx, struct screen_write_citem *ci)
{
	struct screen *s = ctx->s;
	struct screen_write_cline *cl = &s->write_list[s->cy];
	struct screen_write_citem *before;
	int wrapped = ci->wrapped;

	before = screen_write_collect_trim(ctx, s->cy, ci->x, ci->used, &wrapped);
	ci->wrapped = wrapped;
	screen_write_note_collected(ctx, s->cy, s->cy);
	if (before == NULL)
		TAILQ_INSERT_TAIL(&cl->items, ci, entry);
	else
		TAILQ_INSERT_BEFORE(before, ci, entry);
	ctx->item = screen_write_get_citem();
}

static void
screen_write_collect_clear(struct screen_writer *ctx, u_int y, u_int n)
{
	struct screen_write_cline *cl;
	u_int i;

	for (i = y; i < y + n; i++) {
		cl = &ctx->s->write_list[i];
		TAILQ_CONCAT(&screen_write_citem_freelist, &cl->items, entry);
	}
}

static void
screen_write_collect_scroll(struct screen_writer *ctx, u_int bg)
{
	struct screen *s = ctx->s;
	struct screen_write_cline *cl;
	u_int y;
	char *saved;
	struct screen_write_citem *ci;

	log_debug("%s: at %u,%u (region %u-%u)", __func__, s->cx, s->cy, s->rupper, s->rlower);

	screen_write_collect_clear(ctx, s->rupper, 1);
	saved = ctx->s->write_list[s->rupper].data;
	for (y = s->rupper; y < s->rlower; y++) {
		cl = &ctx->s->write_list[y + 1];
		TAILQ_CONCAT(&ctx->s->write_list[y].items, &cl->items, entry);
		ctx->s->write_list[y].data = cl->data;
	}
	ctx->s->write_list[s->rlower].data = saved;

	ci = screen_write_get_citem();
	ci->x = 0;
	ci->used = screen_size_x(s);
	ci->type = RUN_CLEAR;
	ci->bg = bg;
	TAILQ_INSERT_TAIL(&ctx->s->write_list[s->rlower].items, ci, entry);
	/* Items of the region moved up a line: the region as a whole may hold items. */
	screen_write_note_collected(ctx, s->rupper, s->rlower);
}

static void screen_write_collect_flush1(struct screen_writer *, int, const char *);

/* Most calls find nothing scrolled and nothing collected: answer those without the full walk. */
static inline void
screen_write_collect_flush(struct screen_writer *ctx, int scroll_only, const char *from)
{
	if (ctx->scrolled == 0 && !ctx->collected) {
		ctx->bg = 8;
		return;
	}
	screen_write_collect_flush1(ctx, scroll_only, from);
}

static void
screen_write_collect_flush1(struct screen_writer *ctx, int scroll_only, const char *from)
{
	struct screen *s = ctx->s;
	struct screen_write_citem *ci, *tmp;
	struct screen_write_cline *cl;
	u_int y, cx, cy, last, items = 0;
	struct tty_ctx ttyctx;

	if (ctx->wp != NULL && (ctx->wp->flags & PANE_REDRAW)) {
		/* The whole pane is drawn again anyway. */
		for (y = 0; ctx->collected && y < screen_size_y(s); y++)
			screen_write_collect_clear(ctx, y, 1);
		ctx->collected = 0;
		ctx->scrolled = 0;
		ctx->bg = 8;
		return;
	}
	if (s->mode & MODE_SYNC) {
		/* Nothing is drawn during a synchronized update: the rows are redrawn later. */
		if (ctx->scrolled != 0)
			screen_write_dirty_lines(ctx, s->rupper, s->rlower - s->rupper + 1);
		for (y = 0; ctx->collected && y < screen_size_y(s); y++) {
			if (!TAILQ_EMPTY(&s->write_list[y].items))
				screen_write_dirty_lines(ctx, y, 1);
			screen_write_collect_clear(ctx, y, 1);
		}
		ctx->collected = 0;
		ctx->scrolled = 0;
		ctx->bg = 8;
		return;
	}

	if (ctx->scrolled != 0) {
		log_debug("%s: scrolled %u (region %u-%u)", __func__, ctx->scrolled, s->rupper,
		    s->rlower);
		if (ctx->scrolled > s->rlower - s->rupper + 1)
			ctx->scrolled = s->rlower - s->rupper + 1;

		screen_write_prepare(ctx, &ttyctx, 1);
		ttyctx.num = ctx->scrolled;
		ttyctx.defaults_bg = ctx->bg;
		tty_write(TTY_SCROLLUP, &ttyctx);
	}
	ctx->scrolled = 0;
	ctx->bg = 8;

	/* Nothing collected since the last flush: no line to walk. */
	if (scroll_only || !ctx->collected)
		return;
	ctx->collected = 0;

	cx = s->cx;
	cy = s->cy;
	u_int first = ctx->collected_first, end = ctx->collected_last + 1;
	if (end > screen_size_y(s))
		end = screen_size_y(s);
	for (y = first; y < end; y++) {
		cl = &ctx->s->write_list[y];
		last = UINT_MAX;
		TAILQ_FOREACH_SAFE(ci, &cl->items, entry, tmp) {
			if (last != UINT_MAX && ci->x <= last)
				fatalx("collect list bad order: %u <= %u", ci->x, last);
			last = ci->x;
			log_debug("collect list: x=%u (last %u), y=%u, used=%u", ci->x, last, y,
			    ci->used);
			screen_write_set_cursor(ctx, (int)ci->x, (int)y);
			if (ci->type == RUN_CLEAR) {
				screen_write_prepare(ctx, &ttyctx, 1);
				ttyctx.num = ci->used;
				ttyctx.defaults_bg = ci->bg;
				tty_write(TTY_CLEARCHARACTER, &ttyctx);
			} else {
				screen_write_prepare(ctx, &ttyctx, 0);
				ttyctx.cell = &ci->gc;
				ttyctx.wrapped = ci->wrapped;
				ttyctx.ptr = cl->data + ci->x;
				ttyctx.num = ci->used;
				tty_write(TTY_CELLS, &ttyctx);
			}
			items++;

			TAILQ_REMOVE(&cl->items, ci, entry);
			screen_write_free_citem(ci);
		}
	}
	s->cx = cx;
	s->cy = cy;

	log_debug("%s: flushed %u items (%s)", __func__, items, from);
}

/* Blank a padding cell or a wide character, keeping its background and link. */
static void
screen_write_blank_cell(struct screen *s, u_int x, u_int y, const struct grid_cell *old)
{
	struct grid_cell gc;

	memcpy(&gc, &grid_default_cell, sizeof gc);
	gc.bg = old->bg;
	gc.link = old->link;
	grid_view_set_cell(s->grid, x, y, &gc);
}

static void
screen_write_insert_clears(struct screen_writer *ctx, u_int x, u_int n)
{
	struct screen *s = ctx->s;
	struct grid_cell gc;
	struct screen_write_citem *ci;
	u_int i, start, bg = 0;

	log_debug("%s: from %u, size %u", __func__, x, n);
	if (n == 0)
		return;

	start = x;
	for (i = x; i <= x + n; i++) {
		if (i < x + n)
			grid_view_get_cell(s->grid, i, s->cy, &gc);
		if (i == x)
			bg = (u_int)gc.bg;
		if (i == x + n || (u_int)gc.bg != bg) {
			ci = ctx->item;
			ci->x = start;
			ci->used = i - start;
			ci->type = RUN_CLEAR;
			ci->bg = bg;
			log_debug("%s: from %u, size %u", __func__, start, i - start);
			screen_write_collect_store(ctx, ci);
			start = i;
			if (i < x + n)
				bg = (u_int)gc.bg;
		}
	}
}

void
screen_write_collect_end(struct screen_writer *ctx)
{
	struct screen *s = ctx->s;
	struct screen_write_citem *ci = ctx->item;
	struct screen_write_cline *cl = &s->write_list[s->cy];
	struct grid_cell gc;
	u_int xx, used, before_start = 0, before_n = 0, sx = screen_size_x(s);

	if (ci->used == 0)
		return;
	used = ci->used;

	ci->x = s->cx;
	log_debug("%s: %u %.*s (at %u,%u)", __func__, used, (int)used, cl->data + ci->x, s->cx,
	    s->cy);

	/* A run starting on the right half of a wide character blanks the whole character. */
	if (s->cx != 0) {
		grid_view_get_cell(s->grid, s->cx, s->cy, &gc);
		if (gc.flags & GRID_FLAG_PADDING) {
			for (xx = s->cx; xx > 0; xx--) {
				grid_view_get_cell(s->grid, xx, s->cy, &gc);
				if (~gc.flags & GRID_FLAG_PADDING)
					break;
				log_debug("%s: padding erased (before) at %u (cx %u)", __func__, xx,
				    s->cx);
				screen_write_blank_cell(s, xx, s->cy, &gc);
			}
			grid_view_get_cell(s->grid, xx, s->cy, &gc);
			if (gc.data.width > 1 || (gc.flags & GRID_FLAG_PADDING)) {
				log_debug("%s: padding erased (before) at %u (cx %u)", __func__, xx,
				    s->cx);
				screen_write_blank_cell(s, xx, s->cy, &gc);
			}
			before_start = xx;
			before_n = s->cx - xx;
		}
	}

	grid_view_set_cells(s->grid, s->cx, s->cy, &ci->gc, cl->data + ci->x, used);
	screen_write_collect_store(ctx, ci);

	if (before_n != 0)
		screen_write_insert_clears(ctx, before_start, before_n);

	screen_write_set_cursor(ctx, (int)(s->cx + used), -1);

	/* A run ending on the left half of a wide character leaves its right half blank. */
	for (xx = s->cx; xx < sx; xx++) {
		grid_view_get_cell(s->grid, xx, s->cy, &gc);
		if (~gc.flags & GRID_FLAG_PADDING)
			break;
		log_debug("%s: padding erased (after) at %u (cx %u)", __func__, xx, s->cx);
		screen_write_blank_cell(s, xx, s->cy, &gc);
	}
	if (xx != s->cx)
		screen_write_insert_clears(ctx, s->cx, xx - s->cx);
}

/*
 * The item the next collected character goes into: the current one ends when the line is full,
 * and a line already full wraps to the next.
 */
static struct screen_write_citem *
screen_write_collect_room(struct screen_writer *ctx)
{
	struct screen *s = ctx->s;
	struct screen_write_citem *ci;
	u_int sx = screen_size_x(s);

	if (s->cx > sx - 1 || ctx->item->used > sx - 1 - s->cx)
		screen_write_collect_end(ctx);
	ci = ctx->item; /* may have changed */

	if (s->cx > sx - 1) {
		log_debug("%s: wrapped at %u,%u", __func__, s->cx, s->cy);
		ci->wrapped = 1;
		screen_write_linefeed(ctx, 1, 8);
		screen_write_set_cursor(ctx, 0, -1);
	}
	return ci;
}

void
screen_write_collect_add(struct screen_writer *ctx, const struct grid_cell *gc)
{
	struct screen *s = ctx->s;
	struct screen_write_citem *ci;
	int collect;

	/* Only plain one-column ASCII is collected; everything else is written at once. */
	collect = 1;
	if (gc->data.width != 1 || gc->data.size != 1 || *gc->data.data >= 0x7f)
		collect = 0;
	else if (gc->flags & GRID_FLAG_TAB)
		collect = 0;
	else if (gc->attr & GRID_ATTR_CHARSET)
		collect = 0;
	else if (~s->mode & MODE_WRAP)
		collect = 0;
	else if (s->mode & MODE_INSERT)
		collect = 0;
	else if (s->sel != NULL)
		collect = 0;
	if (!collect) {
		screen_write_collect_end(ctx);
		screen_write_collect_flush(ctx, 0, __func__);
		screen_write_cell(ctx, gc);
		return;
	}

	ci = screen_write_collect_room(ctx);
	if (ci->used == 0)
		memcpy(&ci->gc, gc, sizeof ci->gc);
	if (ctx->s->write_list[s->cy].data == NULL)
		ctx->s->write_list[s->cy].data = (char *)xmalloc(screen_size_x(ctx->s));
	ctx->s->write_list[s->cy].data[s->cx + ci->used++] = (char)gc->data.data[0];
}

/*
 * A run of printable ASCII with one cell's attributes: copied into the collected line a chunk at
 * a time, which is what collecting it character by character would have stored.
 */
void
screen_write_collect_add_run(struct screen_writer *ctx, const struct grid_cell *gc,
    const u_char *text, size_t n)
{
	struct screen *s = ctx->s;
	struct screen_write_citem *ci;
	struct grid_cell first;
	u_int sx = screen_size_x(s), room;
	size_t take, i;

	if ((gc->flags & GRID_FLAG_TAB) || (gc->attr & GRID_ATTR_CHARSET) ||
	    (~s->mode & MODE_WRAP) || (s->mode & MODE_INSERT) || s->sel != NULL) {
		memcpy(&first, gc, sizeof first);
		for (i = 0; i < n; i++) {
			utf8_set_byte(&first.data, text[i]);
			screen_write_collect_add(ctx, &first);
		}
		return;
	}

	while (n != 0) {
		ci = screen_write_collect_room(ctx);
		if (ci->used == 0) {
			memcpy(&ci->gc, gc, sizeof ci->gc);
			utf8_set_byte(&ci->gc.data, text[0]);
		}
		if (s->write_list[s->cy].data == NULL)
			s->write_list[s->cy].data = (char *)xmalloc(sx);
		room = sx - s->cx - ci->used;
		take = n < room ? n : room;
		memcpy(s->write_list[s->cy].data + s->cx + ci->used, text, take);
		ci->used += (u_int)take;
		text += take;
		n -= take;
	}
}

void
screen_write_cell(struct screen_writer *ctx, const struct grid_cell *gc)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	const struct utf8_record *ud = &gc->data;
	struct grid_line *gl;
	struct grid_cell_entry *gce;
	struct grid_cell tmp_gc, now_gc;
	struct tty_ctx ttyctx;
	u_int sx = screen_size_x(s), sy = screen_size_y(s);
	u_int width = ud->width, xx, not_wrap;
	int selected, skip = 1, redraw = 0;

	/* Ignore padding cells and the Hangul filler. */
	if (gc->flags & GRID_FLAG_PADDING)
		return;
	if (utf8_is_filler(ud))
		return;

	/* Combining characters and joined emoji go into the previous cell. */
	if (screen_write_combine(ctx, gc) != 0)
		return;

	/* Flush any existing scrolling. */
	screen_write_collect_flush(ctx, 1, __func__);

	/* If this character doesn't fit, ignore it. */
	if ((~s->mode & MODE_WRAP) && width > 1 &&
	    (width > sx || (s->cx != sx && s->cx > sx - width)))
		return;

	/* If in insert mode, make space for the cells. */
	if (s->mode & MODE_INSERT) {
		grid_view_insert_cells(s->grid, s->cx, s->cy, width, 8);
		skip = 0;
	}

	/* Check this will fit on the current line and wrap if not. */
	if ((s->mode & MODE_WRAP) && s->cx > sx - width) {
		log_debug("%s: wrapped at %u,%u", __func__, s->cx, s->cy);
		screen_write_linefeed(ctx, 1, 8);
		screen_write_set_cursor(ctx, 0, -1);
		screen_write_collect_flush(ctx, 0, __func__);
	}

	/* Sanity check cursor position. */
	if (s->cx > sx - width || s->cy > sy - 1)
		return;
	screen_write_prepare(ctx, &ttyctx, 0);

	/* Handle overwriting of UTF-8 characters. */
	gl = grid_get_line(s->grid, s->grid->hsize + s->cy);
	if (gl->flags & GRID_LINE_EXTENDED) {
		grid_view_get_cell(gd, s->cx, s->cy, &now_gc);
		if (screen_write_overwrite(ctx, &now_gc, width)) {
			redraw = 1;
			skip = 0;
		}
	}

	/* Set the new cell, and the padding cells of a wide character. */
	for (xx = s->cx + 1; xx < s->cx + width; xx++) {
		log_debug("%s: new padding at %u,%u", __func__, xx, s->cy);
		grid_view_set_padding(gd, xx, s->cy, 8);
		skip = 0;
	}

	/* If no change, do not draw. */
	if (skip) {
		if (s->cx >= gl->cellsize)
			skip = grid_cells_equal(gc, &grid_default_cell);
		else {
			gce = &gl->celldata[s->cx];
			if (gce->flags & GRID_FLAG_EXTENDED)
				skip = 0;
			else if (gc->flags != gce->flags)
				skip = 0;
			else if (gc->attr != gce->data.attr)
				skip = 0;
			else if (gc->fg != gce->data.fg)
				skip = 0;
			else if (gc->bg != gce->data.bg)
				skip = 0;
			else if (gc->data.width != 1)
				skip = 0;
			else if (gc->data.size != 1)
				skip = 0;
			else if (gce->data.data != gc->data.data[0])
				skip = 0;
		}
	}

	/* Update the selected flag and set the cell. */
	selected = screen_check_selection(s, s->cx, s->cy);
	if (selected && (~gc->flags & GRID_FLAG_SELECTED)) {
		memcpy(&tmp_gc, gc, sizeof tmp_gc);
		tmp_gc.flags |= GRID_FLAG_SELECTED;
		grid_view_set_cell(gd, s->cx, s->cy, &tmp_gc);
	} else if (!selected && (gc->flags & GRID_FLAG_SELECTED)) {
		memcpy(&tmp_gc, gc, sizeof tmp_gc);
		tmp_gc.flags &= ~GRID_FLAG_SELECTED;
		grid_view_set_cell(gd, s->cx, s->cy, &tmp_gc);
	} else if (!skip)
		grid_view_set_cell(gd, s->cx, s->cy, gc);
	if (selected)
		skip = 0;

	/* Move the cursor. If not wrapping, stick at the last character. */
	not_wrap = !(s->mode & MODE_WRAP);
	if (s->cx <= sx - not_wrap - width)
		screen_write_set_cursor(ctx, (int)(s->cx + width), -1);
	else
		screen_write_set_cursor(ctx, (int)(sx - not_wrap), -1);

	/* Create space for the character in insert mode. */
	if (s->mode & MODE_INSERT) {
		screen_write_collect_flush(ctx, 0, __func__);
		ttyctx.num = width;
		if (screen_write_dirty_lines(ctx, s->cy, 1))
			tty_write(TTY_INSERTCHARACTER, &ttyctx);
	}

	/* Write to the screen. */
	if (!skip && screen_write_dirty_lines(ctx, s->cy, 1)) {
		(void)redraw;
		if (selected) {
			screen_select_cell(s, &tmp_gc, gc);
			ttyctx.cell = &tmp_gc;
		} else
			ttyctx.cell = gc;
		tty_write(TTY_CELL, &ttyctx);
	}
}

static int
screen_write_combine(struct screen_writer *ctx, const struct grid_cell *gc)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	const struct utf8_record *ud = &gc->data;
	u_int n, cx = s->cx, cy = s->cy;
	struct grid_cell last;
	struct tty_ctx ttyctx;
	int force_wide = 0, zero_width = 0, combine = 0;

	/* Is this character which makes no sense without being combined? */
	if (utf8_is_joiner(ud))
		zero_width = 1;
	else if (utf8_is_emoji_selector(ud)) {
		zero_width = 1;
		if (global_options != NULL)
			force_wide = (int)options_get_number(global_options,
			    "variation-selector-always-wide");
	} else if (ud->width == 0)
		zero_width = 1;

	/* Cannot combine empty character or at left. */
	if (ud->size < 2 || cx == 0)
		return zero_width;
	log_debug("%s: character %.*s at %u,%u (width %u)", __func__, (int)ud->size, ud->data, cx,
	    cy, ud->width);

	/* Find the cell to combine with. */
	n = 1;
	grid_view_get_cell(gd, cx - n, cy, &last);
	if (cx != 1 && (last.flags & GRID_FLAG_PADDING)) {
		n = 2;
		grid_view_get_cell(gd, cx - n, cy, &last);
	}
	if (n != last.data.width || (last.flags & GRID_FLAG_PADDING))
		return zero_width;

	if (zero_width)
		combine = 1;
	else {
		switch (utf8_jamo_combines(&last.data, ud)) {
		case 3: /* drop */
			return 1;
		case 1: /* stands alone */
			return 0;
		case 2:
			combine = 1;
			break;
		case 0:
			if (utf8_pair_combines(&last.data, ud) || utf8_pair_combines(ud, &last.data)) {
				combine = 1;
				force_wide = 1;
			} else if (utf8_ends_in_joiner(&last.data))
				combine = 1;
			break;
		}
	}
	if (!combine)
		return zero_width;

	/* Check there is enough space. */
	if (last.data.size + ud->size > sizeof last.data.data)
		return zero_width;

	screen_write_collect_flush(ctx, 0, __func__);

	log_debug("%s: %.*s -> %.*s at %u,%u (offset %u, width %u)", __func__, (int)ud->size,
	    ud->data, (int)last.data.size, last.data.data, cx - n, cy, n, last.data.width);

	/* Append the data. */
	memcpy(last.data.data + last.data.size, ud->data, ud->size);
	last.data.size += ud->size;
	last.data.have = last.data.size;

	/* Force the width to 2 for emoji joins and selectors. */
	if (force_wide && last.data.width == 1) {
		last.data.width = 2;
		n = 2;
		cx++;
	} else
		force_wide = 0;

	/* Set the new cell. */
	grid_view_set_cell(gd, cx - n, cy, &last);
	if (force_wide)
		grid_view_set_padding(gd, cx - 1, cy, 8);

	/* Redraw the combined cell. */
	screen_write_set_cursor(ctx, (int)(cx - n), (int)cy);
	screen_write_prepare(ctx, &ttyctx, 0);
	ttyctx.cell = &last;
	ttyctx.num = force_wide;
	if (screen_write_dirty_lines(ctx, cy, 1))
		tty_write(TTY_CELL, &ttyctx);
	screen_write_set_cursor(ctx, (int)cx, (int)cy);

	return 1;
}

/* Blank the halves of wide characters that a new cell of the given width covers partly. */
static int
screen_write_overwrite(struct screen_writer *ctx, struct grid_cell *gc, u_int width)
{
	struct screen *s = ctx->s;
	struct grid *gd = s->grid;
	struct grid_cell tmp_gc;
	u_int xx;
	int done = 0;

	if (gc->flags & GRID_FLAG_PADDING) {
		/* Walk back to the start of the wide character, blanking its padding. */
		xx = s->cx + 1;
		while (--xx > 0) {
			grid_view_get_cell(gd, xx, s->cy, &tmp_gc);
			if (~tmp_gc.flags & GRID_FLAG_PADDING)
				break;
			log_debug("%s: padding at %u,%u", __func__, xx, s->cy);
			screen_write_blank_cell(s, xx, s->cy, &tmp_gc);
		}

		log_debug("%s: character at %u,%u", __func__, xx, s->cy);
		screen_write_blank_cell(s, xx, s->cy, &tmp_gc);
		done = 1;
	}

	/* Clear the padding of a wide character the new cell's end lands inside. */
	if (width != 1 || gc->data.width != 1 || (gc->flags & GRID_FLAG_PADDING)) {
		xx = s->cx + width - 1;
		while (++xx < screen_size_x(s)) {
			grid_view_get_cell(gd, xx, s->cy, &tmp_gc);
			if (~tmp_gc.flags & GRID_FLAG_PADDING)
				break;
			log_debug("%s: overwrite at %u,%u", __func__, xx, s->cy);
			screen_write_blank_cell(s, xx, s->cy, &tmp_gc);
			done = 1;
		}
	}

	return done;
}

void
screen_write_setselection(struct screen_writer *ctx, const char *flags, u_char *str, u_int len)
{
	struct tty_ctx ttyctx;

	screen_write_prepare(ctx, &ttyctx, 0);
	ttyctx.ptr = str;
	ttyctx.ptr2 = flags;
	ttyctx.num = len;

	tty_write(TTY_SETSELECTION, &ttyctx);
}

void
screen_write_rawstring(struct screen_writer *ctx, u_char *str, u_int len, int allow_invisible)
{
	struct tty_ctx ttyctx;

	screen_write_prepare(ctx, &ttyctx, 0);
	ttyctx.ptr = str;
	ttyctx.num = len;
	ttyctx.bigger = allow_invisible;

	tty_write(TTY_RAWSTRING, &ttyctx);
}

void
screen_write_alternateon(struct screen_writer *ctx, struct grid_cell *gc, int cursor)
{
	struct tty_ctx ttyctx;

	if (ctx->wp != NULL && !options_get_number(ctx->wp->options, "alternate-screen"))
		return;

	screen_write_collect_flush(ctx, 0, __func__);
	if (!screen_alternate_on(ctx->s, gc, cursor))
		return;

	screen_write_prepare(ctx, &ttyctx, 1);
	if (ttyctx.redraw_cb != NULL)
		ttyctx.redraw_cb(&ttyctx);
	tty_write(TTY_REDRAW, &ttyctx);
}

void
screen_write_alternateoff(struct screen_writer *ctx, struct grid_cell *gc, int cursor)
{
	struct tty_ctx ttyctx;

	if (ctx->wp != NULL && !options_get_number(ctx->wp->options, "alternate-screen"))
		return;

	screen_write_collect_flush(ctx, 0, __func__);
	if (!screen_alternate_off(ctx->s, gc, cursor))
		return;

	screen_write_prepare(ctx, &ttyctx, 1);
	if (ttyctx.redraw_cb != NULL)
		ttyctx.redraw_cb(&ttyctx);
	tty_write(TTY_REDRAW, &ttyctx);
}

void
screen_write_set_cursor(struct screen_writer *ctx, int cx, int cy)
{
	struct screen *s = ctx->s;

	if (cx != -1 && (u_int)cx == s->cx && cy != -1 && (u_int)cy == s->cy)
		return;

	if (cx != -1) {
		if ((u_int)cx > screen_size_x(s)) /* allow last column */
			cx = (int)screen_size_x(s) - 1;
		s->cx = (u_int)cx;
	}
	if (cy != -1) {
		if ((u_int)cy > screen_size_y(s) - 1)
			cy = (int)screen_size_y(s) - 1;
		s->cy = (u_int)cy;
	}
}
