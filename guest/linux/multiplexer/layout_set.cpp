// Preset layouts: even rows or columns, a main pane with the others beside it, and tiles.
#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

static void layout_set_even_h(struct window *);
static void layout_set_even_v(struct window *);
static void layout_set_main_h(struct window *);
static void layout_set_main_h_mirrored(struct window *);
static void layout_set_main_v(struct window *);
static void layout_set_main_v_mirrored(struct window *);
static void layout_set_tiled(struct window *);

static const struct {
	const char *name;
	void (*arrange)(struct window *);
} layout_sets[] = {
	{ "even-horizontal", layout_set_even_h },
	{ "even-vertical", layout_set_even_v },
	{ "main-horizontal", layout_set_main_h },
	{ "main-horizontal-mirrored", layout_set_main_h_mirrored },
	{ "main-vertical", layout_set_main_v },
	{ "main-vertical-mirrored", layout_set_main_v_mirrored },
	{ "tiled", layout_set_tiled },
};

int
layout_set_lookup(const char *name)
{
	u_int i;
	int matched = -1;

	if (name == NULL)
		return -1;
	for (i = 0; i < nitems(layout_sets); i++) {
		if (strcmp(layout_sets[i].name, name) == 0)
			return (int)i;
	}
	for (i = 0; i < nitems(layout_sets); i++) {
		if (strncmp(layout_sets[i].name, name, strlen(name)) == 0) {
			if (matched != -1) /* ambiguous */
				return -1;
			matched = (int)i;
		}
	}
	return matched;
}

u_int
layout_set_select(struct window *w, u_int layout)
{
	if (layout > nitems(layout_sets) - 1)
		layout = nitems(layout_sets) - 1;
	if (layout_sets[layout].arrange != NULL)
		layout_sets[layout].arrange(w);
	w->lastlayout = (int)layout;
	return layout;
}

u_int
layout_set_next(struct window *w)
{
	u_int layout;

	if (w->lastlayout == -1)
		layout = 0;
	else {
		layout = (u_int)w->lastlayout + 1;
		if (layout > nitems(layout_sets) - 1)
			layout = 0;
	}
	return layout_set_select(w, layout);
}

u_int
layout_set_previous(struct window *w)
{
	u_int layout;

	if (w->lastlayout == -1)
		layout = nitems(layout_sets) - 1;
	else {
		layout = (u_int)w->lastlayout;
		if (layout == 0)
			layout = nitems(layout_sets) - 1;
		else
			layout--;
	}
	return layout_set_select(w, layout);
}

/* The window's tiled panes in window order, and the floating ones kept aside. */
static u_int
layout_set_tiled_count(struct window *w)
{
	struct window_pane *wp;
	u_int n = 0;

	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (!window_pane_is_floating(wp))
			n++;
	}
	return n;
}

static struct layout_cell *
layout_set_pane_cell(struct layout_cell *parent, struct window_pane *wp, u_int sx, u_int sy)
{
	struct layout_cell *lc;

	if (wp->layout_cell != NULL && window_pane_is_floating(wp)) {
		lc = wp->layout_cell;
		lc->parent = parent;
		return lc;
	}
	lc = layout_new_cell(parent);
	layout_set_geometry(lc, sx, sy, 0, 0);
	layout_cell_set_pane(lc, wp);
	return lc;
}

/* Detaches floating cells from the old tree so freeing it keeps them. */
static void
layout_set_start(struct window *w, const char *name)
{
	struct window_pane *wp;

	layout_log_tree(w->layout_root, name);
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (window_pane_is_floating(wp) && wp->layout_cell->parent != NULL) {
			TAILQ_REMOVE(&wp->layout_cell->parent->cells, wp->layout_cell, entry);
			wp->layout_cell->parent = NULL;
		}
	}
	layout_free_tree(w->layout_root, 0);
	w->layout_root = NULL;
}

static void
layout_set_finish(struct window *w, const char *name)
{
	layout_place_cells(w);
	layout_apply_to_panes(w, NULL);
	layout_log_tree(w->layout_root, name);
	window_resize(w, w->layout_root->sx, w->layout_root->sy, -1, -1);
	events_fire_window("window-layout-changed", w);
}

static void
layout_even_cells(struct layout_cell *parent, enum layout_type type, u_int n)
{
	struct layout_cell *lc;
	u_int size = (type == LAYOUT_LEFTRIGHT) ? parent->sx : parent->sy;
	u_int each = (size - (n - 1)) / n, rest = (size - (n - 1)) % n;

	TAILQ_FOREACH(lc, &parent->cells, entry) {
		if (!layout_cell_is_tiled(lc))
			continue;
		u_int want = each + (rest > 0 ? 1 : 0);
		if (rest > 0)
			rest--;
		if (type == LAYOUT_LEFTRIGHT)
			lc->sx = want;
		else
			lc->sy = want;
	}
}

