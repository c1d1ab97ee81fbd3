// The cell store behind every screen: packed cells, extended entries, history and reflow.
#include <malloc.h>
#include <time.h>

#include "guest/linux/multiplexer/vuzi.h"

/* When the server started: history line times are stored relative to it. */
time_t grid_start_time;

const struct grid_cell grid_default_cell = { { { ' ' }, 0, 1, 1 }, 0, 0, 8, 8, 8, 0 };
const struct grid_cell grid_cleared_cell = {
	{ { ' ' }, 0, 1, 1 }, 0, GRID_FLAG_CLEARED, 8, 8, 8, 0
};
const struct grid_cell grid_padding_cell = {
	{ { '!' }, 0, 0, 0 }, 0, GRID_FLAG_PADDING, 8, 8, 8, 0
};
static const struct grid_cell_entry grid_cleared_entry = {
	{ .data = { 0, 8, 8, ' ' } }, GRID_FLAG_CLEARED
};

static void grid_empty_line(struct grid *, u_int, u_int);

static u_int
grid_now(void)
{
	time_t now = time(NULL);

	/* Line times count from the first line written, so they fit their field. */
	if (grid_start_time == 0)
		grid_start_time = now;
	if (now < grid_start_time)
		return 1;
	return (u_int)(now - grid_start_time) + 1;
}

time_t
grid_line_time(const struct grid_line *gl)
{
	if (gl->time == 0)
		return 0;
	return grid_start_time + gl->time - 1;
}

static void
grid_store_cell(struct grid_cell_entry *gce, const struct grid_cell *gc, u_char c)
{
	gce->flags = (gc->flags & ~(GRID_FLAG_CLEARED | GRID_FLAG_TAB)) & 0x3f;

	gce->data.fg = gc->fg & 0xff;
	if (gc->fg & COLOUR_FLAG_256)
		gce->flags |= GRID_FLAG_FG256;

	gce->data.bg = gc->bg & 0xff;
	if (gc->bg & COLOUR_FLAG_256)
		gce->flags |= GRID_FLAG_BG256;

	gce->data.attr = (u_char)gc->attr;
	gce->data.data = c;
}

static int
grid_need_extended_cell(const struct grid_cell_entry *gce, const struct grid_cell *gc)
{
	if (gce->flags & GRID_FLAG_EXTENDED)
		return 1;
	if (gc->attr > 0xff)
		return 1;
	if (gc->data.size > 1 || gc->data.width > 1)
		return 1;
	if ((gc->fg & (COLOUR_FLAG_RGB | COLOUR_FLAG_THEME)) ||
	    (gc->bg & (COLOUR_FLAG_RGB | COLOUR_FLAG_THEME)))
		return 1;
	if (gc->us != 8)
		return 1;
	if (gc->link != 0)
		return 1;
	if (gc->flags & GRID_FLAG_TAB)
		return 1;
	return 0;
}

static void
grid_get_extended_cell(struct grid_line *gl, struct grid_cell_entry *gce, int flags)
{
	u_int at = gl->extdsize + 1;

	/* Grown by half again when full rather than by one entry per wide character. */
	if (gl->extddata == NULL || at * sizeof *gl->extddata > malloc_usable_size(gl->extddata)) {
		gl->extddata = (struct grid_extd_entry *)xreallocarray(gl->extddata, at + at / 2,
		    sizeof *gl->extddata);
	}
	gl->extdsize = at;

	gce->offset = at - 1;
	gce->flags = (u_char)(flags | GRID_FLAG_EXTENDED);
}

static struct grid_extd_entry *
grid_extended_cell(struct grid_line *gl, struct grid_cell_entry *gce, const struct grid_cell *gc)
{
	struct grid_extd_entry *gee;
	int flags = (gc->flags & ~GRID_FLAG_CLEARED);
	utf8_packed uc;

	if (~gce->flags & GRID_FLAG_EXTENDED)
		grid_get_extended_cell(gl, gce, flags);
	else if (gce->offset >= gl->extdsize)
		fatalx("offset too big");
	gl->flags |= GRID_LINE_EXTENDED;
	if (gc->link != 0)
		gl->flags |= GRID_LINE_HYPERLINK;

	if (gc->flags & GRID_FLAG_TAB)
		uc = gc->data.width;
	else
		utf8_from_data(&gc->data, &uc);

	gee = &gl->extddata[gce->offset];
	gee->data = uc;
	gee->attr = gc->attr;
	gee->flags = (u_char)flags;
	gee->fg = gc->fg;
	gee->bg = gc->bg;
	gee->us = gc->us;
	gee->link = gc->link;
	return gee;
}

static void
grid_compact_line(struct grid_line *gl)
{
	int new_extdsize = 0;
	struct grid_cell_entry *gce;
	struct grid_extd_entry *new_extddata;
	struct grid_extd_entry *gee;
	u_int px, idx;

	if (gl->extdsize == 0)
		return;

	for (px = 0; px < gl->cellsize; px++) {
		gce = &gl->celldata[px];
		if ((gce->flags & GRID_FLAG_EXTENDED) && gce->offset < gl->extdsize)
			new_extdsize++;
	}

	if (new_extdsize == 0) {
		free(gl->extddata);
		gl->extddata = NULL;
		gl->extdsize = 0;
		return;
	}
	new_extddata = (struct grid_extd_entry *)xreallocarray(NULL, (size_t)new_extdsize,
	    sizeof *gl->extddata);

	idx = 0;
	for (px = 0; px < gl->cellsize; px++) {
		gce = &gl->celldata[px];
		if ((gce->flags & GRID_FLAG_EXTENDED) && gce->offset < gl->extdsize) {
			gee = &gl->extddata[gce->offset];
			memcpy(&new_extddata[idx], gee, sizeof *gee);
			gce->offset = idx++;
		}
	}

	free(gl->extddata);
	gl->extddata = new_extddata;
	gl->extdsize = (u_int)new_extdsize;
}

static int
grid_check_y(struct grid *gd, const char *from, u_int py)
{
	if (py >= gd->hsize + gd->sy) {
		log_debug("%s: y out of range: %u", from, py);
		return -1;
	}
	return 0;
}

struct grid_line *
grid_get_line(struct grid *gd, u_int line)
{
	return &gd->linedata[line];
}

void
grid_adjust_lines(struct grid *gd, u_int lines)
{
	gd->linedata = (struct grid_line *)xreallocarray(gd->linedata, lines,
	    sizeof *gd->linedata);
}

