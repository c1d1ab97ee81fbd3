// Windows, the winlinks that place them in sessions, and their panes.
#include <sys/ioctl.h>

#include <errno.h>
#include <fnmatch.h>
#include <regex.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/vuzi_main.h"
#include "guest/linux/multiplexer/window.h"

struct windows windows;
struct window_pane_tree all_window_panes;
static u_int next_window_pane_id;
static u_int next_window_id;
static u_int next_active_point;

void (*window_pane_exited_hook)(struct window_pane *);

RB_GENERATE(windows, window, entry, window_cmp);
RB_GENERATE(winlinks, winlink, entry, winlink_cmp);
RB_GENERATE(window_pane_tree, window_pane, tree_entry, window_pane_cmp);

int
window_cmp(struct window *w1, struct window *w2)
{
	return (w1->id < w2->id ? -1 : w1->id > w2->id);
}

int
winlink_cmp(struct winlink *wl1, struct winlink *wl2)
{
	return (wl1->idx < wl2->idx ? -1 : wl1->idx > wl2->idx);
}

int
window_pane_cmp(struct window_pane *wp1, struct window_pane *wp2)
{
	return (wp1->id < wp2->id ? -1 : wp1->id > wp2->id);
}

static void
window_bump_generation(struct window *w)
{
	w->generation++;
}

struct winlink *
winlink_find_by_window(struct winlinks *wwl, struct window *w)
{
	struct winlink *wl;

	RB_FOREACH(wl, winlinks, wwl) {
		if (wl->window == w)
			return wl;
	}
	return NULL;
}

struct winlink *
winlink_find_by_index(struct winlinks *wwl, int idx)
{
	struct winlink wl;

	if (idx < 0)
		fatalx("bad index");
	wl.idx = idx;
	return RB_FIND(winlinks, wwl, &wl);
}

struct winlink *
winlink_find_by_window_id(struct winlinks *wwl, u_int id)
{
	struct winlink *wl;

	RB_FOREACH(wl, winlinks, wwl) {
		if (wl->window->id == id)
			return wl;
	}
	return NULL;
}

/* The first free index from first upwards, wrapping at the largest index; -1 when full. */
static int
winlink_next_index(struct winlinks *wwl, int first)
{
	int i;

	i = first;
	do {
		if (winlink_find_by_index(wwl, i) == NULL)
			return i;
		if (i == INT_MAX)
			i = 0;
		else
			i++;
	} while (i != first);
	return -1;
}

u_int
winlink_count(struct winlinks *wwl)
{
	struct winlink *wl;
	u_int n = 0;

	RB_FOREACH(wl, winlinks, wwl)
		n++;
	return n;
}

struct winlink *
winlink_add(struct winlinks *wwl, int idx)
{
	struct winlink *wl;

	if (idx < 0) {
		if ((idx = winlink_next_index(wwl, -(idx + 1))) == -1)
			return NULL;
	} else if (winlink_find_by_index(wwl, idx) != NULL)
		return NULL;

	wl = (struct winlink *)xcalloc(1, sizeof *wl);
	wl->idx = idx;
	RB_INSERT(winlinks, wwl, wl);
	return wl;
}

void
winlink_set_window(struct winlink *wl, struct window *w)
{
	if (wl->window != NULL) {
		TAILQ_REMOVE(&wl->window->winlinks, wl, wentry);
		window_remove_ref(wl->window, __func__);
	}
	TAILQ_INSERT_TAIL(&w->winlinks, wl, wentry);
	wl->window = w;
	window_add_ref(w, __func__);
}

void
winlink_remove(struct winlinks *wwl, struct winlink *wl)
{
	struct window *w = wl->window;

	if (w != NULL) {
		TAILQ_REMOVE(&w->winlinks, wl, wentry);
		window_remove_ref(w, __func__);
	}
	RB_REMOVE(winlinks, wwl, wl);
	free(wl);
}

struct winlink *
winlink_next(struct winlink *wl)
{
	return RB_NEXT(winlinks, wwl, wl);
}

struct winlink *
winlink_previous(struct winlink *wl)
{
	return RB_PREV(winlinks, wwl, wl);
}

struct winlink *
winlink_next_by_number(struct winlink *wl, struct session *s, int n)
{
	/* Steps wrap around, so a whole number of turns can be skipped (n may be huge). */
	if (n > 0)
		n %= (int)winlink_count(&s->windows);
	for (; n > 0; n--) {
		if ((wl = RB_NEXT(winlinks, wwl, wl)) == NULL)
			wl = RB_MIN(winlinks, &s->windows);
	}
	return wl;
}

struct winlink *
winlink_previous_by_number(struct winlink *wl, struct session *s, int n)
{
	if (n > 0)
		n %= (int)winlink_count(&s->windows);
	for (; n > 0; n--) {
		if ((wl = RB_PREV(winlinks, wwl, wl)) == NULL)
			wl = RB_MAX(winlinks, &s->windows);
	}
	return wl;
}

void
winlink_stack_push(struct winlink_list *stack, struct winlink *wl)
{
	if (wl == NULL)
		return;
	winlink_stack_remove(stack, wl);
	TAILQ_INSERT_HEAD(stack, wl, sentry);
	wl->flags |= WINLINK_VISITED;
}