static void
layout_set_even(struct window *w, enum layout_type type, const char *name)
{
	struct window_pane *wp;
	struct layout_cell *root, *lc;
	u_int n, sx, sy;

	n = layout_set_tiled_count(w);
	if (n < 2)
		return;
	layout_set_start(w, name);

	sx = w->sx;
	sy = w->sy;
	if (type == LAYOUT_LEFTRIGHT && sx < 2 * n - 1)
		sx = 2 * n - 1;
	if (type == LAYOUT_TOPBOTTOM && sy < 2 * n - 1)
		sy = 2 * n - 1;
	root = w->layout_root = layout_new_cell(NULL);
	layout_cell_set_node(root, type);
	layout_set_geometry(root, sx, sy, 0, 0);
	TAILQ_FOREACH(wp, &w->panes, entry) {
		lc = layout_set_pane_cell(root, wp, sx, sy);
		TAILQ_INSERT_TAIL(&root->cells, lc, entry);
	}
	layout_even_cells(root, type, n);
	layout_set_finish(w, name);
}

static void
layout_set_even_h(struct window *w)
{
	layout_set_even(w, LAYOUT_LEFTRIGHT, "layout_set_even");
}

static void
layout_set_even_v(struct window *w)
{
	layout_set_even(w, LAYOUT_TOPBOTTOM, "layout_set_even");
}

/* The main pane's size from its option (a number or a percentage), or the fallback. */
static u_int
layout_set_option_size(struct window *w, const char *option, u_int total, u_int fallback)
{
	const char *value = options_get_string(w->options, option);
	char *cause = NULL;
	long long n;

	if (value == NULL)
		return fallback;
	n = args_string_percentage(value, 0, total, total, &cause);
	if (cause != NULL) {
		free(cause);
		return fallback;
	}
	return (u_int)n;
}

static void
layout_set_main(struct window *w, enum layout_type type, int mirrored, const char *name)
{
	struct window_pane *wp, *main_wp = NULL;
	struct layout_cell *root, *lcmain, *lcother, *lc;
	u_int n, total, across, mainsize, othersize, other_option;
	enum layout_type row_type;
	int horizontal = (type == LAYOUT_TOPBOTTOM);

	n = layout_set_tiled_count(w);
	if (n < 2)
		return;
	layout_set_start(w, name);

	total = horizontal ? w->sy : w->sx;
	across = horizontal ? w->sx : w->sy;
	if (across < 2 * n - 3)
		across = 2 * n - 3;
	mainsize = layout_set_option_size(w, horizontal ? "main-pane-height" : "main-pane-width",
	    total - 1, horizontal ? 24 : 80);
	if (mainsize > total - 1)
		mainsize = total - 1;
	if (mainsize + 1 < total - 1) {
		othersize = total - 1 - mainsize;
		other_option = layout_set_option_size(w,
		    horizontal ? "other-pane-height" : "other-pane-width", total - 1, 0);
		if (other_option != 0 && other_option <= total - 1 &&
		    total - 1 - other_option >= mainsize) {
			othersize = other_option;
			mainsize = total - 1 - othersize;
		}
	} else {
		othersize = 1;
		mainsize = (total - 1 < 3) ? 1 : total - 2;
	}

	root = w->layout_root = layout_new_cell(NULL);
	layout_cell_set_node(root, type);
	if (horizontal)
		layout_set_geometry(root, across, mainsize + othersize + 1, 0, 0);
	else
		layout_set_geometry(root, mainsize + othersize + 1, across, 0, 0);

	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (!window_pane_is_floating(wp)) {
			main_wp = wp;
			break;
		}
	}
	lcmain = horizontal ? layout_set_pane_cell(root, main_wp, across, mainsize) :
	    layout_set_pane_cell(root, main_wp, mainsize, across);

	row_type = horizontal ? LAYOUT_LEFTRIGHT : LAYOUT_TOPBOTTOM;
	if (n == 2) {
		TAILQ_FOREACH(wp, &w->panes, entry) {
			if (wp != main_wp && !window_pane_is_floating(wp))
				break;
		}
		lcother = horizontal ? layout_set_pane_cell(root, wp, across, othersize) :
		    layout_set_pane_cell(root, wp, othersize, across);
	} else {
		lcother = layout_new_cell(root);
		layout_cell_set_node(lcother, row_type);
		if (horizontal)
			layout_set_geometry(lcother, across, othersize, 0, 0);
		else
			layout_set_geometry(lcother, othersize, across, 0, 0);
		TAILQ_FOREACH(wp, &w->panes, entry) {
			if (wp == main_wp || window_pane_is_floating(wp))
				continue;
			lc = horizontal ? layout_set_pane_cell(lcother, wp, 1, othersize) :
			    layout_set_pane_cell(lcother, wp, othersize, 1);
			TAILQ_INSERT_TAIL(&lcother->cells, lc, entry);
		}
		layout_even_cells(lcother, row_type, n - 1);
	}
	if (mirrored) {
		TAILQ_INSERT_TAIL(&root->cells, lcother, entry);
		TAILQ_INSERT_TAIL(&root->cells, lcmain, entry);
	} else {
		TAILQ_INSERT_TAIL(&root->cells, lcmain, entry);
		TAILQ_INSERT_TAIL(&root->cells, lcother, entry);
	}
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (window_pane_is_floating(wp)) {
			lc = layout_set_pane_cell(n == 2 ? root : lcother, wp, 0, 0);
			TAILQ_INSERT_TAIL(&lc->parent->cells, lc, entry);
		}
	}
	layout_set_finish(w, name);
}