static void
grid_clear_cell(struct grid *gd, u_int px, u_int py, u_int bg, int moved)
{
	struct grid_line *gl = &gd->linedata[py];
	struct grid_cell_entry *gce = &gl->celldata[px];
	struct grid_extd_entry *gee;
	int had_extd = (gce->flags & GRID_FLAG_EXTENDED);
	u_int offset = gce->offset;

	memcpy(gce, &grid_cleared_entry, sizeof *gce);
	if (had_extd && !moved && offset < gl->extdsize) {
		/* Keep the slot: an extended entry keeps it for every later write. */
		gce->offset = offset;
		gce->flags |= GRID_FLAG_EXTENDED;
		gee = &gl->extddata[gce->offset];
		memset(gee, 0, sizeof *gee);
		gee->data = utf8_pack_byte(' ');
		gee->fg = 8;
		gee->bg = 8;
		gee->us = 8;
	}
	if (bg != 8) {
		if (gce->flags & GRID_FLAG_EXTENDED) {
			gee = &gl->extddata[gce->offset];
			gee->bg = (int)bg;
		} else if (bg & (COLOUR_FLAG_RGB | COLOUR_FLAG_THEME)) {
			gee = grid_extended_cell(gl, gce, &grid_cleared_cell);
			gee->bg = (int)bg;
		} else {
			if (bg & COLOUR_FLAG_256)
				gce->flags |= GRID_FLAG_BG256;
			gce->data.bg = (u_char)bg;
		}
	}
}

static void
grid_free_line(struct grid *gd, u_int py)
{
	free(gd->linedata[py].celldata);
	gd->linedata[py].celldata = NULL;
	free(gd->linedata[py].extddata);
	gd->linedata[py].extddata = NULL;
}

void
grid_free_lines(struct grid *gd, u_int py, u_int ny)
{
	u_int yy;

	for (yy = py; yy < py + ny; yy++)
		grid_free_line(gd, yy);
	memset(&gd->linedata[py], 0, ny * sizeof gd->linedata[py]);
}

struct grid *
grid_create(u_int sx, u_int sy, u_int hlimit)
{
	struct grid *gd;

	gd = (struct grid *)xcalloc(1, sizeof *gd);
	gd->sx = sx;
	gd->sy = sy;

	if (hlimit != 0)
		gd->flags = GRID_HISTORY;
	else
		gd->flags = 0;

	gd->hscrolled = 0;
	gd->hsize = 0;
	gd->hlimit = hlimit;

	if (gd->sy != 0)
		gd->linedata = (struct grid_line *)xcalloc(gd->sy, sizeof *gd->linedata);
	else
		gd->linedata = NULL;
	return gd;
}

void
grid_destroy(struct grid *gd)
{
	if (gd->linedata != NULL) {
		for (u_int yy = 0; yy < gd->hsize + gd->sy; yy++)
			grid_free_line(gd, yy);
	}
	free(gd->linedata);
	free(gd);
}

int
grid_compare(struct grid *ga, struct grid *gb)
{
	struct grid_line *gla, *glb;
	struct grid_cell gca, gcb;
	u_int xx, yy;

	if (ga->sx != gb->sx || ga->sy != gb->sy)
		return 1;

	for (yy = 0; yy < ga->sy; yy++) {
		gla = &ga->linedata[yy];
		glb = &gb->linedata[yy];
		if (gla->cellsize != glb->cellsize)
			return 1;
		for (xx = 0; xx < gla->cellsize; xx++) {
			grid_get_cell(ga, xx, yy, &gca);
			grid_get_cell(gb, xx, yy, &gcb);
			if (!grid_cells_equal(&gca, &gcb))
				return 1;
		}
	}
	return 0;
}

static void
grid_trim_history(struct grid *gd, u_int ny)
{
	grid_free_lines(gd, 0, ny);
	memmove(&gd->linedata[0], &gd->linedata[ny],
	    (gd->hsize + gd->sy - ny) * (sizeof *gd->linedata));
	memset(&gd->linedata[gd->hsize + gd->sy - ny], 0, ny * sizeof *gd->linedata);
}

void
grid_collect_history(struct grid *gd, int all)
{
	u_int ny;

	if (gd->hsize == 0 || gd->hsize < gd->hlimit)
		return;

	if (all)
		ny = gd->hsize - gd->hlimit;
	else
		ny = gd->hlimit / 10;
	if (ny < 1)
		ny = 1;
	if (ny > gd->hsize)
		ny = gd->hsize;

	grid_trim_history(gd, ny);

	gd->hsize -= ny;
	if (gd->hscrolled > gd->hsize)
		gd->hscrolled = gd->hsize;
	gd->hcollected += ny;
}

void
grid_remove_history(struct grid *gd, u_int ny)
{
	u_int yy;

	if (ny > gd->hsize)
		return;
	for (yy = 0; yy < ny; yy++)
		grid_free_line(gd, gd->hsize + gd->sy - 1 - yy);
	memset(&gd->linedata[gd->hsize + gd->sy - ny], 0, ny * sizeof *gd->linedata);
	gd->hsize -= ny;
}

void
grid_scroll_history(struct grid *gd, u_int bg)
{
	u_int yy;

	yy = gd->hsize + gd->sy;
	/*
	 * Every line that scrolls off adds one to the array: grow it by half again when it is
	 * full, so that a long stream of output does not copy the whole history each time.
	 */
	if (gd->linedata == NULL || (yy + 1) * sizeof *gd->linedata >
	    malloc_usable_size(gd->linedata)) {
		gd->linedata = (struct grid_line *)xreallocarray(gd->linedata,
		    yy + 1 + (yy + 1) / 2, sizeof *gd->linedata);
	}
	grid_empty_line(gd, yy, bg);

	gd->hscrolled++;
	grid_compact_line(&gd->linedata[gd->hsize]);
	gd->linedata[gd->hsize].time = grid_now();
	gd->hsize++;
	gd->hadded++;
}

void
grid_clear_history(struct grid *gd)
{
	grid_trim_history(gd, gd->hsize);

	gd->hscrolled = 0;
	gd->hsize = 0;
	gd->generation++;

	gd->linedata = (struct grid_line *)xreallocarray(gd->linedata, gd->sy,
	    sizeof *gd->linedata);
}