void
winlink_stack_remove(struct winlink_list *stack, struct winlink *wl)
{
	if (wl != NULL && (wl->flags & WINLINK_VISITED)) {
		TAILQ_REMOVE(stack, wl, sentry);
		wl->flags &= ~WINLINK_VISITED;
	}
}

int
winlink_shuffle_up(struct session *s, struct winlink *wl, int before)
{
	int idx, last;

	if (wl == NULL || wl->idx == INT_MAX)
		return -1;
	if (before)
		idx = wl->idx;
	else
		idx = wl->idx + 1;

	/* Find the next free index. */
	for (last = idx; last < INT_MAX; last++) {
		if (winlink_find_by_index(&s->windows, last) == NULL)
			break;
	}
	if (last == INT_MAX)
		return -1;

	/* Move everything from last - 1 down to idx up by one. */
	for (; last > idx; last--) {
		wl = winlink_find_by_index(&s->windows, last - 1);
		RB_REMOVE(winlinks, &s->windows, wl);
		wl->idx++;
		RB_INSERT(winlinks, &s->windows, wl);
	}
	return idx;
}

struct window *
window_find_by_id_str(const char *s)
{
	const char *errstr;
	u_int id;

	if (*s != '@')
		return NULL;
	id = (u_int)strtonum(s + 1, 0, UINT_MAX, &errstr);
	if (errstr != NULL)
		return NULL;
	return window_find_by_id(id);
}

struct window *
window_find_by_id(u_int id)
{
	struct window w;

	w.id = id;
	return RB_FIND(windows, &windows, &w);
}

void
window_update_activity(struct window *w)
{
	gettimeofday(&w->activity_time, NULL);
	alerts_queue(w, WINDOW_ACTIVITY);
}

struct window *
window_create(u_int sx, u_int sy, u_int xpixel, u_int ypixel)
{
	struct window *w;

	if (xpixel == 0)
		xpixel = 16;
	if (ypixel == 0)
		ypixel = 32;

	w = (struct window *)xcalloc(1, sizeof *w);
	w->name = xstrdup("");
	w->flags = 0;

	TAILQ_INIT(&w->panes);
	TAILQ_INIT(&w->last_panes);
	TAILQ_INIT(&w->z_panes);
	w->active = NULL;

	w->lastlayout = -1;
	w->layout_root = NULL;

	w->sx = sx;
	w->sy = sy;
	w->manual_sx = sx;
	w->manual_sy = sy;
	w->xpixel = xpixel;
	w->ypixel = ypixel;

	w->options = options_create(global_w_options);
	w->pane_scrollbars = (int)options_get_number(w->options, "pane-scrollbars");
	w->pane_scrollbars_position =
	    (int)options_get_number(w->options, "pane-scrollbars-position");

	w->references = 0;
	TAILQ_INIT(&w->winlinks);

	w->id = next_window_id++;
	RB_INSERT(windows, &windows, w);

	if (gettimeofday(&w->creation_time, NULL) != 0)
		fatal("gettimeofday failed");
	window_update_activity(w);

	log_debug("%s: @%u create %ux%u (%ux%u)", __func__, w->id, sx, sy, w->xpixel, w->ypixel);
	return w;
}

static void
window_destroy(struct window *w)
{
	struct window_pane *wp;

	log_debug("window @%u destroyed (%d references)", w->id, w->references);

	if (w->flags & WINDOW_ZOOMED) {
		w->flags &= ~WINDOW_ZOOMED;
		TAILQ_FOREACH(wp, &w->panes, entry) {
			wp->saved_layout_cell = NULL;
			wp->flags &= ~PANE_ZOOMED;
		}
		if (w->saved_layout_root != NULL) {
			layout_free_tree(w->layout_root, 1);
			w->layout_root = w->saved_layout_root;
			w->saved_layout_root = NULL;
		}
	}
	RB_REMOVE(windows, &windows, w);

	if (w->layout_root != NULL)
		layout_free_tree(w->layout_root, 0);
	if (w->saved_layout_root != NULL)
		layout_free_tree(w->saved_layout_root, 0);
	free(w->old_layout);

	window_destroy_panes(w);

	if (event_initialized(&w->name_event))
		evtimer_del(&w->name_event);
	if (event_initialized(&w->alerts_timer))
		evtimer_del(&w->alerts_timer);
	if (event_initialized(&w->offset_timer))
		event_del(&w->offset_timer);

	options_free(w->options);
	free(w->name);
	free(w);
}

int
window_pane_exited(struct window_pane *wp)
{
	return (wp->fd == -1 || (wp->flags & PANE_EXITED));
}

void
window_add_ref(struct window *w, const char *from)
{
	w->references++;
	log_debug("%s: @%u %s, now %d", __func__, w->id, from, w->references);
}

void
window_remove_ref(struct window *w, const char *from)
{
	if (w->references == 1)
		events_fire_window("window-closed", w);
	w->references--;
	log_debug("%s: @%u %s, now %d", __func__, w->id, from, w->references);
	if (w->references == 0)
		window_destroy(w);
}