static void
layout_set_main_h(struct window *w)
{
	layout_set_main(w, LAYOUT_TOPBOTTOM, 0, "layout_set_main_h");
}

static void
layout_set_main_h_mirrored(struct window *w)
{
	layout_set_main(w, LAYOUT_TOPBOTTOM, 1, "layout_set_main_h_mirrored");
}

static void
layout_set_main_v(struct window *w)
{
	layout_set_main(w, LAYOUT_LEFTRIGHT, 0, "layout_set_main_v");
}

static void
layout_set_main_v_mirrored(struct window *w)
{
	layout_set_main(w, LAYOUT_LEFTRIGHT, 1, "layout_set_main_v_mirrored");
}

static void
layout_set_tiled(struct window *w)
{
	struct window_pane *wp;
	struct layout_cell *root, *row, *lc;
	u_int n, rows = 1, columns = 1, width, height, max, used, placed, r, k, sx, sy;

	n = layout_set_tiled_count(w);
	if (n < 2)
		return;
	layout_set_start(w, "layout_set_tiled");

	max = (u_int)options_get_number(w->options, "tiled-layout-max-columns");
	while (rows * columns < n) {
		rows++;
		if (rows * columns < n && (max == 0 || columns < max))
			columns++;
	}
	width = (w->sx - (columns - 1)) / columns;
	if (width == 0)
		width = 1;
	height = (w->sy - (rows - 1)) / rows;
	if (height == 0)
		height = 1;
	sx = w->sx;
	if (columns * (width + 1) - 1 > sx)
		sx = columns * (width + 1) - 1;
	sy = w->sy;
	if (rows - 1 + rows * height > sy)
		sy = rows - 1 + rows * height;

	root = w->layout_root = layout_new_cell(NULL);
	layout_cell_set_node(root, LAYOUT_TOPBOTTOM);
	layout_set_geometry(root, sx, sy, 0, 0);

	wp = TAILQ_FIRST(&w->panes);
	placed = 0;
	for (r = 0; r < rows && placed < n; r++) {
		while (wp != NULL && window_pane_is_floating(wp))
			wp = TAILQ_NEXT(wp, entry);
		if (wp == NULL)
			break;
		if (columns == 1 || n - placed == 1) {
			lc = layout_set_pane_cell(root, wp, sx, height);
			TAILQ_INSERT_TAIL(&root->cells, lc, entry);
			wp = TAILQ_NEXT(wp, entry);
			placed++;
			continue;
		}
		row = layout_new_cell(root);
		layout_cell_set_node(row, LAYOUT_LEFTRIGHT);
		layout_set_geometry(row, sx, height, 0, 0);
		TAILQ_INSERT_TAIL(&root->cells, row, entry);
		for (k = 0; k < columns && wp != NULL && placed < n;) {
			if (!window_pane_is_floating(wp)) {
				lc = layout_set_pane_cell(row, wp, width, height);
				TAILQ_INSERT_TAIL(&row->cells, lc, entry);
				k++;
				placed++;
			}
			wp = TAILQ_NEXT(wp, entry);
		}
		used = k * (width + 1) - 1;
		if (used < sx) {
			lc = TAILQ_LAST(&row->cells, layout_cells);
			layout_grow_cell(lc, LAYOUT_LEFTRIGHT, (int)(sx - used));
		}
	}
	used = 0;
	TAILQ_FOREACH(lc, &root->cells, entry)
		used += lc->sy + 1;
	used--;
	if (used < sy) {
		lc = TAILQ_LAST(&root->cells, layout_cells);
		layout_grow_cell(lc, LAYOUT_TOPBOTTOM, (int)(sy - used));
	}
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (window_pane_is_floating(wp)) {
			lc = layout_set_pane_cell(root, wp, 0, 0);
			TAILQ_INSERT_TAIL(&root->cells, lc, entry);
		}
	}
	layout_set_finish(w, "layout_set_tiled");
}