void
grid_scroll_history_region(struct grid *gd, u_int upper, u_int lower, u_int bg)
{
	struct grid_line *gl_history, *gl_upper;
	u_int yy;

	yy = gd->hsize + gd->sy;
	gd->linedata = (struct grid_line *)xreallocarray(gd->linedata, yy + 1,
	    sizeof *gd->linedata);

	/* Move the screen down one so a free line sits at the end of the history. */
	gl_history = &gd->linedata[gd->hsize];
	memmove(gl_history + 1, gl_history, gd->sy * sizeof *gl_history);

	upper++;
	gl_upper = &gd->linedata[upper];
	lower++;

	/* The region's top line goes into the history, then the region moves up. */
	memcpy(gl_history, gl_upper, sizeof *gl_history);
	gl_history->time = grid_now();

	memmove(gl_upper, gl_upper + 1, (lower - upper) * sizeof *gl_upper);
	grid_empty_line(gd, lower, bg);

	gd->hscrolled++;
	gd->hsize++;
	gd->hadded++;
}

static void
grid_expand_line(struct grid *gd, u_int py, u_int sx, u_int bg)
{
	struct grid_line *gl;
	u_int xx;

	gl = &gd->linedata[py];
	if (sx <= gl->cellsize)
		return;

	if (sx < gd->sx / 4)
		sx = gd->sx / 4;
	else if (sx < gd->sx / 2)
		sx = gd->sx / 2;
	else if (gd->sx > sx)
		sx = gd->sx;

	gl->celldata = (struct grid_cell_entry *)xreallocarray(gl->celldata, sx,
	    sizeof *gl->celldata);
	if (bg != 8) {
		for (xx = gl->cellsize; xx < sx; xx++) {
			memcpy(&gl->celldata[xx], &grid_cleared_entry, sizeof gl->celldata[xx]);
			grid_clear_cell(gd, xx, py, bg, 0);
		}
	} else {
		/* The new cells are all the cleared entry: copy it in doubling runs. */
		struct grid_cell_entry *dst = &gl->celldata[gl->cellsize];
		size_t total = sx - gl->cellsize, done = 1;
		dst[0] = grid_cleared_entry;
		while (done < total) {
			size_t n = done < total - done ? done : total - done;
			memcpy(dst + done, dst, n * sizeof *dst);
			done += n;
		}
	}
	gl->cellsize = sx;
}

static void
grid_empty_line(struct grid *gd, u_int py, u_int bg)
{
	memset(&gd->linedata[py], 0, sizeof gd->linedata[py]);
	if (!COLOUR_DEFAULT(bg))
		grid_expand_line(gd, py, gd->sx, bg);
}

const struct grid_line *
grid_peek_line(struct grid *gd, u_int py)
{
	if (grid_check_y(gd, __func__, py) != 0)
		return NULL;
	return &gd->linedata[py];
}

void
grid_line_get_cell(struct grid_line *gl, u_int px, struct grid_cell *gc)
{
	struct grid_cell_entry *gce = &gl->celldata[px];
	struct grid_extd_entry *gee;

	if (gce->flags & GRID_FLAG_EXTENDED) {
		if (gce->offset >= gl->extdsize)
			memcpy(gc, &grid_default_cell, sizeof *gc);
		else {
			gee = &gl->extddata[gce->offset];
			gc->flags = gee->flags;
			gc->attr = gee->attr;
			gc->fg = gee->fg;
			gc->bg = gee->bg;
			gc->us = gee->us;
			gc->link = gee->link;

			if (gc->flags & GRID_FLAG_TAB)
				grid_set_tab(gc, gee->data);
			else
				utf8_to_data(gee->data, &gc->data);
		}
		return;
	}

	gc->flags = gce->flags & ~(GRID_FLAG_FG256 | GRID_FLAG_BG256 | GRID_FLAG_EXTENDED);
	gc->attr = gce->data.attr;
	gc->fg = gce->data.fg;
	if (gce->flags & GRID_FLAG_FG256)
		gc->fg |= COLOUR_FLAG_256;
	gc->bg = gce->data.bg;
	if (gce->flags & GRID_FLAG_BG256)
		gc->bg |= COLOUR_FLAG_256;
	gc->us = 8;
	utf8_set_byte(&gc->data, gce->data.data);
	gc->link = 0;
}

void
grid_get_cell(struct grid *gd, u_int px, u_int py, struct grid_cell *gc)
{
	if (grid_check_y(gd, __func__, py) != 0 || px >= gd->linedata[py].cellsize)
		memcpy(gc, &grid_default_cell, sizeof *gc);
	else
		grid_line_get_cell(&gd->linedata[py], px, gc);
}

void
grid_set_cell(struct grid *gd, u_int px, u_int py, const struct grid_cell *gc)
{
	struct grid_line *gl;
	struct grid_cell_entry *gce;

	if (grid_check_y(gd, __func__, py) != 0)
		return;

	grid_expand_line(gd, py, px + 1, 8);

	gl = &gd->linedata[py];
	if (px + 1 > gl->cellused)
		gl->cellused = px + 1;

	gce = &gl->celldata[px];
	if (grid_need_extended_cell(gce, gc))
		grid_extended_cell(gl, gce, gc);
	else
		grid_store_cell(gce, gc, gc->data.data[0]);
}

void
grid_set_padding(struct grid *gd, u_int px, u_int py, u_int bg)
{
	struct grid_cell gc;

	memcpy(&gc, &grid_padding_cell, sizeof gc);
	gc.bg = (int)bg;
	grid_set_cell(gd, px, py, &gc);
}

void
grid_set_cells(struct grid *gd, u_int px, u_int py, const struct grid_cell *gc, const char *s,
    size_t slen)
{
	struct grid_line *gl;
	struct grid_cell_entry *gce;
	struct grid_extd_entry *gee;
	u_int i;

	if (grid_check_y(gd, __func__, py) != 0)
		return;

	grid_expand_line(gd, py, px + (u_int)slen, 8);

	gl = &gd->linedata[py];
	if (px + slen > gl->cellused)
		gl->cellused = px + (u_int)slen;

	/*
	 * Whether the cell needs the extended form depends on the cell only through its own
	 * extended flag: decide the rest once, and store plain cells from one template.
	 */
	static const struct grid_cell_entry plain = {};
	struct grid_cell_entry template_entry;
	int need = grid_need_extended_cell(&plain, gc);
	if (!need)
		grid_store_cell(&template_entry, gc, ' ');
	if (!need && gl->extdsize == 0 && slen != 0) {
		/* No extended cell on the line: lay the template down, then the characters. */
		struct grid_cell_entry *dst = &gl->celldata[px];
		size_t done = 1;
		dst[0] = template_entry;
		while (done < slen) {
			size_t n = done < slen - done ? done : slen - done;
			memcpy(dst + done, dst, n * sizeof *dst);
			done += n;
		}
		for (i = 0; i < slen; i++)
			dst[i].data.data = (u_char)s[i];
		return;
	}
	for (i = 0; i < slen; i++) {
		gce = &gl->celldata[px + i];
		if (need || (gce->flags & GRID_FLAG_EXTENDED)) {
			gee = grid_extended_cell(gl, gce, gc);
			gee->data = utf8_pack_byte((u_char)s[i]);
		} else {
			*gce = template_entry;
			gce->data.data = (u_char)s[i];
		}
	}
}

