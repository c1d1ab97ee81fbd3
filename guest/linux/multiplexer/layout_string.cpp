// Layout text: writing a window's layout out and applying the classic form back.
#include <ctype.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"

#define LAYOUT_MAX_DEPTH 1000

u_short
layout_checksum(const char *layout)
{
	u_short csum = 0;

	for (; *layout != '\0'; layout++) {
		csum = (u_short)((csum >> 1) + ((csum & 1) << 15));
		csum = (u_short)(csum + (u_char)*layout);
	}
	return csum;
}

/* A buffer that starts at 1024 bytes and doubles as the text grows. */
struct layout_buffer {
	char *buf;
	size_t len;
	size_t size;
};

static void printflike(2, 3)
layout_append(struct layout_buffer *lb, const char *fmt, ...)
{
	va_list ap;
	char *s;
	int n;

	va_start(ap, fmt);
	n = xvasprintf(&s, fmt, ap);
	va_end(ap);
	while (lb->len + (size_t)n + 1 > lb->size) {
		lb->size = (lb->size == 0) ? 1024 : lb->size * 2;
		lb->buf = (char *)xrealloc(lb->buf, lb->size);
	}
	memcpy(lb->buf + lb->len, s, (size_t)n + 1);
	lb->len += (size_t)n;
	free(s);
}

/* A copy of the tree without floating cells; one-child nodes collapse, empty ones go. */
static struct layout_cell *
layout_copy_tiled(struct layout_cell *lc, struct layout_cell *parent)
{
	struct layout_cell *copy, *child, *lcchild;
	u_int n;

	if (lc->type == LAYOUT_WINDOWPANE) {
		if (!layout_cell_is_tiled(lc))
			return NULL;
		copy = layout_new_cell(parent);
		layout_set_geometry(copy, lc->sx, lc->sy, lc->xoff, lc->yoff);
		copy->wp = lc->wp;
		return copy;
	}
	copy = layout_new_cell(parent);
	copy->type = lc->type;
	layout_set_geometry(copy, lc->sx, lc->sy, lc->xoff, lc->yoff);
	n = 0;
	TAILQ_FOREACH(lcchild, &lc->cells, entry) {
		if ((child = layout_copy_tiled(lcchild, copy)) != NULL) {
			TAILQ_INSERT_TAIL(&copy->cells, child, entry);
			n++;
		}
	}
	if (n == 0) {
		free(copy);
		return NULL;
	}
	if (n == 1) {
		child = TAILQ_FIRST(&copy->cells);
		child->parent = parent;
		free(copy);
		return child;
	}
	return copy;
}

/* Frees a copy made above (its pane pointers are borrowed). */
static void
layout_free_copy(struct layout_cell *lc)
{
	struct layout_cell *lcchild;

	while (lc->type != LAYOUT_WINDOWPANE && !TAILQ_EMPTY(&lc->cells)) {
		lcchild = TAILQ_FIRST(&lc->cells);
		TAILQ_REMOVE(&lc->cells, lcchild, entry);
		layout_free_copy(lcchild);
	}
	free(lc);
}

static void
layout_append_classic(struct layout_buffer *lb, struct layout_cell *lc)
{
	struct layout_cell *lcchild;
	char open, close;

	if (lc->wp != NULL)
		layout_append(lb, "%ux%u,%d,%d,%u", lc->sx, lc->sy, lc->xoff, lc->yoff, lc->wp->id);
	else
		layout_append(lb, "%ux%u,%d,%d", lc->sx, lc->sy, lc->xoff, lc->yoff);
	if (lc->type == LAYOUT_WINDOWPANE)
		return;
	if (lc->type == LAYOUT_LEFTRIGHT) {
		open = '{';
		close = '}';
	} else {
		open = '[';
		close = ']';
	}
	layout_append(lb, "%c", open);
	TAILQ_FOREACH(lcchild, &lc->cells, entry) {
		layout_append_classic(lb, lcchild);
		if (lcchild != TAILQ_LAST(&lc->cells, layout_cells))
			layout_append(lb, ",");
	}
	layout_append(lb, "%c", close);
}