/* Cleans and sets the name; returns 0 when the name could not be cleaned. */
int
window_set_name_flags(struct window *w, const char *new_name, int flags)
{
	struct event_payload *payload;
	char *name, *old;

	if ((name = name_clean(new_name, flags)) == NULL)
		return 0;
	old = w->name;
	w->name = name;

	payload = event_payload_create();
	event_payload_set_window(payload, "window", w);
	event_payload_set_string(payload, "old_name", "%s", old);
	event_payload_set_string(payload, "new_name", "%s", w->name);
	struct cmd_find_state fs;
	if (cmd_find_from_window(&fs, w, 0) == 0)
		event_payload_set_target(payload, &fs);
	events_fire("window-renamed", payload);
	free(old);
	return 1;
}

void
window_set_name(struct window *w, const char *new_name)
{
	window_set_name_flags(w, new_name, 1);
}

void
window_resize(struct window *w, u_int sx, u_int sy, int xpixel, int ypixel)
{
	if (xpixel == 0)
		xpixel = 16;
	if (ypixel == 0)
		ypixel = 32;

	log_debug("%s: @%u resize %ux%u (%ux%u)", __func__, w->id, sx, sy,
	    xpixel == -1 ? w->xpixel : (u_int)xpixel, ypixel == -1 ? w->ypixel : (u_int)ypixel);
	w->sx = sx;
	w->sy = sy;
	if (xpixel != -1)
		w->xpixel = (u_int)xpixel;
	if (ypixel != -1)
		w->ypixel = (u_int)ypixel;
	window_bump_generation(w);
}

/*
 * Tells the pane's program its new size. A failure (the pane's terminal already gone, or the
 * kernel refusing) is only logged: the pane keeps its old size and the server carries on.
 */
void
window_pane_send_resize(struct window_pane *wp, u_int sx, u_int sy)
{
	struct window *w = wp->window;
	struct winsize ws;

	if (wp->fd == -1)
		return;

	log_debug("%s: %%%u resize to %u,%u", __func__, wp->id, sx, sy);

	memset(&ws, 0, sizeof ws);
	ws.ws_col = (u_short)sx;
	ws.ws_row = (u_short)sy;
	ws.ws_xpixel = (u_short)(w->xpixel * ws.ws_col);
	ws.ws_ypixel = (u_short)(w->ypixel * ws.ws_row);
	if (ioctl(wp->fd, TIOCSWINSZ, &ws) == -1)
		log_debug("%s: %%%u TIOCSWINSZ failed: %s", __func__, wp->id, strerror(errno));
}

int
window_has_pane(struct window *w, struct window_pane *wp)
{
	struct window_pane *wp1;

	TAILQ_FOREACH(wp1, &w->panes, entry) {
		if (wp1 == wp)
			return 1;
	}
	return 0;
}

int
window_pane_is_floating(struct window_pane *wp)
{
	return (wp->layout_cell != NULL && (wp->layout_cell->flags & LAYOUT_FLOATING));
}

int
window_pane_is_floating_any(struct window_pane *wp)
{
	struct layout_cell *lc = wp->layout_cell;

	if (lc == NULL)
		lc = wp->saved_layout_cell;
	return (lc != NULL && (lc->flags & LAYOUT_FLOATING));
}

/*
 * A pane has the focus when it is its window's active pane and an attached client with the
 * focus shows that window; a program that asked is told when this changes.
 */
void
window_pane_update_focus(struct window_pane *wp)
{
	struct client *c;
	int focused = 0;

	if (wp == NULL || (wp->flags & PANE_EXITED))
		return;
	if (wp == wp->window->active) {
		TAILQ_FOREACH(c, &clients, entry) {
			if (c->session != NULL && c->session->attached != 0 &&
			    (c->flags & CLIENT_FOCUSED) && c->session->curw != NULL &&
			    c->session->curw->window == wp->window) {
				focused = 1;
				break;
			}
		}
	}
	if (focused && (~wp->flags & PANE_FOCUSED)) {
		log_debug("%s: %%%u focus in", __func__, wp->id);
		if ((wp->base.mode & MODE_FOCUSON) && wp->event != NULL)
			bufferevent_write(wp->event, "\033[I", 3);
		events_fire_pane("pane-focus-in", wp);
		wp->flags |= PANE_FOCUSED;
	} else if (!focused && (wp->flags & PANE_FOCUSED)) {
		log_debug("%s: %%%u focus out", __func__, wp->id);
		if ((wp->base.mode & MODE_FOCUSON) && wp->event != NULL)
			bufferevent_write(wp->event, "\033[O", 3);
		events_fire_pane("pane-focus-out", wp);
		wp->flags &= ~PANE_FOCUSED;
	} else
		log_debug("%s: %%%u focus unchanged", __func__, wp->id);
}

void
window_update_focus(struct window *w)
{
	if (w == NULL)
		return;
	log_debug("%s: @%u", __func__, w->id);
	window_pane_update_focus(w->active);
}

static void
window_update_pane_focus(struct window_pane *wp)
{
	window_pane_update_focus(wp);
}