void
grid_set_tab(struct grid_cell *gc, u_int width)
{
	memset(gc->data.data, 0, sizeof gc->data.data);
	gc->flags |= GRID_FLAG_TAB;
	gc->flags &= ~GRID_FLAG_PADDING;
	gc->data.width = gc->data.size = gc->data.have = (u_char)width;
	memset(gc->data.data, ' ', gc->data.size);
}

void
grid_clear(struct grid *gd, u_int px, u_int py, u_int nx, u_int ny, u_int bg)
{
	struct grid_line *gl;
	u_int xx, yy, ox, sx;

	if (nx == 0 || ny == 0)
		return;

	if (px == 0 && nx == gd->sx) {
		grid_clear_lines(gd, py, ny, bg);
		return;
	}

	if (grid_check_y(gd, __func__, py) != 0)
		return;
	if (grid_check_y(gd, __func__, py + ny - 1) != 0)
		return;

	for (yy = py; yy < py + ny; yy++) {
		gl = &gd->linedata[yy];

		sx = gd->sx;
		if (sx > gl->cellsize)
			sx = gl->cellsize;
		ox = nx;
		if (COLOUR_DEFAULT(bg)) {
			if (px > sx)
				continue;
			if (px + nx > sx)
				ox = sx - px;
		}

		grid_expand_line(gd, yy, px + ox, 8);
		for (xx = px; xx < px + ox; xx++)
			grid_clear_cell(gd, xx, yy, bg, 0);
	}
}

void
grid_clear_lines(struct grid *gd, u_int py, u_int ny, u_int bg)
{
	u_int yy;

	if (ny == 0)
		return;

	if (grid_check_y(gd, __func__, py) != 0)
		return;
	if (grid_check_y(gd, __func__, py + ny - 1) != 0)
		return;

	for (yy = py; yy < py + ny; yy++) {
		grid_free_line(gd, yy);
		grid_empty_line(gd, yy, bg);
	}
	if (py != 0)
		gd->linedata[py - 1].flags &= ~GRID_LINE_WRAPPED;
}

void
grid_move_lines(struct grid *gd, u_int dy, u_int py, u_int ny, u_int bg)
{
	u_int yy;

	if (ny == 0 || py == dy)
		return;

	if (grid_check_y(gd, __func__, py) != 0)
		return;
	if (grid_check_y(gd, __func__, py + ny - 1) != 0)
		return;
	if (grid_check_y(gd, __func__, dy) != 0)
		return;
	if (grid_check_y(gd, __func__, dy + ny - 1) != 0)
		return;

	/* Free destination lines that are not also source lines. */
	for (yy = dy; yy < dy + ny; yy++) {
		if (yy >= py && yy < py + ny)
			continue;
		grid_free_line(gd, yy);
	}
	if (dy != 0)
		gd->linedata[dy - 1].flags &= ~GRID_LINE_WRAPPED;

	memmove(&gd->linedata[dy], &gd->linedata[py], ny * (sizeof *gd->linedata));

	/* Empty the source lines the move did not cover. */
	for (yy = py; yy < py + ny; yy++) {
		if (yy < dy || yy >= dy + ny)
			grid_empty_line(gd, yy, bg);
	}
	if (py != 0 && (py < dy || py >= dy + ny))
		gd->linedata[py - 1].flags &= ~GRID_LINE_WRAPPED;
}

void
grid_move_cells(struct grid *gd, u_int dx, u_int px, u_int py, u_int nx, u_int bg)
{
	struct grid_line *gl;
	u_int xx;

	if (nx == 0 || px == dx)
		return;

	if (grid_check_y(gd, __func__, py) != 0)
		return;
	gl = &gd->linedata[py];

	grid_expand_line(gd, py, px + nx, 8);
	grid_expand_line(gd, py, dx + nx, 8);
	memmove(&gl->celldata[dx], &gl->celldata[px], nx * sizeof *gl->celldata);
	if (dx + nx > gl->cellused)
		gl->cellused = dx + nx;

	/* Clear the source columns outside the destination. */
	for (xx = px; xx < px + nx; xx++) {
		if (xx >= dx && xx < dx + nx)
			continue;
		grid_clear_cell(gd, xx, py, bg, 1);
	}
}

/* Names of the SGR attribute codes in the order they are written. */
static const struct {
	u_int mask;
	const char *code;
} grid_sgr_attributes[] = {
	{ GRID_ATTR_BRIGHT, "1" },
	{ GRID_ATTR_DIM, "2" },
	{ GRID_ATTR_ITALICS, "3" },
	{ GRID_ATTR_UNDERSCORE, "4" },
	{ GRID_ATTR_BLINK, "5" },
	{ GRID_ATTR_REVERSE, "7" },
	{ GRID_ATTR_HIDDEN, "8" },
	{ GRID_ATTR_STRIKETHROUGH, "9" },
	{ GRID_ATTR_UNDERSCORE_2, "4:2" },
	{ GRID_ATTR_UNDERSCORE_3, "4:3" },
	{ GRID_ATTR_UNDERSCORE_4, "4:4" },
	{ GRID_ATTR_UNDERSCORE_5, "4:5" },
	{ GRID_ATTR_OVERLINE, "53" },
};