/* The floating panes of a window in stacking order, for the "z" key. */
static int
layout_floating_place(struct window_pane *wp, u_int *z)
{
	struct window_pane *wq;
	u_int n = 0;

	TAILQ_FOREACH(wq, &wp->window->z_panes, zentry) {
		if (wq == wp) {
			*z = n;
			return 0;
		}
		if (window_pane_is_floating_any(wq))
			n++;
	}
	return -1;
}

static int
layout_append_json(struct layout_buffer *lb, struct window *w, struct layout_cell *lc)
{
	struct layout_cell *lcchild;
	struct window_pane *wp = lc->wp;
	const char *t;
	u_int idx, last, z;

	if (lc->type == LAYOUT_LEFTRIGHT)
		t = "h";
	else if (lc->type == LAYOUT_TOPBOTTOM)
		t = "v";
	else
		t = "p";
	layout_append(lb, "{\"t\":\"%s\",\"w\":%u,\"h\":%u,\"x\":%d,\"y\":%d", t, lc->sx, lc->sy,
	    lc->xoff, lc->yoff);
	if (lc->type != LAYOUT_WINDOWPANE) {
		if (TAILQ_EMPTY(&lc->cells))
			return -1;
		layout_append(lb, ",\"c\":[");
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (layout_append_json(lb, w, lcchild) != 0)
				return -1;
			if (lcchild != TAILQ_LAST(&lc->cells, layout_cells))
				layout_append(lb, ",");
		}
		layout_append(lb, "]}");
		return 0;
	}
	if (wp == NULL || window_pane_index(wp, &idx) != 0)
		return -1;
	if (wp == w->active)
		layout_append(lb, ",\"a\":true");
	else if (window_pane_last_index(wp, &last) == 0)
		layout_append(lb, ",\"l\":%u", last);
	layout_append(lb, ",\"i\":%u", idx);
	if ((lc->flags & LAYOUT_FLOATING) && layout_floating_place(wp, &z) == 0)
		layout_append(lb, ",\"z\":%u", z);
	layout_append(lb, ",\"I\":\"%%%u\"}", wp->id);
	return 0;
}

char *
layout_to_string(struct window *w, struct layout_cell *root, int classic)
{
	struct layout_buffer lb = { NULL, 0, 0 };
	struct layout_cell *copy;
	char *out;

	if (!classic) {
		if (root == NULL)
			return NULL;
		layout_append(&lb, "{\"V\":2,\"L\":");
		if (layout_append_json(&lb, w, root) != 0) {
			free(lb.buf);
			return NULL;
		}
		layout_append(&lb, "}");
		return lb.buf;
	}

	if (root == NULL || (copy = layout_copy_tiled(root, NULL)) == NULL)
		return xstrdup("0000,");
	if (copy->type == LAYOUT_WINDOWPANE) {
		copy->xoff = 0;
		copy->yoff = 0;
	}
	layout_append_classic(&lb, copy);
	layout_free_copy(copy);
	xasprintf(&out, "%04hx,%s", layout_checksum(lb.buf), lb.buf);
	free(lb.buf);
	return out;
}

/* Reads up to five digits (the only characters allowed) as a number. */
static int
layout_read_number(const char **layout, long long *value)
{
	const char *p = *layout;
	long long n = 0;
	int digits = 0;

	while (isdigit((u_char)*p) && digits < 5) {
		n = n * 10 + (*p - '0');
		p++;
		digits++;
	}
	if (digits == 0)
		return -1;
	*layout = p;
	*value = n;
	return 0;
}

