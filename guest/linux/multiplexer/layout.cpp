// Layout cells: the tree of a window's tiled panes, splitting, closing, resizing and placing.
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

#define PANE_MINIMUM 1
#define UNSET_OFFSET INT_MAX

/* The window whose cells are being resized (shrink room reads its options). */
static struct window *layout_current_window;

struct layout_cell *
layout_new_cell(struct layout_cell *lcparent)
{
	struct layout_cell *lc;

	lc = (struct layout_cell *)xcalloc(1, sizeof *lc);
	lc->type = LAYOUT_WINDOWPANE;
	lc->parent = lcparent;
	TAILQ_INIT(&lc->cells);
	lc->sx = UINT_MAX;
	lc->sy = UINT_MAX;
	lc->xoff = UNSET_OFFSET;
	lc->yoff = UNSET_OFFSET;
	lc->saved_floating.sx = UINT_MAX;
	lc->saved_floating.sy = UINT_MAX;
	lc->saved_floating.xoff = UNSET_OFFSET;
	lc->saved_floating.yoff = UNSET_OFFSET;
	lc->wp = NULL;
	return lc;
}

void
layout_free_tree(struct layout_cell *lc, int keep_panes)
{
	struct layout_cell *lcchild;

	if (lc == NULL)
		return;
	switch (lc->type) {
	case LAYOUT_LEFTRIGHT:
	case LAYOUT_TOPBOTTOM:
		while (!TAILQ_EMPTY(&lc->cells)) {
			lcchild = TAILQ_FIRST(&lc->cells);
			TAILQ_REMOVE(&lc->cells, lcchild, entry);
			layout_free_tree(lcchild, keep_panes);
		}
		break;
	case LAYOUT_WINDOWPANE:
		if (!keep_panes && lc->wp != NULL)
			lc->wp->layout_cell = NULL;
		break;
	default:
		fatalx("bad layout type");
	}
	free(lc);
}

static const char *
layout_type_name(enum layout_type type)
{
	switch (type) {
	case LAYOUT_LEFTRIGHT:
		return "LEFTRIGHT";
	case LAYOUT_TOPBOTTOM:
		return "TOPBOTTOM";
	case LAYOUT_WINDOWPANE:
		return "WINDOWPANE";
	}
	return "UNKNOWN";
}

static void
layout_log_cell(struct layout_cell *lc, const char *hdr, u_int n)
{
	struct layout_cell *lcchild;

	log_debug("%s:%*s%p type %s [parent %p] wp=%p [%d,%d %ux%u]", hdr, n, " ", lc,
	    layout_type_name(lc->type), lc->parent, lc->wp, lc->xoff, lc->yoff, lc->sx, lc->sy);
	if (lc->type != LAYOUT_WINDOWPANE) {
		TAILQ_FOREACH(lcchild, &lc->cells, entry)
			layout_log_cell(lcchild, hdr, n + 1);
	}
}

void
layout_log_tree(struct layout_cell *lc, const char *hdr)
{
	if (log_get_level() != 0 && lc != NULL)
		layout_log_cell(lc, hdr, 1);
}

void
layout_set_geometry(struct layout_cell *lc, u_int sx, u_int sy, int xoff, int yoff)
{
	lc->sx = sx;
	lc->sy = sy;
	lc->xoff = xoff;
	lc->yoff = yoff;
}

void
layout_cell_set_pane(struct layout_cell *lc, struct window_pane *wp)
{
	lc->type = LAYOUT_WINDOWPANE;
	TAILQ_INIT(&lc->cells);
	wp->layout_cell = lc;
	lc->wp = wp;
}

void
layout_cell_set_node(struct layout_cell *lc, enum layout_type type)
{
	if (type == LAYOUT_WINDOWPANE)
		fatalx("bad layout type");
	lc->type = type;
	TAILQ_INIT(&lc->cells);
	if (lc->wp != NULL)
		lc->wp->layout_cell = NULL;
	lc->wp = NULL;
}