static size_t
grid_string_cells_fg(const struct grid_cell *gc, int *values)
{
	size_t n = 0;
	u_char r, g, b;
	int c = gc->fg;

	if (c & COLOUR_FLAG_THEME)
		c = colour_theme_fallback(c & 0xff);
	if (c & COLOUR_FLAG_256) {
		values[n++] = 38;
		values[n++] = 5;
		values[n++] = c & 0xff;
	} else if (c & COLOUR_FLAG_RGB) {
		values[n++] = 38;
		values[n++] = 2;
		colour_split_rgb(c, &r, &g, &b);
		values[n++] = r;
		values[n++] = g;
		values[n++] = b;
	} else if (c >= 0 && c <= 7)
		values[n++] = c + 30;
	else if (c >= 90 && c <= 97)
		values[n++] = c;
	else
		values[n++] = 39;
	return n;
}

static size_t
grid_string_cells_bg(const struct grid_cell *gc, int *values)
{
	size_t n = 0;
	u_char r, g, b;
	int c = gc->bg;

	if (c & COLOUR_FLAG_THEME)
		c = colour_theme_fallback(c & 0xff);
	if (c & COLOUR_FLAG_256) {
		values[n++] = 48;
		values[n++] = 5;
		values[n++] = c & 0xff;
	} else if (c & COLOUR_FLAG_RGB) {
		values[n++] = 48;
		values[n++] = 2;
		colour_split_rgb(c, &r, &g, &b);
		values[n++] = r;
		values[n++] = g;
		values[n++] = b;
	} else if (c >= 0 && c <= 7)
		values[n++] = c + 40;
	else if (c >= 90 && c <= 97)
		values[n++] = c + 10;
	else
		values[n++] = 49;
	return n;
}

static size_t
grid_string_cells_us(const struct grid_cell *gc, int *values)
{
	size_t n = 0;
	u_char r, g, b;
	int c = gc->us;

	if (c & COLOUR_FLAG_THEME) {
		c = colour_theme_fallback(c & 0xff);
		if (c == 8) {
			values[n++] = 59;
			return n;
		}
		values[n++] = 58;
		values[n++] = 5;
		values[n++] = c;
	} else if (c & COLOUR_FLAG_256) {
		values[n++] = 58;
		values[n++] = 5;
		values[n++] = c & 0xff;
	} else if (c & COLOUR_FLAG_RGB) {
		values[n++] = 58;
		values[n++] = 2;
		colour_split_rgb(c, &r, &g, &b);
		values[n++] = r;
		values[n++] = g;
		values[n++] = b;
	}
	return n;
}

static void
grid_string_cells_add_code(char *buf, size_t len, u_int n, int *s, int *newc, int *oldc,
    size_t nnewc, size_t noldc, int flags)
{
	u_int i;
	char tmp[64];
	int reset = (n != 0 && s[0] == 0);

	if (nnewc == 0)
		return;
	if (nnewc == noldc && memcmp(newc, oldc, nnewc * sizeof newc[0]) == 0 &&
	    (!reset || (newc[0] != 49 && newc[0] != 39)))
		return;
	if (reset && (newc[0] == 49 || newc[0] == 39))
		return;

	if (flags & GRID_STRING_ESCAPE_SEQUENCES)
		strlcat(buf, "\\033[", len);
	else
		strlcat(buf, "\033[", len);
	for (i = 0; i < nnewc; i++) {
		if (i + 1 < nnewc)
			xsnprintf(tmp, sizeof tmp, "%d;", newc[i]);
		else
			xsnprintf(tmp, sizeof tmp, "%d", newc[i]);
		strlcat(buf, tmp, len);
	}
	strlcat(buf, "m", len);
}

static int
grid_string_cells_add_hyperlink(char *buf, size_t len, const char *id, const char *uri,
    int flags)
{
	char *tmp;

	if (strlen(uri) + strlen(id) + 17 >= len)
		return 0;

	if (flags & GRID_STRING_ESCAPE_SEQUENCES)
		strlcat(buf, "\\033]8;", len);
	else
		strlcat(buf, "\033]8;", len);
	if (*id != '\0') {
		xasprintf(&tmp, "id=%s;", id);
		strlcat(buf, tmp, len);
		free(tmp);
	} else
		strlcat(buf, ";", len);
	strlcat(buf, uri, len);
	if (flags & GRID_STRING_ESCAPE_SEQUENCES)
		strlcat(buf, "\\033\\\\", len);
	else
		strlcat(buf, "\033\\", len);
	return 1;
}

static void
grid_string_cells_code(const struct grid_cell *lastgc, const struct grid_cell *gc, char *buf,
    size_t len, int flags, struct screen *sc, int *has_link)
{
	int oldc[64], newc[64], s[128];
	size_t noldc, nnewc, n, i;
	u_int attr = gc->attr, lastattr = lastgc->attr;
	char tmp[64];
	const char *uri, *id;

	n = 0;
	for (i = 0; i < nitems(grid_sgr_attributes); i++) {
		if (((~attr & grid_sgr_attributes[i].mask) &&
		        (lastattr & grid_sgr_attributes[i].mask)) ||
		    (lastgc->us != 8 && gc->us == 8)) {
			s[n++] = 0;
			lastattr &= GRID_ATTR_CHARSET;
			break;
		}
	}
	for (i = 0; i < nitems(grid_sgr_attributes); i++) {
		if ((attr & grid_sgr_attributes[i].mask) &&
		    !(lastattr & grid_sgr_attributes[i].mask))
			s[n++] = (int)i + 1;
	}

	*buf = '\0';
	if (n > 0) {
		if (flags & GRID_STRING_ESCAPE_SEQUENCES)
			strlcat(buf, "\\033[", len);
		else
			strlcat(buf, "\033[", len);
		for (i = 0; i < n; i++) {
			if (s[i] == 0)
				xsnprintf(tmp, sizeof tmp, "0");
			else
				xsnprintf(tmp, sizeof tmp, "%s", grid_sgr_attributes[s[i] - 1].code);
			strlcat(buf, tmp, len);
			if (i + 1 < n)
				strlcat(buf, ";", len);
		}
		strlcat(buf, "m", len);
	}

	nnewc = grid_string_cells_fg(gc, newc);
	noldc = grid_string_cells_fg(lastgc, oldc);
	grid_string_cells_add_code(buf, len, (u_int)n, s, newc, oldc, nnewc, noldc, flags);

	nnewc = grid_string_cells_bg(gc, newc);
	noldc = grid_string_cells_bg(lastgc, oldc);
	grid_string_cells_add_code(buf, len, (u_int)n, s, newc, oldc, nnewc, noldc, flags);

	nnewc = grid_string_cells_us(gc, newc);
	noldc = grid_string_cells_us(lastgc, oldc);
	grid_string_cells_add_code(buf, len, (u_int)n, s, newc, oldc, nnewc, noldc, flags);

	if ((attr & GRID_ATTR_CHARSET) && !(lastattr & GRID_ATTR_CHARSET)) {
		if (flags & GRID_STRING_ESCAPE_SEQUENCES)
			strlcat(buf, "\\016", len);
		else
			strlcat(buf, "\016", len);
	}
	if (!(attr & GRID_ATTR_CHARSET) && (lastattr & GRID_ATTR_CHARSET)) {
		if (flags & GRID_STRING_ESCAPE_SEQUENCES)
			strlcat(buf, "\\017", len);
		else
			strlcat(buf, "\017", len);
	}

	if (sc != NULL && sc->hyperlinks != NULL && lastgc->link != gc->link) {
		if (hyperlink_table_find(sc->hyperlinks, gc->link, &uri, &id, NULL)) {
			*has_link = grid_string_cells_add_hyperlink(buf, len, id, uri, flags);
		} else if (*has_link) {
			grid_string_cells_add_hyperlink(buf, len, "", "", flags);
			*has_link = 0;
		}
	}
}