static struct layout_cell *
layout_construct(struct layout_cell *lcparent, const char **layout, u_int depth)
{
	struct layout_cell *lc, *lcchild;
	long long sx, sy, xoff, yoff;
	const char *saved;
	long long id;

	if (depth > LAYOUT_MAX_DEPTH || !isdigit((u_char)**layout))
		return NULL;
	if (layout_read_number(layout, &sx) != 0 || **layout != 'x')
		return NULL;
	(*layout)++;
	if (layout_read_number(layout, &sy) != 0 || **layout != ',')
		return NULL;
	(*layout)++;
	if (layout_read_number(layout, &xoff) != 0 || **layout != ',')
		return NULL;
	(*layout)++;
	if (layout_read_number(layout, &yoff) != 0)
		return NULL;
	if (sx < 1 || sx > 10000 || sy < 1 || sy > 10000 || xoff > 10000 || yoff > 10000)
		return NULL;
	if (**layout == ',') {
		/* ",N" is a pane id unless N turns out to start the next cell ("NxM"). */
		saved = *layout;
		(*layout)++;
		if (layout_read_number(layout, &id) != 0 || **layout == 'x')
			*layout = saved;
		while (isdigit((u_char)**layout))
			(*layout)++;
	}

	lc = layout_new_cell(lcparent);
	layout_set_geometry(lc, (u_int)sx, (u_int)sy, (int)xoff, (int)yoff);

	switch (**layout) {
	case ',':
	case '}':
	case ']':
	case '\0':
		return lc;
	case '{':
		lc->type = LAYOUT_LEFTRIGHT;
		break;
	case '[':
		lc->type = LAYOUT_TOPBOTTOM;
		break;
	default:
		goto fail;
	}

	do {
		(*layout)++;
		lcchild = layout_construct(lc, layout, depth + 1);
		if (lcchild == NULL)
			goto fail;
		TAILQ_INSERT_TAIL(&lc->cells, lcchild, entry);
	} while (**layout == ',');

	switch (lc->type) {
	case LAYOUT_LEFTRIGHT:
		if (**layout != '}')
			goto fail;
		break;
	case LAYOUT_TOPBOTTOM:
		if (**layout != ']')
			goto fail;
		break;
	default:
		goto fail;
	}
	(*layout)++;
	return lc;

fail:
	layout_free_tree(lc, 1);
	return NULL;
}

/* The last pane cell, following last children from the root. */
static struct layout_cell *
layout_last_pane_cell(struct layout_cell *lc)
{
	while (lc->type != LAYOUT_WINDOWPANE)
		lc = TAILQ_LAST(&lc->cells, layout_cells);
	return lc;
}

/* Whether each node's children fill it exactly, with one border between each two. */
static int
layout_check(struct layout_cell *lc)
{
	struct layout_cell *lcchild;
	u_int n = 0;

	switch (lc->type) {
	case LAYOUT_WINDOWPANE:
		return 1;
	case LAYOUT_LEFTRIGHT:
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (lcchild->sy != lc->sy || !layout_check(lcchild))
				return 0;
			n += lcchild->sx + 1;
		}
		return n - 1 == lc->sx;
	case LAYOUT_TOPBOTTOM:
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (lcchild->sx != lc->sx || !layout_check(lcchild))
				return 0;
			n += lcchild->sy + 1;
		}
		return n - 1 == lc->sy;
	}
	return 0;
}

static void
layout_assign(struct window_pane **wp, struct layout_cell *lc)
{
	struct layout_cell *lcchild;

	if (lc->type == LAYOUT_WINDOWPANE) {
		/* Tiled panes take the cells in tree order; floating panes keep their own. */
		while (*wp != NULL && window_pane_is_floating(*wp))
			*wp = TAILQ_NEXT(*wp, entry);
		if (*wp == NULL)
			return;
		layout_cell_set_pane(lc, *wp);
		*wp = TAILQ_NEXT(*wp, entry);
		return;
	}
	TAILQ_FOREACH(lcchild, &lc->cells, entry)
		layout_assign(wp, lcchild);
}