int
layout_cell_is_tiled(struct layout_cell *lc)
{
	return (lc->type == LAYOUT_WINDOWPANE && (~lc->flags & LAYOUT_FLOATING));
}

/* Whether the cell is, or holds at any depth, a tiled pane cell. */
int
layout_cell_has_tiled(struct layout_cell *lc)
{
	struct layout_cell *lcchild;

	if (lc->type == LAYOUT_WINDOWPANE)
		return layout_cell_is_tiled(lc);
	TAILQ_FOREACH(lcchild, &lc->cells, entry) {
		if (layout_cell_has_tiled(lcchild))
			return 1;
	}
	return 0;
}

struct layout_cell *
layout_first_tiled(struct layout_cell *lc)
{
	struct layout_cell *lcchild, *found;

	if (lc->type == LAYOUT_WINDOWPANE)
		return layout_cell_is_tiled(lc) ? lc : NULL;
	TAILQ_FOREACH(lcchild, &lc->cells, entry) {
		if ((found = layout_first_tiled(lcchild)) != NULL)
			return found;
	}
	return NULL;
}

u_int
layout_count_panes(struct layout_cell *lc, int with_floating)
{
	struct layout_cell *lcchild;
	u_int n = 0;

	if (lc == NULL)
		return 0;
	if (lc->type == LAYOUT_WINDOWPANE)
		return (with_floating || layout_cell_is_tiled(lc)) ? 1 : 0;
	TAILQ_FOREACH(lcchild, &lc->cells, entry)
		n += layout_count_panes(lcchild, with_floating);
	return n;
}

static struct layout_cell *
layout_first_visible(struct layout_cell *lc)
{
	struct layout_cell *lcchild;

	TAILQ_FOREACH(lcchild, &lc->cells, entry) {
		if (layout_cell_has_tiled(lcchild))
			return lcchild;
	}
	return NULL;
}

static struct layout_cell *
layout_last_visible(struct layout_cell *lc)
{
	struct layout_cell *lcchild;

	TAILQ_FOREACH_REVERSE(lcchild, &lc->cells, layout_cells, entry) {
		if (layout_cell_has_tiled(lcchild))
			return lcchild;
	}
	return NULL;
}

int
layout_cell_at_edge(struct layout_cell *root, struct layout_cell *lc, int position)
{
	struct layout_cell *next;

	while (lc != root && lc->parent != NULL) {
		next = lc->parent;
		if (next->type == LAYOUT_TOPBOTTOM) {
			if (position == 1 && layout_first_visible(next) != lc)
				return 0;
			if (position == 2 && layout_last_visible(next) != lc)
				return 0;
		}
		lc = next;
	}
	return 1;
}

/* The window's border status position for tiled panes: 0 off, 1 top, 2 bottom. */
static int
layout_border_status(struct window *w)
{
	int status;

	if (w == NULL)
		return 0;
	status = (int)options_get_number(w->options, "pane-border-status");

	if (status == 1 || status == 2)
		return status;
	return 0;
}

static int
layout_need_status(struct layout_cell *lc, int status)
{
	struct layout_cell *root;

	if (status == 0 || lc->wp == NULL)
		return 0;
	root = lc->wp->window->layout_root;
	return layout_cell_at_edge(root, lc, status);
}

void
layout_place_cells(struct window *w)
{
	struct layout_cell *root = w->layout_root;

	if (root == NULL)
		return;
	if (~root->flags & LAYOUT_FLOATING) {
		root->xoff = 0;
		root->yoff = 0;
	}

	/* Walk the tree giving each tiled-visible child its position. */
	struct layout_cell *stack[1024];
	u_int depth = 0;
	stack[depth++] = root;
	while (depth > 0) {
		struct layout_cell *lc = stack[--depth], *lcchild;
		int off;

		if (lc->type == LAYOUT_WINDOWPANE)
			continue;
		off = (lc->type == LAYOUT_LEFTRIGHT) ? lc->xoff : lc->yoff;
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (!layout_cell_has_tiled(lcchild))
				continue;
			if (lc->type == LAYOUT_LEFTRIGHT) {
				lcchild->xoff = off;
				lcchild->yoff = lc->yoff;
				off += (int)lcchild->sx + 1;
			} else {
				lcchild->xoff = lc->xoff;
				lcchild->yoff = off;
				off += (int)lcchild->sy + 1;
			}
			if (lcchild->type != LAYOUT_WINDOWPANE && depth < nitems(stack))
				stack[depth++] = lcchild;
		}
	}
}