int
window_set_active_pane(struct window *w, struct window_pane *wp, int notify)
{
	struct window_pane *lastwp;
	struct event_payload *payload;

	log_debug("%s: pane %%%u", __func__, wp->id);

	if (wp == w->active)
		return 0;
	if (w->modal != NULL && wp != w->modal)
		return 0;
	if ((w->flags & WINDOW_ZOOMED) && wp->layout_cell == NULL)
		window_unzoom(w, 1);

	lastwp = w->active;

	if (wp->flags & PANE_VISITED) {
		TAILQ_REMOVE(&w->last_panes, wp, sentry);
		wp->flags &= ~PANE_VISITED;
	}
	if (lastwp != NULL) {
		if (lastwp->flags & PANE_VISITED)
			TAILQ_REMOVE(&w->last_panes, lastwp, sentry);
		TAILQ_INSERT_HEAD(&w->last_panes, lastwp, sentry);
		lastwp->flags |= PANE_VISITED;
	}

	w->active = wp;
	w->active->active_point = next_active_point++;
	w->active->flags |= PANE_CHANGED;

	if (options_get_number(global_options, "focus-events")) {
		if (lastwp != NULL)
			window_update_pane_focus(lastwp);
		window_update_pane_focus(wp);
	}
	window_bump_generation(w);

	if (notify) {
		payload = event_payload_create();
		event_payload_set_window(payload, "window", w);
		event_payload_set_pane(payload, "pane", wp);
		event_payload_set_pane(payload, "new_pane", wp);
		if (lastwp != NULL)
			event_payload_set_pane(payload, "old_pane", lastwp);
		events_fire("window-pane-changed", payload);
	}
	return 1;
}

void
window_pane_raise(struct window *w, struct window_pane *wp)
{
	if (w->modal != NULL && wp != w->modal)
		return;
	if (wp == w->active)
		return;
	wp->flags |= PANE_REDRAW;
	if (w->active != NULL)
		w->active->flags |= PANE_REDRAW;
	if (window_pane_is_floating(wp)) {
		TAILQ_REMOVE(&w->z_panes, wp, zentry);
		TAILQ_INSERT_HEAD(&w->z_panes, wp, zentry);
		window_bump_generation(w);
	}
}

struct window_pane *
window_pane_first_tiled(struct window *w)
{
	struct window_pane *wp;

	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (wp->layout_cell != NULL && !window_pane_is_floating(wp))
			return wp;
	}
	return NULL;
}

int
window_pane_visible(struct window_pane *wp)
{
	if (~wp->window->flags & WINDOW_ZOOMED)
		return 1;
	return (wp->layout_cell != NULL);
}

struct window_pane *
window_get_active_at(struct window *w, u_int x, u_int y)
{
	struct window_pane *wp;

	TAILQ_FOREACH(wp, &w->z_panes, zentry) {
		if (!window_pane_visible(wp))
			continue;
		if ((int)x < wp->xoff || x > wp->xoff + wp->sx)
			continue;
		if ((int)y < wp->yoff || y > wp->yoff + wp->sy)
			continue;
		return wp;
	}
	return NULL;
}

int
window_zoom(struct window_pane *wp)
{
	struct window *w = wp->window;
	struct window_pane *wp1;

	if (w->flags & WINDOW_ZOOMED)
		return -1;
	if (window_count_panes(w, 1) == 1)
		return -1;

	if (w->active != wp)
		window_set_active_pane(w, wp, 1);

	wp->flags |= PANE_ZOOMED;
	TAILQ_FOREACH(wp1, &w->panes, entry) {
		wp1->saved_layout_cell = wp1->layout_cell;
		wp1->layout_cell = NULL;
	}
	w->saved_layout_root = w->layout_root;
	layout_zoom_start(w, wp);

	w->flags |= WINDOW_ZOOMED;
	events_fire_window("window-zoomed", w);
	events_fire_window("window-layout-changed", w);
	window_bump_generation(w);
	return 0;
}

int
window_unzoom(struct window *w, int notify)
{
	struct window_pane *wp;

	if (!(w->flags & WINDOW_ZOOMED))
		return -1;

	w->flags &= ~WINDOW_ZOOMED;
	layout_free_tree(w->layout_root, 1);
	w->layout_root = w->saved_layout_root;
	w->saved_layout_root = NULL;

	TAILQ_FOREACH(wp, &w->panes, entry) {
		wp->layout_cell = wp->saved_layout_cell;
		wp->saved_layout_cell = NULL;
		wp->flags &= ~PANE_ZOOMED;
	}
	layout_fit_window(w, w->sx, w->sy);

	if (notify) {
		events_fire_window("window-unzoomed", w);
		events_fire_window("window-layout-changed", w);
	}
	window_bump_generation(w);
	return 0;
}

struct window_pane *
window_zoomed_pane(struct window *w)
{
	struct window_pane *wp;

	if (~w->flags & WINDOW_ZOOMED)
		return NULL;
	TAILQ_FOREACH_REVERSE(wp, &w->z_panes, window_panes, zentry) {
		if (wp->layout_cell != NULL && !window_pane_is_floating(wp))
			return wp;
	}
	return NULL;
}

int
window_push_zoom(struct window *w, int always, int flag)
{
	log_debug("%s: @%u %d", __func__, w->id, flag && (w->flags & WINDOW_ZOOMED));
	if (flag && (always || (w->flags & WINDOW_ZOOMED)))
		w->flags |= WINDOW_WASZOOMED;
	else
		w->flags &= ~WINDOW_WASZOOMED;
	w->zoom_return = (w->flags & WINDOW_WASZOOMED) ? window_zoomed_pane(w) : NULL;
	return (window_unzoom(w, 1) == 0);
}