int
layout_parse(struct window *w, const char *layout, char **cause)
{
	struct layout_cell *lc, *lcchild, *last, *old;
	struct window_pane *wp;
	u_int npanes, ncells;
	u_short csum;
	const char *p;
	int i;

	while (isspace((u_char)*layout))
		layout++;
	if (*layout == '{') {
		*cause = xstrdup("invalid layout json");
		return -1;
	}

	for (i = 0; i < 4; i++) {
		if (!isxdigit((u_char)layout[i]))
			break;
	}
	if (i != 4 || layout[4] != ',') {
		*cause = xstrdup("malformed layout header");
		return -1;
	}
	{
		char hex[5];
		memcpy(hex, layout, 4);
		hex[4] = '\0';
		csum = (u_short)strtoul(hex, NULL, 16);
	}
	layout += 5;
	if (csum != layout_checksum(layout)) {
		*cause = xstrdup("invalid layout checksum");
		return -1;
	}

	p = layout;
	lc = layout_construct(NULL, &p, 0);
	if (lc == NULL) {
		*cause = xstrdup("invalid layout");
		return -1;
	}
	if (*p != '\0') {
		*cause = xstrdup("trailing data");
		goto fail;
	}

	npanes = window_count_panes(w, 0);
	if (npanes == 0) {
		xasprintf(cause, "window @%u has no panes", w->id);
		goto fail;
	}
	ncells = layout_count_panes(lc, 1);
	if (npanes > ncells) {
		xasprintf(cause, "have %u panes but need %u", npanes, ncells);
		goto fail;
	}
	while (layout_count_panes(lc, 1) > npanes) {
		last = layout_last_pane_cell(lc);
		layout_remove_cell(last, &lc);
	}

	/* A root node takes the size its children define. */
	if (lc->type != LAYOUT_WINDOWPANE) {
		u_int size = 0, other = 0;
		TAILQ_FOREACH(lcchild, &lc->cells, entry) {
			if (lc->type == LAYOUT_LEFTRIGHT) {
				size += lcchild->sx + 1;
				other = lcchild->sy;
			} else {
				size += lcchild->sy + 1;
				other = lcchild->sx;
			}
		}
		if (lc->type == LAYOUT_LEFTRIGHT) {
			lc->sx = size - 1;
			lc->sy = other;
		} else {
			lc->sy = size - 1;
			lc->sx = other;
		}
		layout_log_tree(lc, "layout_parse");
	}
	if (!layout_check(lc)) {
		*cause = xstrdup("size mismatch after applying layout");
		goto fail;
	}

	window_resize(w, lc->sx, lc->sy, -1, -1);

	/* Floating cells survive: detach them from the old tree first. */
	old = w->layout_root;
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (window_pane_is_floating(wp) && wp->layout_cell->parent != NULL) {
			TAILQ_REMOVE(&wp->layout_cell->parent->cells, wp->layout_cell, entry);
			wp->layout_cell->parent = NULL;
		}
	}
	layout_free_tree(old, 0);
	w->layout_root = lc;

	wp = TAILQ_FIRST(&w->panes);
	layout_assign(&wp, lc);
	if (window_count_panes(w, 1) > 1 && lc->type == LAYOUT_WINDOWPANE &&
	    window_has_floating_panes(w)) {
		struct layout_cell *node = layout_new_cell(NULL);
		layout_cell_set_node(node, LAYOUT_TOPBOTTOM);
		layout_set_geometry(node, lc->sx, lc->sy, 0, 0);
		lc->parent = node;
		TAILQ_INSERT_TAIL(&node->cells, lc, entry);
		w->layout_root = node;
	}
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (window_pane_is_floating(wp) && wp->layout_cell->parent == NULL &&
		    wp->layout_cell != w->layout_root) {
			wp->layout_cell->parent = w->layout_root;
			TAILQ_INSERT_TAIL(&w->layout_root->cells, wp->layout_cell, entry);
		}
	}

	layout_place_cells(w);
	layout_apply_to_panes(w, NULL);
	layout_log_tree(w->layout_root, "layout_parse");
	events_fire_window("window-layout-changed", w);
	return 0;

fail:
	layout_free_tree(lc, 1);
	return -1;
}