void
layout_apply_to_panes(struct window *w, struct window_pane *skip)
{
	struct window_pane *wp;
	struct layout_cell *lc;
	int status, changed = 0;
	u_int sx, sy;
	int xoff, yoff;

	status = layout_border_status(w);
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if ((lc = wp->layout_cell) == NULL || wp == skip)
			continue;
		xoff = lc->xoff;
		yoff = lc->yoff;
		sx = lc->sx;
		sy = lc->sy;
		if (layout_cell_is_tiled(lc) && layout_need_status(lc, status)) {
			if (status == 1)
				yoff++;
			if (sy > 1)
				sy--;
		}
		if (wp->xoff != xoff || wp->yoff != yoff || wp->sx != sx || wp->sy != sy)
			changed = 1;
		wp->xoff = xoff;
		wp->yoff = yoff;
		window_pane_resize(wp, sx, sy);
	}
	if (changed)
		w->generation++;
}

u_int
layout_shrink_room(struct window *w, struct layout_cell *lc, enum layout_type type)
{
	struct layout_cell *lcchild;
	u_int available, minimum, value;
	int status;

	if (!layout_cell_has_tiled(lc))
		return 0;
	if (lc->type == LAYOUT_WINDOWPANE) {
		status = layout_border_status(w);
		if (type == LAYOUT_LEFTRIGHT) {
			available = lc->sx;
			minimum = PANE_MINIMUM;
		} else {
			available = lc->sy;
			minimum = PANE_MINIMUM + (layout_need_status(lc, status) ? 1 : 0);
		}
		return (available > minimum) ? available - minimum : 0;
	}

	if (lc->type == type) {
		available = 0;
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (layout_cell_has_tiled(lcchild))
				available += layout_shrink_room(w, lcchild, type);
		}
		return available;
	}
	minimum = UINT_MAX;
	TAILQ_FOREACH(lcchild, &lc->cells, entry) {
		if (!layout_cell_has_tiled(lcchild))
			continue;
		value = layout_shrink_room(w, lcchild, type);
		if (value < minimum)
			minimum = value;
	}
	return minimum == UINT_MAX ? 0 : minimum;
}

static u_int
layout_cell_size(struct layout_cell *lc, enum layout_type type)
{
	return (type == LAYOUT_LEFTRIGHT) ? lc->sx : lc->sy;
}

void
layout_grow_cell(struct layout_cell *lc, enum layout_type type, int change)
{
	struct layout_cell *lcchild;
	int changed;

	if (type == LAYOUT_LEFTRIGHT)
		lc->sx = (u_int)((int)lc->sx + change);
	else
		lc->sy = (u_int)((int)lc->sy + change);

	if (lc->type == LAYOUT_WINDOWPANE)
		return;

	if (lc->type != type) {
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (layout_cell_has_tiled(lcchild))
				layout_grow_cell(lcchild, type, change);
		}
		return;
	}
	if (!layout_cell_has_tiled(lc))
		return;

	/* Deal the change out one cell at a time. */
	while (change != 0) {
		changed = 0;
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (change == 0)
				break;
			if (!layout_cell_has_tiled(lcchild))
				continue;
			if (change > 0) {
				layout_grow_cell(lcchild, type, 1);
				change--;
				changed = 1;
			} else if (layout_shrink_room(layout_current_window, lcchild, type) > 0) {
				layout_grow_cell(lcchild, type, -1);
				change++;
				changed = 1;
			}
		}
		if (!changed)
			break;
	}
}