char *
grid_string_cells(struct grid *gd, u_int px, u_int py, u_int nx, struct grid_cell **lastgc,
    int flags, struct screen *s)
{
	struct grid_cell gc;
	static struct grid_cell lastgc1;
	const char *data;
	char *buf, code[8192];
	size_t len, off, size, codelen;
	u_int xx, end;
	int has_link = 0;
	const struct grid_line *gl;

	if (lastgc != NULL && *lastgc == NULL) {
		memcpy(&lastgc1, &grid_default_cell, sizeof lastgc1);
		*lastgc = &lastgc1;
	}

	len = 128;
	buf = (char *)xmalloc(len);
	off = 0;

	gl = grid_peek_line(gd, py);
	if (gl == NULL) {
		buf[0] = '\0';
		return buf;
	}
	if (flags & GRID_STRING_EMPTY_CELLS)
		end = gl->cellsize;
	else
		end = gl->cellused;
	for (xx = px; xx < px + nx; xx++) {
		if (xx >= end)
			break;
		grid_get_cell(gd, xx, py, &gc);
		if (gc.flags & GRID_FLAG_PADDING)
			continue;

		if ((flags & GRID_STRING_WITH_SEQUENCES) && lastgc != NULL) {
			grid_string_cells_code(*lastgc, &gc, code, sizeof code, flags, s, &has_link);
			codelen = strlen(code);
			memcpy(*lastgc, &gc, sizeof **lastgc);
		} else
			codelen = 0;

		if (gc.flags & GRID_FLAG_TAB) {
			data = "\t";
			size = 1;
		} else {
			data = (const char *)gc.data.data;
			size = gc.data.size;
			if ((flags & GRID_STRING_ESCAPE_SEQUENCES) && size == 1 && *data == '\\') {
				data = "\\\\";
				size = 2;
			}
		}

		while (len < off + size + codelen + 1) {
			buf = (char *)xreallocarray(buf, 2, len);
			len *= 2;
		}

		if (codelen != 0) {
			memcpy(buf + off, code, codelen);
			off += codelen;
		}
		memcpy(buf + off, data, size);
		off += size;
	}

	if (has_link) {
		grid_string_cells_add_hyperlink(code, sizeof code, "", "", flags);
		codelen = strlen(code);
		while (len < off + codelen + 1) {
			buf = (char *)xreallocarray(buf, 2, len);
			len *= 2;
		}
		memcpy(buf + off, code, codelen);
		off += codelen;
	}

	if (flags & GRID_STRING_TRIM_SPACES) {
		while (off > 0 && buf[off - 1] == ' ')
			off--;
	}
	buf[off] = '\0';

	return buf;
}

void
grid_duplicate_lines(struct grid *dst, u_int dy, struct grid *src, u_int sy, u_int ny)
{
	struct grid_line *dstl, *srcl;
	u_int yy;

	if (dy + ny > dst->hsize + dst->sy)
		ny = dst->hsize + dst->sy - dy;
	if (sy + ny > src->hsize + src->sy)
		ny = src->hsize + src->sy - sy;
	grid_free_lines(dst, dy, ny);

	for (yy = 0; yy < ny; yy++) {
		srcl = &src->linedata[sy];
		dstl = &dst->linedata[dy];

		memcpy(dstl, srcl, sizeof *dstl);
		if (srcl->cellsize != 0) {
			dstl->celldata = (struct grid_cell_entry *)xreallocarray(NULL,
			    srcl->cellsize, sizeof *dstl->celldata);
			memcpy(dstl->celldata, srcl->celldata,
			    srcl->cellsize * sizeof *dstl->celldata);
		} else
			dstl->celldata = NULL;
		if (srcl->extdsize != 0) {
			dstl->extdsize = srcl->extdsize;
			dstl->extddata = (struct grid_extd_entry *)xreallocarray(NULL,
			    dstl->extdsize, sizeof *dstl->extddata);
			memcpy(dstl->extddata, srcl->extddata,
			    dstl->extdsize * sizeof *dstl->extddata);
		} else
			dstl->extddata = NULL;

		sy++;
		dy++;
	}
}

static void
grid_reflow_dead(struct grid_line *gl)
{
	memset(gl, 0, sizeof *gl);
	gl->flags = GRID_LINE_DEAD;
}

static struct grid_line *
grid_reflow_add(struct grid *gd, u_int n)
{
	struct grid_line *gl;
	u_int sy = gd->sy + n;

	gd->linedata = (struct grid_line *)xreallocarray(gd->linedata, sy, sizeof *gd->linedata);
	gl = &gd->linedata[gd->sy];
	memset(gl, 0, n * (sizeof *gl));
	gd->sy = sy;
	return gl;
}

static struct grid_line *
grid_reflow_move(struct grid *gd, struct grid_line *from)
{
	struct grid_line *to;

	to = grid_reflow_add(gd, 1);
	memcpy(to, from, sizeof *to);
	grid_reflow_dead(from);
	return to;
}