int
window_pop_zoom(struct window *w)
{
	struct window_pane *wp;

	log_debug("%s: @%u %d", __func__, w->id, !!(w->flags & WINDOW_WASZOOMED));
	if (w->flags & WINDOW_WASZOOMED) {
		w->flags &= ~WINDOW_WASZOOMED;
		wp = w->zoom_return;
		w->zoom_return = NULL;
		if (wp == NULL || !window_has_pane(w, wp))
			wp = w->active;
		return (window_zoom(wp) == 0);
	}
	return 0;
}

struct window_pane *
window_add_pane(struct window *w, struct window_pane *other, u_int hlimit, int flags)
{
	struct window_pane *wp;
	char host[256];

	if (other == NULL)
		other = w->active;

	wp = (struct window_pane *)xcalloc(1, sizeof *wp);
	wp->window = w;
	wp->options = options_create(w->options);
	wp->flags = PANE_STYLECHANGED;
	wp->references = 1;

	wp->id = next_window_pane_id++;
	RB_INSERT(window_pane_tree, &all_window_panes, wp);

	wp->fd = -1;
	wp->pipe_fd = -1;
	wp->control_bg = -1;
	wp->control_fg = -1;
	wp->command_status = -1;
	wp->last_theme = -1;
	TAILQ_INIT(&wp->resize_queue);
	TAILQ_INIT(&wp->modes);

	wp->sx = w->sx;
	wp->sy = w->sy;

	colour_palette_init(&wp->palette);
	colour_palette_from_option(&wp->palette, wp->options);

	screen_init(&wp->base, w->sx, w->sy, hlimit);
	wp->screen = &wp->base;
	screen_set_default_cursor(wp->screen, wp->options);
	screen_init(&wp->status_screen, 1, 1, 0);

	if (gethostname(host, sizeof host) == 0) {
		host[sizeof host - 1] = '\0';
		screen_set_title(&wp->base, host, 0);
	}

	if (TAILQ_EMPTY(&w->panes)) {
		log_debug("%s: @%u at start", __func__, w->id);
		TAILQ_INSERT_HEAD(&w->panes, wp, entry);
	} else if (flags & SPAWN_BEFORE) {
		log_debug("%s: @%u before %%%u", __func__, w->id, wp->id);
		if ((flags & SPAWN_FULLSIZE) || other == NULL)
			TAILQ_INSERT_HEAD(&w->panes, wp, entry);
		else
			TAILQ_INSERT_BEFORE(other, wp, entry);
	} else {
		log_debug("%s: @%u after %%%u", __func__, w->id, wp->id);
		if ((flags & (SPAWN_FULLSIZE | SPAWN_FLOATING)) || other == NULL)
			TAILQ_INSERT_TAIL(&w->panes, wp, entry);
		else
			TAILQ_INSERT_AFTER(&w->panes, other, wp, entry);
	}

	if (flags & SPAWN_FLOATING) {
		if (w->modal != NULL)
			TAILQ_INSERT_AFTER(&w->z_panes, w->modal, wp, zentry);
		else
			TAILQ_INSERT_HEAD(&w->z_panes, wp, zentry);
	} else
		TAILQ_INSERT_TAIL(&w->z_panes, wp, zentry);

	window_pane_set_event(wp);
	wp->ictx = input_init(wp, NULL, &wp->palette, NULL);
	window_bump_generation(w);
	return wp;
}

void
window_lost_pane(struct window *w, struct window_pane *wp)
{
	struct window_pane *next = NULL, *ret;
	struct event_payload *payload;

	log_debug("%s: @%u pane %%%u", __func__, w->id, wp->id);

	if (w->modal_return == wp)
		w->modal_return = NULL;
	if (w->zoom_return == wp)
		w->zoom_return = NULL;
	if (wp->flags & PANE_VISITED) {
		TAILQ_REMOVE(&w->last_panes, wp, sentry);
		wp->flags &= ~PANE_VISITED;
	}

	if (wp == w->active) {
		if (wp == w->modal) {
			ret = w->modal_return;
			w->modal = NULL;
			w->modal_return = NULL;
			if (ret != NULL && window_has_pane(w, ret))
				next = ret;
		}
		if (next == NULL)
			next = TAILQ_FIRST(&w->last_panes);
		if (next == NULL) {
			next = TAILQ_PREV(wp, window_panes, entry);
			if (next == NULL)
				next = TAILQ_NEXT(wp, entry);
		}
		w->active = next;
		if (next != NULL) {
			if (next->flags & PANE_VISITED) {
				TAILQ_REMOVE(&w->last_panes, next, sentry);
				next->flags &= ~PANE_VISITED;
			}
			next->flags |= PANE_CHANGED;
			payload = event_payload_create();
			event_payload_set_window(payload, "window", w);
			event_payload_set_pane(payload, "pane", next);
			event_payload_set_pane(payload, "new_pane", next);
			event_payload_set_pane(payload, "old_pane", wp);
			events_fire("window-pane-changed", payload);
			window_update_pane_focus(next);
		}
	} else if (wp == w->modal) {
		w->modal = NULL;
		w->modal_return = NULL;
	}
	window_bump_generation(w);
}