void
layout_fit_window(struct window *w, u_int sx, u_int sy)
{
	struct layout_cell *root = w->layout_root;
	int change;
	u_int room;

	if (root == NULL)
		return;
	layout_current_window = w;
	if (~root->flags & LAYOUT_FLOATING) {
		change = (int)sx - (int)root->sx;
		if (change < 0) {
			room = layout_shrink_room(w, root, LAYOUT_LEFTRIGHT);
			if ((u_int)-change > room)
				change = -(int)room;
		}
		if (change != 0)
			layout_grow_cell(root, LAYOUT_LEFTRIGHT, change);

		change = (int)sy - (int)root->sy;
		if (change < 0) {
			room = layout_shrink_room(w, root, LAYOUT_TOPBOTTOM);
			if ((u_int)-change > room)
				change = -(int)room;
		}
		if (change != 0)
			layout_grow_cell(root, LAYOUT_TOPBOTTOM, change);
		layout_place_cells(w);
	}
	layout_apply_to_panes(w, NULL);
	layout_current_window = NULL;
}

void
layout_start(struct window *w, struct window_pane *wp)
{
	struct layout_cell *lc;

	lc = w->layout_root = layout_new_cell(NULL);
	layout_set_geometry(lc, w->sx, w->sy, 0, 0);
	layout_cell_set_pane(lc, wp);
	layout_apply_to_panes(w, NULL);
}

/* While zoomed the layout is the one pane at the window's whole size. */
void
layout_zoom_start(struct window *w, struct window_pane *wp)
{
	struct layout_cell *lc;

	lc = w->layout_root = layout_new_cell(NULL);
	layout_set_geometry(lc, w->sx, w->sy, 0, 0);
	layout_cell_set_pane(lc, wp);
	layout_apply_to_panes(w, NULL);
}

void
layout_discard(struct window *w, int keep_panes)
{
	layout_free_tree(w->layout_root, keep_panes);
	w->layout_root = NULL;
}

void
layout_attach_pane(struct window *w, struct layout_cell *lc, struct window_pane *wp,
    int do_not_resize)
{
	layout_cell_set_pane(lc, wp);
	layout_apply_to_panes(w, do_not_resize ? wp : NULL);
}

/* The nearest tiled-visible sibling: backwards from the last child, forwards otherwise. */
static struct layout_cell *
layout_neighbour(struct layout_cell *lc)
{
	struct layout_cell *parent = lc->parent, *lcother;
	int backwards = (lc == TAILQ_LAST(&parent->cells, layout_cells));

	for (int pass = 0; pass < 2; pass++) {
		if (backwards) {
			for (lcother = TAILQ_PREV(lc, layout_cells, entry); lcother != NULL;
			    lcother = TAILQ_PREV(lcother, layout_cells, entry)) {
				if (layout_cell_has_tiled(lcother))
					return lcother;
			}
		} else {
			for (lcother = TAILQ_NEXT(lc, entry); lcother != NULL;
			    lcother = TAILQ_NEXT(lcother, entry)) {
				if (layout_cell_has_tiled(lcother))
					return lcother;
			}
		}
		backwards = !backwards;
	}
	return NULL;
}

static void
layout_release_space(struct layout_cell *lc)
{
	struct layout_cell *parent, *lcother;

	while ((parent = lc->parent) != NULL && (~lc->flags & LAYOUT_FLOATING)) {
		if ((lcother = layout_neighbour(lc)) != NULL) {
			if (parent->type == LAYOUT_LEFTRIGHT)
				layout_grow_cell(lcother, LAYOUT_LEFTRIGHT, (int)lc->sx + 1);
			else
				layout_grow_cell(lcother, LAYOUT_TOPBOTTOM, (int)lc->sy + 1);
			return;
		}
		layout_set_geometry(lc, 0, 0, 0, 0);
		lc = parent;
	}
}