static void
grid_reflow_join(struct grid *target, struct grid *gd, u_int sx, u_int yy, u_int width,
    int already)
{
	struct grid_line *gl, *from;
	struct grid_cell gc;
	u_int lines, want = 0, left, at, to, line, xx;
	int wrapped = 1;

	/* The target is the last line of a split, or this line moved over. */
	if (already) {
		to = target->sy - 1;
		gl = &target->linedata[to];
	} else {
		to = target->sy;
		gl = grid_reflow_move(target, &gd->linedata[yy]);
	}
	at = gl->cellused;

	lines = 0;
	for (;;) {
		if (yy + 1 + lines == gd->hsize + gd->sy)
			break;
		line = yy + 1 + lines;

		if (~gd->linedata[line].flags & GRID_LINE_WRAPPED)
			wrapped = 0;
		if (gd->linedata[line].cellused == 0) {
			if (!wrapped)
				break;
			want = 0;
			lines++;
			continue;
		}

		grid_get_cell(gd, 0, line, &gc);
		if (width + gc.data.width > sx)
			break;
		width += gc.data.width;
		grid_set_cell(target, at, to, &gc);
		at++;

		for (want = 1; want < gd->linedata[line].cellused; want++) {
			grid_get_cell(gd, want, line, &gc);
			if (width + gc.data.width > sx)
				break;
			width += gc.data.width;
			grid_set_cell(target, at, to, &gc);
			at++;
		}
		lines++;

		if (!wrapped || want != gd->linedata[line].cellused || width == sx)
			break;
	}
	if (lines == 0)
		return;

	from = &gd->linedata[yy + lines];
	left = from->cellused > want ? from->cellused - want : 0;
	if (left != 0) {
		grid_move_cells(gd, 0, want, yy + lines, left, 8);
		from->cellsize = from->cellused = left;
		lines--;
	} else if (!wrapped)
		gl->flags &= ~GRID_LINE_WRAPPED;

	for (xx = yy + 1; xx < yy + 1 + lines; xx++) {
		free(gd->linedata[xx].celldata);
		free(gd->linedata[xx].extddata);
		grid_reflow_dead(&gd->linedata[xx]);
	}

	if (gd->hscrolled > to + lines)
		gd->hscrolled -= lines;
	else if (gd->hscrolled > to)
		gd->hscrolled = to;
}

static void
grid_reflow_split(struct grid *target, struct grid *gd, u_int sx, u_int yy, u_int at)
{
	struct grid_line *gl = &gd->linedata[yy], *first;
	struct grid_cell gc;
	u_int line, lines, width, i, xx;
	u_int used = gl->cellused;
	int flags = gl->flags;

	if (~gl->flags & GRID_LINE_EXTENDED)
		lines = 1 + (gl->cellused - 1) / sx;
	else {
		lines = 2;
		width = 0;
		for (i = at; i < used; i++) {
			grid_get_cell(gd, i, yy, &gc);
			if (width + gc.data.width > sx) {
				lines++;
				width = 0;
			}
			width += gc.data.width;
		}
	}

	line = target->sy + 1;
	first = grid_reflow_add(target, lines);

	width = 0;
	xx = 0;
	for (i = at; i < used; i++) {
		grid_get_cell(gd, i, yy, &gc);
		if (width + gc.data.width > sx) {
			target->linedata[line].flags |= GRID_LINE_WRAPPED;

			line++;
			width = 0;
			xx = 0;
		}
		width += gc.data.width;
		grid_set_cell(target, xx, line, &gc);
		xx++;
	}
	if (flags & GRID_LINE_WRAPPED)
		target->linedata[line].flags |= GRID_LINE_WRAPPED;

	gl->cellsize = gl->cellused = at;
	gl->flags |= GRID_LINE_WRAPPED;
	memcpy(first, gl, sizeof *first);
	grid_reflow_dead(gl);

	if (yy <= gd->hscrolled)
		gd->hscrolled += lines - 1;

	if (width < sx && (flags & GRID_LINE_WRAPPED))
		grid_reflow_join(target, gd, sx, yy, width, 1);
}

void
grid_reflow(struct grid *gd, u_int sx)
{
	struct grid *target;
	struct grid_line *gl;
	struct grid_cell gc;
	u_int yy, width, i, at;

	target = grid_create(gd->sx, 0, 0);

	for (yy = 0; yy < gd->hsize + gd->sy; yy++) {
		gl = &gd->linedata[yy];
		if (gl->flags & GRID_LINE_DEAD)
			continue;

		if (~gl->flags & GRID_LINE_EXTENDED) {
			width = gl->cellused;
			if (width > sx)
				at = sx;
			else
				at = width;
		} else {
			width = 0;
			at = 0;
			for (i = 0; i < gl->cellused; i++) {
				grid_get_cell(gd, i, yy, &gc);
				if (at == 0 && width + gc.data.width > sx)
					at = i;
				width += gc.data.width;
			}
		}

		if (width == sx) {
			grid_reflow_move(target, gl);
			continue;
		}

		if (width > sx) {
			grid_reflow_split(target, gd, sx, yy, at);
			continue;
		}

		if (gl->flags & GRID_LINE_WRAPPED)
			grid_reflow_join(target, gd, sx, yy, width, 0);
		else
			grid_reflow_move(target, gl);
	}

	if (target->sy < gd->sy)
		grid_reflow_add(target, gd->sy - target->sy);
	gd->hsize = target->sy - gd->sy;
	if (gd->hscrolled > gd->hsize)
		gd->hscrolled = gd->hsize;
	free(gd->linedata);
	gd->linedata = target->linedata;
	free(target);
	gd->generation++;
}

void
grid_wrap_position(struct grid *gd, u_int px, u_int py, u_int *wx, u_int *wy)
{
	u_int ax = 0, ay = 0, yy;

	for (yy = 0; yy < py; yy++) {
		if (gd->linedata[yy].flags & GRID_LINE_WRAPPED)
			ax += gd->linedata[yy].cellused;
		else {
			ax = 0;
			ay++;
		}
	}
	if (px >= gd->linedata[yy].cellused)
		ax = UINT_MAX;
	else
		ax += px;
	*wx = ax;
	*wy = ay;
}

void
grid_unwrap_position(struct grid *gd, u_int *px, u_int *py, u_int wx, u_int wy)
{
	u_int yy, ay = 0, last = gd->hsize + gd->sy - 1;

	for (yy = 0; yy < last; yy++) {
		if (ay == wy)
			break;
		if (~gd->linedata[yy].flags & GRID_LINE_WRAPPED)
			ay++;
	}

	/* The last row may be marked wrapped too: never walk past it. */
	if (wx == UINT_MAX) {
		while (yy < last && (gd->linedata[yy].flags & GRID_LINE_WRAPPED))
			yy++;
		wx = gd->linedata[yy].cellused;
	} else {
		while (yy < last && (gd->linedata[yy].flags & GRID_LINE_WRAPPED)) {
			if (wx < gd->linedata[yy].cellused)
				break;
			wx -= gd->linedata[yy].cellused;
			yy++;
		}
	}
	*px = wx;
	*py = yy;
}

