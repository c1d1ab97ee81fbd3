// Where panes lie in a window: the pane under a point, the pane at a named position, and the
// neighbour of a pane in a direction. Panes draw no scrollbars yet, so a pane's area is its
// offset and size.
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

enum { BORDER_STATUS_OFF, BORDER_STATUS_TOP, BORDER_STATUS_BOTTOM };
#define PANE_LINES_NONE 6

/* The border status line's place; the floating forms count as off for tiled geometry. */
static int
window_border_status(struct window *w)
{
	int status = (int)options_get_number(w->options, "pane-border-status");

	return status > BORDER_STATUS_BOTTOM ? BORDER_STATUS_OFF : status;
}

static int
window_pane_has_no_lines(struct window_pane *wp)
{
	return options_get_number(wp->options, "pane-border-lines") == PANE_LINES_NONE;
}

int
window_pane_contains_point(struct window_pane *wp, u_int x, u_int y)
{
	int px = (int)x, py = (int)y, left = wp->xoff, width = (int)wp->sx;

	if ((wp->window->flags & WINDOW_ZOOMED) && wp->layout_cell == NULL)
		return 0;
	if (!window_pane_is_floating(wp))
		return left <= px && px <= left + width && wp->yoff <= py &&
		    py <= wp->yoff + (int)wp->sy;
	if (window_pane_has_no_lines(wp))
		return left <= px && px < left + width && wp->yoff <= py &&
		    py < wp->yoff + (int)wp->sy;
	return left - 1 <= px && px <= left + width && wp->yoff - 1 <= py &&
	    py <= wp->yoff + (int)wp->sy;
}

struct window_pane *
window_get_pane_at(struct window *w, u_int x, u_int y)
{
	struct window_pane *wp;
	int top = window_border_status(w) == BORDER_STATUS_TOP;

	if (w->modal != NULL)
		return window_pane_contains_point(w->modal, x, y) ? w->modal : NULL;
	TAILQ_FOREACH(wp, &w->z_panes, zentry) {
		if (window_pane_is_floating(wp) && window_pane_contains_point(wp, x, y))
			return wp;
	}
	if (top) {
		TAILQ_FOREACH(wp, &w->z_panes, zentry) {
			if (window_pane_is_floating(wp) || !window_pane_visible(wp))
				continue;
			if ((int)y == wp->yoff - 1 && wp->xoff <= (int)x &&
			    (int)x <= wp->xoff + (int)wp->sx)
				return wp;
		}
	}
	TAILQ_FOREACH(wp, &w->z_panes, zentry) {
		if (!window_pane_visible(wp))
			continue;
		if (window_pane_contains_point(wp, x, y))
			return wp;
		if (top && !window_pane_is_floating(wp) && (int)y == wp->yoff - 1 &&
		    window_pane_contains_point(wp, x, y + 1))
			return wp;
	}
	return NULL;
}

struct window_pane *
window_find_string(struct window *w, const char *s)
{
	u_int x, y, top = 0, bottom = w->sy - 1;

	switch (window_border_status(w)) {
	case BORDER_STATUS_TOP:
		top = 1;
		break;
	case BORDER_STATUS_BOTTOM:
		bottom = w->sy - 2;
		break;
	}
	if (strcmp(s, "top") == 0) {
		x = w->sx / 2;
		y = top;
	} else if (strcmp(s, "bottom") == 0) {
		x = w->sx / 2;
		y = bottom;
	} else if (strcmp(s, "left") == 0) {
		x = 0;
		y = w->sy / 2;
	} else if (strcmp(s, "right") == 0) {
		x = w->sx - 1;
		y = w->sy / 2;
	} else if (strcmp(s, "top-left") == 0) {
		x = 0;
		y = top;
	} else if (strcmp(s, "top-right") == 0) {
		x = w->sx - 1;
		y = top;
	} else if (strcmp(s, "bottom-left") == 0) {
		x = 0;
		y = bottom;
	} else if (strcmp(s, "bottom-right") == 0) {
		x = w->sx - 1;
		y = bottom;
	} else
		return NULL;
	return window_get_pane_at(w, x, y);
}

static int
spans_overlap(int a0, int a1, int b0, int b1)
{
	return a0 <= b1 && b0 <= a1;
}

enum pane_direction { PANE_UP, PANE_DOWN, PANE_LEFT, PANE_RIGHT };

/* The pane next to wp in a direction, wrapping at the window's edges; of several, the most
 * recently active (the earlier in layout order on a tie). */
static struct window_pane *
window_pane_find_next(struct window_pane *wp, enum pane_direction dir)
{
	struct window *w = wp->window;
	struct window_pane *q, *best = NULL;
	int status = window_border_status(w), edge = 0, sx = (int)w->sx, sy = (int)w->sy;

	switch (dir) {
	case PANE_UP:
		edge = wp->yoff;
		if (status == BORDER_STATUS_OFF && edge == 0)
			edge = sy + 1;
		else if (status == BORDER_STATUS_TOP && edge == 1)
			edge = sy + 1;
		else if (status == BORDER_STATUS_BOTTOM && edge == 0)
			edge = sy;
		break;
	case PANE_DOWN:
		edge = wp->yoff + (int)wp->sy + 1;
		if (edge >= (status == BORDER_STATUS_BOTTOM ? sy - 1 : sy))
			edge = status == BORDER_STATUS_TOP ? 1 : 0;
		break;
	case PANE_LEFT:
		edge = wp->xoff;
		if (edge == 0)
			edge = sx + 1;
		break;
	case PANE_RIGHT:
		edge = wp->xoff + (int)wp->sx + 1;
		if (edge >= sx)
			edge = 0;
		break;
	}
	TAILQ_FOREACH(q, &w->panes, entry) {
		int hit = 0;

		if (q == wp)
			continue;
		switch (dir) {
		case PANE_UP:
			hit = q->yoff + (int)q->sy + 1 == edge &&
			    spans_overlap(wp->xoff, wp->xoff + (int)wp->sx, q->xoff,
				q->xoff + (int)q->sx - 1);
			break;
		case PANE_DOWN:
			hit = q->yoff == edge &&
			    spans_overlap(wp->xoff, wp->xoff + (int)wp->sx, q->xoff,
				q->xoff + (int)q->sx - 1);
			break;
		case PANE_LEFT:
			hit = q->xoff + (int)q->sx + 1 == edge &&
			    spans_overlap(wp->yoff, wp->yoff + (int)wp->sy, q->yoff,
				q->yoff + (int)q->sy - 1);
			break;
		case PANE_RIGHT:
			hit = q->xoff == edge &&
			    spans_overlap(wp->yoff, wp->yoff + (int)wp->sy, q->yoff,
				q->yoff + (int)q->sy - 1);
			break;
		}
		if (hit && (best == NULL || q->active_point > best->active_point))
			best = q;
	}
	return best;
}

struct window_pane *
window_pane_find_up(struct window_pane *wp)
{
	return window_pane_find_next(wp, PANE_UP);
}

struct window_pane *
window_pane_find_down(struct window_pane *wp)
{
	return window_pane_find_next(wp, PANE_DOWN);
}

struct window_pane *
window_pane_find_left(struct window_pane *wp)
{
	return window_pane_find_next(wp, PANE_LEFT);
}

struct window_pane *
window_pane_find_right(struct window_pane *wp)
{
	return window_pane_find_next(wp, PANE_RIGHT);
}