void
layout_remove_cell(struct layout_cell *lc, struct layout_cell **lcroot)
{
	struct layout_cell *lcother, *lcparent;

	lcparent = lc->parent;
	if (lcparent == NULL) {
		if (lc->wp != NULL)
			lc->wp->layout_cell = NULL;
		free(lc);
		*lcroot = NULL;
		return;
	}

	if (layout_cell_is_tiled(lc) && lc->wp != NULL)
		layout_current_window = lc->wp->window;
	if (layout_cell_is_tiled(lc)) {
		if ((lcother = layout_neighbour(lc)) != NULL) {
			if (lcparent->type == LAYOUT_LEFTRIGHT)
				layout_grow_cell(lcother, LAYOUT_LEFTRIGHT, (int)lc->sx + 1);
			else
				layout_grow_cell(lcother, LAYOUT_TOPBOTTOM, (int)lc->sy + 1);
		} else
			layout_release_space(lcparent);
	}
	layout_current_window = NULL;

	TAILQ_REMOVE(&lcparent->cells, lc, entry);
	if (lc->wp != NULL)
		lc->wp->layout_cell = NULL;
	layout_free_tree(lc, 0);

	/* A parent left with one child is replaced by it. */
	lc = lcparent;
	if (TAILQ_FIRST(&lc->cells) != TAILQ_LAST(&lc->cells, layout_cells))
		return;
	lcother = TAILQ_FIRST(&lc->cells);
	if (lcother == NULL)
		return;
	lcother->parent = lc->parent;
	if (lcother->parent == NULL) {
		if (layout_cell_is_tiled(lcother)) {
			lcother->xoff = 0;
			lcother->yoff = 0;
		}
		*lcroot = lcother;
	} else
		TAILQ_REPLACE(&lcother->parent->cells, lc, lcother, entry);
	free(lc);
}

void
layout_detach_pane(struct window *w, struct window_pane *wp)
{
	if (wp->layout_cell == NULL)
		return;
	layout_remove_cell(wp->layout_cell, &w->layout_root);
	wp->layout_cell = NULL;
	if (w->layout_root != NULL) {
		layout_place_cells(w);
		layout_apply_to_panes(w, NULL);
	}
	events_fire_window("window-layout-changed", w);
}

static int
layout_split_check(struct window *w, struct layout_cell *lc, enum layout_type type)
{
	if (lc->flags & LAYOUT_FLOATING)
		fatalx("floating cells cannot be split");
	if (type == LAYOUT_TOPBOTTOM) {
		u_int need = 3;
		if (lc->type == LAYOUT_WINDOWPANE && layout_need_status(lc, layout_border_status(w)))
			need = 4;
		return lc->sy >= need;
	}
	return lc->sx >= 3;
}