u_int
grid_line_length(struct grid *gd, u_int py)
{
	struct grid_cell gc;
	u_int px;

	px = gd->linedata[py].cellsize;
	if (px > gd->sx)
		px = gd->sx;
	while (px > 0) {
		grid_get_cell(gd, px - 1, py, &gc);
		if ((gc.flags & GRID_FLAG_PADDING) || gc.data.size != 1 || *gc.data.data != ' ')
			break;
		px--;
	}
	return px;
}

u_int
grid_line_last_character(struct grid *gd, u_int py)
{
	struct grid_cell gc;
	u_int px;

	px = grid_line_length(gd, py);
	if (px == 0)
		return 0;
	px--;
	for (;;) {
		grid_get_cell(gd, px, py, &gc);
		if (~gc.flags & GRID_FLAG_PADDING || px == 0)
			break;
		px--;
	}
	return px;
}

int
grid_in_set(struct grid *gd, u_int px, u_int py, const char *set)
{
	struct grid_cell gc, tmp_gc;
	u_int pxx;

	grid_get_cell(gd, px, py, &gc);
	if (strchr(set, '\t') != NULL || strchr(set, ' ') != NULL) {
		if (gc.flags & GRID_FLAG_PADDING) {
			pxx = px;
			do
				grid_get_cell(gd, --pxx, py, &tmp_gc);
			while (pxx > 0 && tmp_gc.flags & GRID_FLAG_PADDING);
			if (tmp_gc.flags & GRID_FLAG_TAB)
				return (int)(tmp_gc.data.width - (px - pxx));
			if (strchr(set, ' ') != NULL && utf8_is_white_space(&tmp_gc.data))
				return (int)(tmp_gc.data.width - (px - pxx));
			return 0;
		}
		if (gc.flags & GRID_FLAG_TAB)
			return gc.data.width;
		if (strchr(set, ' ') != NULL && utf8_is_white_space(&gc.data))
			return gc.data.width == 0 ? 1 : gc.data.width;
	} else if (gc.flags & GRID_FLAG_PADDING)
		return 0;
	return utf8_text_has(set, &gc.data) ? 1 : 0;
}

int
grid_cells_look_equal(const struct grid_cell *gc1, const struct grid_cell *gc2)
{
	int flags1 = gc1->flags & ~GRID_FLAG_CLEARED, flags2 = gc2->flags & ~GRID_FLAG_CLEARED;

	if (gc1->fg != gc2->fg || gc1->bg != gc2->bg)
		return 0;
	if (gc1->attr != gc2->attr || flags1 != flags2)
		return 0;
	if (gc1->link != gc2->link)
		return 0;
	return 1;
}

int
grid_cells_equal(const struct grid_cell *gc1, const struct grid_cell *gc2)
{
	if (!grid_cells_look_equal(gc1, gc2))
		return 0;
	if (gc1->data.width != gc2->data.width)
		return 0;
	if (gc1->data.size != gc2->data.size)
		return 0;
	return memcmp(gc1->data.data, gc2->data.data, gc1->data.size) == 0;
}

static const char *
grid_flags_string(char *buf, size_t len, int bits, const int *masks, const char **names,
    size_t count)
{
	size_t i;

	*buf = '\0';
	for (i = 0; i < count; i++) {
		if (bits & masks[i]) {
			strlcat(buf, names[i], len);
			strlcat(buf, ",", len);
		}
	}
	if (*buf == '\0')
		return "NONE";
	buf[strlen(buf) - 1] = '\0';
	return buf;
}

const char *
grid_line_flags_string(int flags)
{
	static char buf[128];
	static const int masks[] = { GRID_LINE_WRAPPED, GRID_LINE_EXTENDED, GRID_LINE_DEAD,
		GRID_LINE_START_PROMPT, GRID_LINE_SECOND_PROMPT, GRID_LINE_START_COMMAND,
		GRID_LINE_START_OUTPUT, GRID_LINE_END_OUTPUT, GRID_LINE_HYPERLINK };
	static const char *names[] = { "WRAPPED", "EXTENDED", "DEAD", "START_PROMPT",
		"SECOND_PROMPT", "START_COMMAND", "START_OUTPUT", "END_OUTPUT", "HYPERLINK" };

	return grid_flags_string(buf, sizeof buf, flags, masks, names, nitems(masks));
}

const char *
grid_cell_flags_string(int flags)
{
	static char buf[128];
	static const int masks[] = { GRID_FLAG_FG256, GRID_FLAG_BG256, GRID_FLAG_PADDING,
		GRID_FLAG_EXTENDED, GRID_FLAG_SELECTED, GRID_FLAG_CLEARED, GRID_FLAG_TAB,
		GRID_FLAG_NOPALETTE };
	static const char *names[] = { "FG256", "BG256", "PADDING", "EXTENDED", "SELECTED",
		"CLEARED", "TAB", "NOPALETTE" };

	return grid_flags_string(buf, sizeof buf, flags, masks, names, nitems(masks));
}

const char *
grid_attributes_string(int attr)
{
	static char buf[256];
	static const int masks[] = { GRID_ATTR_CHARSET, GRID_ATTR_BRIGHT, GRID_ATTR_DIM,
		GRID_ATTR_UNDERSCORE, GRID_ATTR_BLINK, GRID_ATTR_REVERSE, GRID_ATTR_HIDDEN,
		GRID_ATTR_ITALICS, GRID_ATTR_STRIKETHROUGH, GRID_ATTR_UNDERSCORE_2,
		GRID_ATTR_UNDERSCORE_3, GRID_ATTR_UNDERSCORE_4, GRID_ATTR_UNDERSCORE_5,
		GRID_ATTR_OVERLINE };
	static const char *names[] = { "CHARSET", "BRIGHT", "DIM", "UNDERSCORE", "BLINK",
		"REVERSE", "HIDDEN", "ITALICS", "STRIKETHROUGH", "UNDERSCORE_2", "UNDERSCORE_3",
		"UNDERSCORE_4", "UNDERSCORE_5", "OVERLINE" };

	return grid_flags_string(buf, sizeof buf, attr, masks, names, nitems(masks));
}