void
window_remove_pane(struct window *w, struct window_pane *wp)
{
	window_lost_pane(w, wp);
	TAILQ_REMOVE(&w->panes, wp, entry);
	TAILQ_REMOVE(&w->z_panes, wp, zentry);
	window_bump_generation(w);
	window_pane_destroy(wp);
}

struct window_pane *
window_pane_at_index(struct window *w, u_int idx)
{
	struct window_pane *wp;
	u_int n;

	n = (u_int)options_get_number(w->options, "pane-base-index");
	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (n == idx)
			return wp;
		n++;
	}
	return NULL;
}

struct window_pane *
window_pane_next_by_number(struct window *w, struct window_pane *wp, u_int n)
{
	/* Steps wrap around, so a whole number of turns can be skipped (n may be huge). */
	if (n > 0)
		n %= window_count_panes(w, 1);
	for (; n > 0; n--) {
		if ((wp = TAILQ_NEXT(wp, entry)) == NULL)
			wp = TAILQ_FIRST(&w->panes);
	}
	return wp;
}

struct window_pane *
window_pane_previous_by_number(struct window *w, struct window_pane *wp, u_int n)
{
	if (n > 0)
		n %= window_count_panes(w, 1);
	for (; n > 0; n--) {
		if ((wp = TAILQ_PREV(wp, window_panes, entry)) == NULL)
			wp = TAILQ_LAST(&w->panes, window_panes);
	}
	return wp;
}

int
window_pane_index(struct window_pane *wp, u_int *i)
{
	struct window_pane *wq;
	struct window *w = wp->window;

	*i = (u_int)options_get_number(w->options, "pane-base-index");
	TAILQ_FOREACH(wq, &w->panes, entry) {
		if (wp == wq)
			return 0;
		(*i)++;
	}
	return -1;
}

u_int
window_count_panes(struct window *w, int with_floating)
{
	struct window_pane *wp;
	u_int n = 0;

	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (with_floating || !window_pane_is_floating_any(wp))
			n++;
	}
	return n;
}

int
window_has_floating_panes(struct window *w)
{
	struct window_pane *wp;

	TAILQ_FOREACH(wp, &w->panes, entry) {
		if (window_pane_is_floating_any(wp))
			return 1;
	}
	return 0;
}

void
window_destroy_panes(struct window *w)
{
	struct window_pane *wp;

	while (!TAILQ_EMPTY(&w->last_panes)) {
		wp = TAILQ_FIRST(&w->last_panes);
		TAILQ_REMOVE(&w->last_panes, wp, sentry);
		wp->flags &= ~PANE_VISITED;
	}
	while (!TAILQ_EMPTY(&w->panes)) {
		wp = TAILQ_FIRST(&w->panes);
		TAILQ_REMOVE(&w->panes, wp, entry);
		TAILQ_REMOVE(&w->z_panes, wp, zentry);
		window_pane_destroy(wp);
	}
	w->active = NULL;
}

const char *
window_printable_flags(struct winlink *wl, int escape)
{
	struct session *s = wl->session;
	static char flags[32];
	int pos = 0;

	if (wl->flags & WINLINK_ACTIVITY) {
		flags[pos++] = '#';
		if (escape)
			flags[pos++] = '#';
	}
	if (wl->flags & WINLINK_BELL)
		flags[pos++] = '!';
	if (wl->flags & WINLINK_SILENCE)
		flags[pos++] = '~';
	if (wl == s->curw)
		flags[pos++] = '*';
	if (wl == TAILQ_FIRST(&s->lastw))
		flags[pos++] = '-';
	if (wl->window->modal != NULL)
		flags[pos++] = 'O';
	if (wl->window->flags & WINDOW_ZOOMED)
		flags[pos++] = 'Z';
	flags[pos] = '\0';
	return flags;
}

const char *
window_pane_printable_flags(struct window_pane *wp)
{
	struct window *w = wp->window;
	static char flags[32];
	int pos = 0;

	if (wp == w->active)
		flags[pos++] = '*';
	if (wp == TAILQ_FIRST(&w->last_panes))
		flags[pos++] = '-';
	if (wp->flags & PANE_ZOOMED)
		flags[pos++] = 'Z';
	if (window_pane_is_floating(wp))
		flags[pos++] = 'F';
	if (wp->flags & PANE_ABOVEZOOM)
		flags[pos++] = 'A';
	if (wp == w->modal)
		flags[pos++] = 'O';
	flags[pos] = '\0';
	return flags;
}

int
window_pane_z_index(struct window_pane *wp, u_int *z)
{
	struct window_pane *wq;
	u_int n = 0;

	TAILQ_FOREACH(wq, &wp->window->z_panes, zentry) {
		if (wq == wp) {
			*z = window_pane_is_floating(wp) ? n : n + 1;
			return 0;
		}
		if (window_pane_is_floating(wq))
			n++;
	}
	return -1;
}

int
window_pane_last_index(struct window_pane *wp, u_int *n)
{
	struct window_pane *wq;

	*n = 0;
	TAILQ_FOREACH(wq, &wp->window->last_panes, sentry) {
		if (wq == wp)
			return 0;
		(*n)++;
	}
	return -1;
}