struct layout_cell *
layout_split_cell(struct window *w, struct window_pane *wp, enum layout_type type, int size,
    int flags)
{
	struct layout_cell *lc, *lcparent, *lcnew;
	u_int total, first, second, share_old, share_new;

	if (flags & SPAWN_FULLSIZE)
		lc = w->layout_root;
	else
		lc = wp->layout_cell;
	if (lc == NULL || !layout_split_check(w, lc, type))
		return NULL;

	/* The second cell's share, limited so both keep at least one cell. */
	total = layout_cell_size(lc, type);
	if (size < 0)
		second = ((total + 1) / 2) - 1;
	else if (flags & SPAWN_BEFORE)
		second = ((u_int)size >= total - 1) ? 0 : total - 1 - (u_int)size;
	else
		second = (u_int)size;
	if (second < PANE_MINIMUM)
		second = PANE_MINIMUM;
	else if (second > total - 2)
		second = total - 2;
	first = total - 1 - second;
	if (flags & SPAWN_BEFORE) {
		share_new = first;
		share_old = second;
	} else {
		share_old = first;
		share_new = second;
	}

	if (!(flags & SPAWN_FULLSIZE) && lc->parent != NULL && lc->parent->type == type) {
		/* The parent already runs this way: the new cell is a sibling. */
		lcparent = lc->parent;
		lcnew = layout_new_cell(lcparent);
		if (flags & SPAWN_BEFORE)
			TAILQ_INSERT_BEFORE(lc, lcnew, entry);
		else
			TAILQ_INSERT_AFTER(&lcparent->cells, lc, lcnew, entry);
	} else {
		/* A new node takes the cell's place and holds the cell and the new one. */
		lcparent = layout_new_cell(lc->parent);
		layout_cell_set_node(lcparent, type);
		layout_set_geometry(lcparent, lc->sx, lc->sy, lc->xoff, lc->yoff);
		if (lc->parent == NULL)
			w->layout_root = lcparent;
		else
			TAILQ_REPLACE(&lc->parent->cells, lc, lcparent, entry);
		lc->parent = lcparent;
		TAILQ_INSERT_HEAD(&lcparent->cells, lc, entry);

		lcnew = layout_new_cell(lcparent);
		if (flags & SPAWN_BEFORE)
			TAILQ_INSERT_HEAD(&lcparent->cells, lcnew, entry);
		else
			TAILQ_INSERT_TAIL(&lcparent->cells, lcnew, entry);
	}

	layout_current_window = w;
	layout_grow_cell(lc, type, (int)share_old - (int)total);
	layout_current_window = NULL;
	if (type == LAYOUT_LEFTRIGHT)
		layout_set_geometry(lcnew, share_new, lc->sy, 0, 0);
	else
		layout_set_geometry(lcnew, lc->sx, share_new, 0, 0);
	layout_place_cells(w);
	return lcnew;
}

/* Resizes a pane's cell to the given size in one direction, taking space from its neighbours. */
void
layout_size_pane(struct window *w, struct window_pane *wp, enum layout_type type, int new_size)
{
	struct layout_cell *lc, *lcparent, *lcother;
	int change, room;

	lc = wp->layout_cell;
	if (lc == NULL)
		return;
	lcparent = lc->parent;
	while (lcparent != NULL && lcparent->type != type) {
		lc = lcparent;
		lcparent = lc->parent;
	}
	if (lcparent == NULL)
		return;
	change = new_size - (int)layout_cell_size(lc, type);
	if (change == 0)
		return;
	lcother = layout_neighbour(lc);
	if (lcother == NULL)
		return;
	if (change > 0) {
		room = (int)layout_shrink_room(w, lcother, type);
		if (change > room)
			change = room;
	} else {
		room = (int)layout_shrink_room(w, lc, type);
		if (-change > room)
			change = -room;
	}
	if (change == 0)
		return;
	layout_current_window = w;
	layout_grow_cell(lc, type, change);
	layout_grow_cell(lcother, type, -change);
	layout_current_window = NULL;
	layout_place_cells(w);
	layout_apply_to_panes(w, NULL);
}

/* Gives the tiled children of the pane's parent node equal shares. */
void
layout_even_out(struct window *w, struct window_pane *wp)
{
	struct layout_cell *lcparent, *lcchild;
	u_int n = 0, size, each, rest;

	if (wp->layout_cell == NULL || (lcparent = wp->layout_cell->parent) == NULL)
		return;
	TAILQ_FOREACH(lcchild, &lcparent->cells, entry) {
		if (layout_cell_has_tiled(lcchild))
			n++;
	}
	if (n < 2)
		return;
	size = layout_cell_size(lcparent, lcparent->type);
	if (size < 2 * n - 1)
		return;
	layout_current_window = w;
	each = (size - (n - 1)) / n;
	rest = (size - (n - 1)) % n;
	TAILQ_FOREACH(lcchild, &lcparent->cells, entry) {
		if (!layout_cell_has_tiled(lcchild))
			continue;
		u_int want = each + (rest > 0 ? 1 : 0);
		if (rest > 0)
			rest--;
		layout_grow_cell(lcchild, lcparent->type,
		    (int)want - (int)layout_cell_size(lcchild, lcparent->type));
	}
	layout_current_window = NULL;
	layout_place_cells(w);
	layout_apply_to_panes(w, NULL);
}