struct window_pane *
window_pane_find_by_id_str(const char *s)
{
	const char *errstr;
	u_int id;

	if (*s != '%')
		return NULL;
	id = (u_int)strtonum(s + 1, 0, UINT_MAX, &errstr);
	if (errstr != NULL)
		return NULL;
	return window_pane_find_by_id(id);
}

struct window_pane *
window_pane_find_by_id(u_int id)
{
	struct window_pane wp;

	wp.id = id;
	return RB_FIND(window_pane_tree, &all_window_panes, &wp);
}

static void
window_pane_sync_timeout(int, short, void *arg)
{
	struct window_pane *wp = (struct window_pane *)arg;

	log_debug("%s: %%%u sync timer expired", "screen_write_sync_callback", wp->id);
	evtimer_del(&wp->sync_timer);
	if (wp->base.mode & MODE_SYNC) {
		wp->base.mode &= ~MODE_SYNC;
		screen_write_flush_dirty(wp);
	}
}

/* The pane's synchronized-output timer is set up on first use (tests make panes without a loop). */
void
window_pane_set_event(struct window_pane *wp)
{
	if (!event_initialized(&wp->sync_timer))
		evtimer_set(&wp->sync_timer, window_pane_sync_timeout, wp);
}

static void
window_pane_free(struct window_pane *wp)
{
	struct window_pane_resize *r, *r1;

	log_debug("pane %%%u freed (%d references)", wp->id, wp->references);
	TAILQ_FOREACH_SAFE(r, &wp->resize_queue, entry, r1) {
		TAILQ_REMOVE(&wp->resize_queue, r, entry);
		free(r);
	}
	free(wp->searchstr);
	screen_free(&wp->status_screen);
	screen_free(&wp->base);
	options_free(wp->options);
	free(wp->cwd);
	free(wp->shell);
	cmd_free_argv(wp->argc, wp->argv);
	colour_palette_free(&wp->palette);
	free(wp);
}

void
window_pane_destroy(struct window_pane *wp)
{
	wp->flags |= PANE_DESTROYING;
	/* Modes go quietly: the window may be going too. */
	window_pane_reset_mode_all(wp);

	if (event_initialized(&wp->sync_timer))
		evtimer_del(&wp->sync_timer);
	if (event_initialized(&wp->resize_timer))
		evtimer_del(&wp->resize_timer);
	screen_write_free_dirty(wp);

	if (wp->pipe_fd != -1) {
		if (wp->pipe_event != NULL)
			bufferevent_free(wp->pipe_event);
		close(wp->pipe_fd);
		wp->pipe_fd = -1;
	}
	if (wp->event != NULL) {
		bufferevent_free(wp->event);
		wp->event = NULL;
	}
	if (wp->fd != -1) {
		close(wp->fd);
		wp->fd = -1;
	}
	if (wp->ictx != NULL) {
		input_free(wp->ictx);
		wp->ictx = NULL;
	}
	if (wp->layout_cell != NULL) {
		wp->layout_cell->wp = NULL;
		wp->layout_cell = NULL;
	}
	if (wp->saved_layout_cell != NULL) {
		wp->saved_layout_cell->wp = NULL;
		wp->saved_layout_cell = NULL;
	}
	RB_REMOVE(window_pane_tree, &all_window_panes, wp);
	window_pane_remove_ref(wp, __func__);
}

void
window_pane_add_ref(struct window_pane *wp, const char *from)
{
	wp->references++;
	log_debug("%s: %%%u %s, now %d", __func__, wp->id, from, wp->references);
}

void
window_pane_remove_ref(struct window_pane *wp, const char *from)
{
	wp->references--;
	log_debug("%s: %%%u %s, now %d", __func__, wp->id, from, wp->references);
	if (wp->references == 0)
		window_pane_free(wp);
}

/* Output from the pane's program: parse it into the pane's screen. */
void
window_pane_read_callback(struct bufferevent *bufev, void *arg)
{
	struct window_pane *wp = (struct window_pane *)arg;
	struct evbuffer *evb = bufferevent_get_input(bufev);
	size_t size = evbuffer_get_length(evb);

	struct client *c;
	const u_char *data;

	log_debug("%%%u has %zu bytes", wp->id, size);
	if (size == 0)
		return;
	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != NULL && (c->flags & CLIENT_CONTROL))
			control_write_output(c, wp);
	}
	window_update_activity(wp->window);
	data = window_pane_get_new_data(wp, &wp->offset, &size);
	input_parse_buffer(wp, (u_char *)data, size);
	window_pane_update_used_data(wp, &wp->offset, size);
	wp->output_generation++;
	wp->flags |= PANE_REDRAW;
	/* What every reader has consumed leaves the buffer now; slow readers hold the rest. */
	server_client_check_pane_buffer(wp);
}

const u_char *
window_pane_get_new_data(struct window_pane *wp, size_t *used, size_t *size)
{
	struct evbuffer *evb = bufferevent_get_input(wp->event);
	size_t skip = *used - (size_t)wp->base_offset, length = evbuffer_get_length(evb);

	if (skip > length)
		skip = length;
	*size = length - skip;
	if (*size == 0)
		return NULL;
	return (const u_char *)evbuffer_pullup(evb, -1) + skip;
}

void
window_pane_update_used_data(struct window_pane *wp, size_t *used, size_t size)
{
	struct evbuffer *evb = bufferevent_get_input(wp->event);
	size_t skip = *used - (size_t)wp->base_offset, length = evbuffer_get_length(evb);

	if (skip > length)
		skip = length;
	if (size > length - skip)
		size = length - skip;
	*used += size;
}

void
window_pane_error_callback(struct bufferevent *, short, void *arg)
{
	struct window_pane *wp = (struct window_pane *)arg;

	log_debug("%%%u error", wp->id);
	wp->flags |= PANE_EXITED;
	if (window_pane_exited_hook != NULL)
		window_pane_exited_hook(wp);
}

void
window_pane_resize(struct window_pane *wp, u_int sx, u_int sy)
{
	if (sx == wp->sx && sy == wp->sy)
		return;

	log_debug("%s: %%%u resize %ux%u", __func__, wp->id, sx, sy);
	wp->sx = sx;
	wp->sy = sy;
	screen_resize(&wp->base, sx, sy, wp->base.saved_grid == NULL);

	struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);
	if (wme != NULL && wme->mode->resize != NULL)
		wme->mode->resize(wme, sx, sy);

	window_pane_send_resize(wp, sx, sy);
	wp->flags |= PANE_REDRAW;
}

struct window_mode_entry *
window_pane_mode(struct window_pane *wp)
{
	return TAILQ_FIRST(&wp->modes);
}

/* Shows the mode's screen in the pane; 1 when the mode is already the one shown. */
int
window_pane_set_mode(struct window_pane *wp, struct window_pane *swp,
    const struct window_mode *mode, struct cmd_find_state *fs, struct args *args)
{
	struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);

	if (wme != NULL && wme->mode == mode)
		return 1;

	/* A mode already on the list comes back to the front rather than starting again. */
	TAILQ_FOREACH(wme, &wp->modes, entry) {
		if (wme->mode == mode)
			break;
	}
	if (wme != NULL) {
		TAILQ_REMOVE(&wp->modes, wme, entry);
		TAILQ_INSERT_HEAD(&wp->modes, wme, entry);
	} else {
		wme = (struct window_mode_entry *)xcalloc(1, sizeof *wme);
		wme->wp = wp;
		wme->swp = swp;
		wme->mode = mode;
		wme->prefix = 1;
		TAILQ_INSERT_HEAD(&wp->modes, wme, entry);
		wme->screen = mode->init(wme, fs, args);
	}
	wp->screen = wme->screen;
	wp->flags |= (PANE_REDRAW | PANE_REDRAWSCROLLBAR | PANE_CHANGED);

	server_redraw_window(wp->window);
	events_fire_pane("pane-mode-changed", wp);
	return 0;
}

/* Leaves the mode shown; the next one on the list, or the program's screen, shows again. */
void
window_pane_reset_mode(struct window_pane *wp)
{
	struct window_mode_entry *wme, *next;

	if (TAILQ_EMPTY(&wp->modes))
		return;

	wme = TAILQ_FIRST(&wp->modes);
	TAILQ_REMOVE(&wp->modes, wme, entry);
	wme->mode->free(wme);
	free(wme);

	next = TAILQ_FIRST(&wp->modes);
	if (next == NULL) {
		log_debug("%s: no next mode", __func__);
		wp->screen = &wp->base;
	} else {
		log_debug("%s: next mode is %s", __func__, next->mode->name);
		wp->screen = next->screen;
		if (next->mode->resize != NULL)
			next->mode->resize(next, wp->sx, wp->sy);
	}
	wp->flags |= (PANE_REDRAW | PANE_REDRAWSCROLLBAR | PANE_CHANGED);

	if ((~wp->flags & PANE_DESTROYING) && wp->window != NULL) {
		server_redraw_window(wp->window);
		events_fire_pane("pane-mode-changed", wp);
	}
}

void
window_pane_reset_mode_all(struct window_pane *wp)
{
	while (!TAILQ_EMPTY(&wp->modes))
		window_pane_reset_mode(wp);
}

int
window_pane_search(struct window_pane *wp, const char *term, int regex, int ignore)
{
	struct screen *s = &wp->base;
	regex_t r;
	char *new_term = NULL, *line, *ptr;
	u_int i, found = 0;
	int flags = 0;

	if (!regex) {
		if (ignore)
			flags |= FNM_CASEFOLD;
		xasprintf(&new_term, "*%s*", term);
	} else {
		if (ignore)
			flags |= REG_ICASE;
		if (regcomp(&r, term, flags | REG_EXTENDED) != 0)
			return 0;
	}

	for (i = 0; i < screen_size_y(s); i++) {
		line = grid_view_string_cells(s->grid, 0, i, screen_size_x(s));
		for (ptr = line + strlen(line); ptr > line; ptr--) {
			if (!strchr(" \t\n\v\f\r", ptr[-1]))
				break;
		}
		*ptr = '\0';
		log_debug("%s: %s", __func__, line);
		if (!regex)
			found = (fnmatch(new_term, line, flags) == 0);
		else
			found = (regexec(&r, line, 0, NULL, 0) == 0);
		free(line);
		if (found)
			break;
	}
	if (!regex)
		free(new_term);
	else
		regfree(&r);

	if (i == screen_size_y(s))
		return 0;
	return (int)(i + 1);
}
