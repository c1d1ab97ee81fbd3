// Sessions: named sets of winlinks with a current window, and session groups sharing windows.
#include <time.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/sort.h"
#include "guest/linux/multiplexer/window.h"

struct sessions sessions;
struct session_groups session_groups;
u_int next_session_id;

void (*session_lock_hook)(struct session *);

RB_GENERATE(sessions, session, entry, session_cmp);
RB_GENERATE(session_groups, session_group, entry, session_group_cmp);

static void session_group_remove(struct session *);
static void session_group_synchronize1(struct session *, struct session *);

int
session_cmp(struct session *s1, struct session *s2)
{
	return strcmp(s1->name, s2->name);
}

int
session_group_cmp(struct session_group *s1, struct session_group *s2)
{
	return strcmp(s1->name, s2->name);
}

int
session_alive(struct session *s)
{
	struct session *s_loop;

	RB_FOREACH(s_loop, sessions, &sessions) {
		if (s_loop == s)
			return 1;
	}
	return 0;
}

struct session *
session_find(const char *name)
{
	struct session s;

	s.name = (char *)name;
	return RB_FIND(sessions, &sessions, &s);
}

struct session *
session_find_by_id_str(const char *s)
{
	const char *errstr;
	u_int id;

	if (*s != '$')
		return NULL;
	id = (u_int)strtonum(s + 1, 0, UINT_MAX, &errstr);
	if (errstr != NULL)
		return NULL;
	return session_find_by_id(id);
}

struct session *
session_find_by_id(u_int id)
{
	struct session *s;

	RB_FOREACH(s, sessions, &sessions) {
		if (s->id == id)
			return s;
	}
	return NULL;
}

static void
session_fire(const char *name, struct session *s)
{
	struct event_payload *payload = event_payload_create();

	event_payload_set_session(payload, "session", s);
	event_payload_set_string(payload, "session_name", "%s", s->name);
	events_fire(name, payload);
}

static void
session_fire_winlink(const char *name, struct winlink *wl)
{
	struct event_payload *payload = event_payload_create();

	event_payload_set_window(payload, "window", wl->window);
	event_payload_set_session(payload, "session", wl->session);
	event_payload_set_int(payload, "window_index", wl->idx);
	events_fire(name, payload);
}

struct session *
session_create(const char *prefix, const char *name, const char *cwd, struct environ *env,
    struct options *oo, struct termios *tio)
{
	struct session *s;

	s = (struct session *)xcalloc(1, sizeof *s);
	s->references = 1;
	s->flags = 0;

	s->cwd = xstrdup(cwd);

	TAILQ_INIT(&s->lastw);
	RB_INIT(&s->windows);

	s->environ = env;
	s->options = oo;

	if (tio != NULL) {
		s->tio = (struct termios *)xmalloc(sizeof *s->tio);
		memcpy(s->tio, tio, sizeof *s->tio);
	}

	if (name != NULL) {
		s->name = xstrdup(name);
		s->id = next_session_id++;
	} else {
		do {
			s->id = next_session_id++;
			free(s->name);
			if (prefix != NULL)
				xasprintf(&s->name, "%s-%u", prefix, s->id);
			else
				xasprintf(&s->name, "%u", s->id);
		} while (RB_FIND(sessions, &sessions, s) != NULL);
	}
	RB_INSERT(sessions, &sessions, s);

	log_debug("new session %s $%u", s->name, s->id);

	if (gettimeofday(&s->creation_time, NULL) != 0)
		fatal("gettimeofday failed");
	session_update_activity(s, &s->creation_time);
	return s;
}

void
session_add_ref(struct session *s, const char *from)
{
	s->references++;
	log_debug("%s: %s %s, now %d", __func__, s->name, from, s->references);
}

static void
session_free(int, short, void *arg)
{
	struct session *s = (struct session *)arg;

	log_debug("session %s freed (%d references)", s->name, s->references);
	if (s->references == 0) {
		environ_free(s->environ);
		options_free(s->options);
		free(s->name);
		free(s);
	}
}

void
session_remove_ref(struct session *s, const char *from)
{
	s->references--;
	log_debug("%s: %s %s, now %d", __func__, s->name, from, s->references);
	if (s->references == 0)
		event_once(-1, EV_TIMEOUT, session_free, s, NULL);
}

void
session_destroy(struct session *s, int notify, const char *from)
{
	struct winlink *wl;
	struct session_group *sg;
	struct event_payload *payload;

	log_debug("session %s destroyed (%s)", s->name, from);

	if (s->curw == NULL)
		return;
	s->curw = NULL;

	RB_REMOVE(sessions, &sessions, s);
	if (notify)
		session_fire("session-closed", s);

	free(s->tio);
	s->tio = NULL;
	if (event_initialized(&s->lock_timer))
		event_del(&s->lock_timer);

	if ((sg = session_group_contains(s)) != NULL) {
		payload = event_payload_create();
		event_payload_set_session(payload, "session", s);
		event_payload_set_string(payload, "group", "%s", sg->name);
		event_payload_set_uint(payload, "group_size", session_group_count(sg));
		events_fire("session-removed-from-group", payload);
		session_group_remove(s);
	}

	while (!TAILQ_EMPTY(&s->lastw))
		winlink_stack_remove(&s->lastw, TAILQ_FIRST(&s->lastw));
	while (!RB_EMPTY(&s->windows)) {
		wl = RB_ROOT(&s->windows);
		session_fire_winlink("window-unlinked", wl);
		winlink_remove(&s->windows, wl);
	}

	free((void *)s->cwd);
	s->cwd = NULL;
	session_remove_ref(s, __func__);
}

static void
session_lock_timer(int, short, void *arg)
{
	struct session *s = (struct session *)arg;

	if (s->attached == 0)
		return;
	log_debug("session %s locked, activity time %lld", s->name,
	    (long long)s->activity_time.tv_sec);
	if (session_lock_hook != NULL)
		session_lock_hook(s);
}

void
session_update_activity(struct session *s, struct timeval *from)
{
	struct timeval tv;

	if (from == NULL)
		gettimeofday(&s->activity_time, NULL);
	else
		memcpy(&s->activity_time, from, sizeof s->activity_time);

	log_debug("session $%u %s activity %lld.%06d", s->id, s->name,
	    (long long)s->activity_time.tv_sec, (int)s->activity_time.tv_usec);

	if (evtimer_initialized(&s->lock_timer))
		evtimer_del(&s->lock_timer);
	else
		evtimer_set(&s->lock_timer, session_lock_timer, s);

	if (s->attached != 0) {
		timerclear(&tv);
		tv.tv_sec = options_get_number(s->options, "lock-after-time");
		if (tv.tv_sec != 0)
			evtimer_add(&s->lock_timer, &tv);
	}
}

struct winlink *
session_attach(struct session *s, struct window *w, int idx, char **cause)
{
	struct winlink *wl;

	if ((wl = winlink_add(&s->windows, idx)) == NULL) {
		xasprintf(cause, "index in use: %d", idx);
		return NULL;
	}
	wl->session = s;
	winlink_set_window(wl, w);
	session_fire_winlink("window-linked", wl);

	session_group_synchronize_from(s);
	return wl;
}

/* A new current winlink before wl goes: the last used one, else the next, else the previous. */
static void
session_choose_other(struct session *s, struct winlink *wl)
{
	struct winlink *top = TAILQ_FIRST(&s->lastw);

	if (top == wl)
		top = TAILQ_NEXT(top, sentry);
	if (top != NULL && session_set_current(s, top) == 0)
		return;
	if (session_next(s, 0) == 0)
		return;
	session_previous(s, 0);
}

int
session_detach(struct session *s, struct winlink *wl)
{
	if (winlink_count(&s->windows) == 1)
		return 1;
	if (s->curw == wl)
		session_choose_other(s, wl);

	wl->flags &= ~WINLINK_ALERTFLAGS;
	session_fire_winlink("window-unlinked", wl);
	winlink_stack_remove(&s->lastw, wl);
	winlink_remove(&s->windows, wl);

	session_group_synchronize_from(s);
	return 0;
}

int
session_has(struct session *s, struct window *w)
{
	struct winlink *wl;

	TAILQ_FOREACH(wl, &w->winlinks, wentry) {
		if (wl->session == s)
			return 1;
	}
	return 0;
}

int
session_is_linked(struct session *s, struct window *w)
{
	struct session_group *sg;

	if ((sg = session_group_contains(s)) != NULL)
		return (w->references != (int)session_group_count(sg));
	return (w->references != 1);
}

static struct winlink *
session_next_alert(struct winlink *wl)
{
	while (wl != NULL) {
		if (wl->flags & WINLINK_ALERTFLAGS)
			break;
		wl = winlink_next(wl);
	}
	return wl;
}

int
session_next(struct session *s, int alert)
{
	struct winlink *wl;

	if (s->curw == NULL)
		return -1;

	wl = winlink_next(s->curw);
	if (alert)
		wl = session_next_alert(wl);
	if (wl == NULL) {
		wl = RB_MIN(winlinks, &s->windows);
		if (alert && ((wl = session_next_alert(wl)) == NULL))
			return -1;
	}
	return session_set_current(s, wl);
}

static struct winlink *
session_previous_alert(struct winlink *wl)
{
	while (wl != NULL) {
		if (wl->flags & WINLINK_ALERTFLAGS)
			break;
		wl = winlink_previous(wl);
	}
	return wl;
}

int
session_previous(struct session *s, int alert)
{
	struct winlink *wl;

	if (s->curw == NULL)
		return -1;

	wl = winlink_previous(s->curw);
	if (alert)
		wl = session_previous_alert(wl);
	if (wl == NULL) {
		wl = RB_MAX(winlinks, &s->windows);
		if (alert && (wl = session_previous_alert(wl)) == NULL)
			return -1;
	}
	return session_set_current(s, wl);
}

int
session_select(struct session *s, int idx)
{
	struct winlink *wl;

	if (idx < 0)
		return -1;
	wl = winlink_find_by_index(&s->windows, idx);
	return session_set_current(s, wl);
}

int
session_last(struct session *s)
{
	struct winlink *wl;

	wl = TAILQ_FIRST(&s->lastw);
	if (wl == NULL)
		return -1;
	if (wl == s->curw)
		return 1;
	return session_set_current(s, wl);
}

int
session_set_current(struct session *s, struct winlink *wl)
{
	struct winlink *old = s->curw;
	struct event_payload *payload;

	if (wl == NULL)
		return -1;
	if (wl == s->curw)
		return 1;

	winlink_stack_remove(&s->lastw, wl);
	winlink_stack_push(&s->lastw, s->curw);
	s->curw = wl;
	wl->flags &= ~WINLINK_ALERTFLAGS;
	alerts_check_session(s);
	window_update_activity(wl->window);

	payload = event_payload_create();
	event_payload_set_session(payload, "session", s);
	event_payload_set_window(payload, "window", wl->window);
	event_payload_set_window(payload, "new_window", wl->window);
	event_payload_set_int(payload, "window_index", wl->idx);
	event_payload_set_int(payload, "new_window_index", wl->idx);
	if (old != NULL) {
		event_payload_set_window(payload, "old_window", old->window);
		event_payload_set_int(payload, "old_window_index", old->idx);
	}
	events_fire("session-window-changed", payload);
	return 0;
}

struct session_group *
session_group_contains(struct session *target)
{
	struct session_group *sg;
	struct session *s;

	RB_FOREACH(sg, session_groups, &session_groups) {
		TAILQ_FOREACH(s, &sg->sessions, gentry) {
			if (s == target)
				return sg;
		}
	}
	return NULL;
}

struct session_group *
session_group_find(const char *name)
{
	struct session_group sg;

	sg.name = name;
	return RB_FIND(session_groups, &session_groups, &sg);
}

struct session_group *
session_group_new(const char *name)
{
	struct session_group *sg;

	if ((sg = session_group_find(name)) != NULL)
		return sg;

	sg = (struct session_group *)xcalloc(1, sizeof *sg);
	sg->name = xstrdup(name);
	TAILQ_INIT(&sg->sessions);

	RB_INSERT(session_groups, &session_groups, sg);
	return sg;
}

void
session_group_add(struct session_group *sg, struct session *s)
{
	struct event_payload *payload;

	if (session_group_contains(s) != NULL)
		return;
	TAILQ_INSERT_TAIL(&sg->sessions, s, gentry);

	payload = event_payload_create();
	event_payload_set_session(payload, "session", s);
	event_payload_set_string(payload, "group", "%s", sg->name);
	event_payload_set_uint(payload, "group_size", session_group_count(sg));
	events_fire("session-added-to-group", payload);
}

static void
session_group_remove(struct session *s)
{
	struct session_group *sg;

	if ((sg = session_group_contains(s)) == NULL)
		return;
	TAILQ_REMOVE(&sg->sessions, s, gentry);
	if (TAILQ_EMPTY(&sg->sessions)) {
		RB_REMOVE(session_groups, &session_groups, sg);
		free((void *)sg->name);
		free(sg);
	}
}

u_int
session_group_count(struct session_group *sg)
{
	struct session *s;
	u_int n = 0;

	TAILQ_FOREACH(s, &sg->sessions, gentry)
		n++;
	return n;
}

u_int
session_group_attached_count(struct session_group *sg)
{
	struct session *s;
	u_int n = 0;

	TAILQ_FOREACH(s, &sg->sessions, gentry)
		n += s->attached;
	return n;
}

void
session_group_synchronize_to(struct session *s)
{
	struct session_group *sg;
	struct session *target;

	if ((sg = session_group_contains(s)) == NULL)
		return;

	target = NULL;
	TAILQ_FOREACH(target, &sg->sessions, gentry) {
		if (target != s)
			break;
	}
	if (target != NULL)
		session_group_synchronize1(target, s);
}

void
session_group_synchronize_from(struct session *target)
{
	struct session_group *sg;
	struct session *s;

	if ((sg = session_group_contains(target)) == NULL)
		return;

	TAILQ_FOREACH(s, &sg->sessions, gentry) {
		if (s != target)
			session_group_synchronize1(target, s);
	}
}

static void
session_group_synchronize1(struct session *target, struct session *s)
{
	struct winlinks old_windows, *ww;
	struct winlink_list old_lastw;
	struct winlink *wl, *wl2;

	ww = &target->windows;
	if (RB_EMPTY(ww))
		return;

	if (s->curw != NULL && winlink_find_by_index(ww, s->curw->idx) == NULL)
		session_choose_other(s, s->curw);

	memcpy(&old_windows, &s->windows, sizeof old_windows);
	RB_INIT(&s->windows);

	RB_FOREACH(wl, winlinks, ww) {
		wl2 = winlink_add(&s->windows, wl->idx);
		wl2->session = s;
		winlink_set_window(wl2, wl->window);
		session_fire_winlink("window-linked", wl2);
		wl2->flags |= wl->flags & WINLINK_ALERTFLAGS;
	}

	if (s->curw != NULL)
		s->curw = winlink_find_by_index(&s->windows, s->curw->idx);
	else
		s->curw = winlink_find_by_index(&s->windows, target->curw->idx);
	if (s->curw == NULL)
		s->curw = RB_MIN(winlinks, &s->windows);

	memcpy(&old_lastw, &s->lastw, sizeof old_lastw);
	TAILQ_INIT(&s->lastw);
	TAILQ_FOREACH(wl, &old_lastw, sentry) {
		wl->flags &= ~WINLINK_VISITED;
		wl2 = winlink_find_by_index(&s->windows, wl->idx);
		if (wl2 != NULL) {
			TAILQ_INSERT_TAIL(&s->lastw, wl2, sentry);
			wl2->flags |= WINLINK_VISITED;
		}
	}

	while (!RB_EMPTY(&old_windows)) {
		wl = RB_ROOT(&old_windows);
		if (!session_has(s, wl->window))
			session_fire_winlink("window-unlinked", wl);
		winlink_remove(&old_windows, wl);
	}
}

void
session_renumber_windows(struct session *s)
{
	struct winlink *wl, *wl1, *wl_new;
	struct winlinks old_wins;
	struct winlink_list old_lastw;
	int new_idx, new_curw_idx = -1, base;
	u_int n;

	base = (int)options_get_number(s->options, "base-index");
	n = winlink_count(&s->windows);
	if ((long long)base + n > 2147483648LL)
		return;

	memcpy(&old_wins, &s->windows, sizeof old_wins);
	RB_INIT(&s->windows);

	new_idx = base;
	RB_FOREACH(wl, winlinks, &old_wins) {
		wl_new = winlink_add(&s->windows, new_idx);
		wl_new->session = s;
		winlink_set_window(wl_new, wl->window);
		wl_new->flags |= wl->flags & WINLINK_ALERTFLAGS;
		if (wl == s->curw)
			new_curw_idx = wl_new->idx;
		new_idx++;
	}

	memcpy(&old_lastw, &s->lastw, sizeof old_lastw);
	TAILQ_INIT(&s->lastw);
	TAILQ_FOREACH(wl, &old_lastw, sentry) {
		wl->flags &= ~WINLINK_VISITED;
		wl_new = winlink_find_by_window(&s->windows, wl->window);
		if (wl_new != NULL) {
			TAILQ_INSERT_TAIL(&s->lastw, wl_new, sentry);
			wl_new->flags |= WINLINK_VISITED;
		}
	}

	s->curw = winlink_find_by_index(&s->windows, new_curw_idx);
	RB_FOREACH_SAFE(wl, winlinks, &old_wins, wl1)
		winlink_remove(&old_wins, wl);
}

void
session_update_history(struct session *s)
{
	struct winlink *wl;
	struct window_pane *wp;
	struct grid *gd;
	u_int limit, osize;

	limit = (u_int)options_get_number(s->options, "history-limit");
	RB_FOREACH(wl, winlinks, &s->windows) {
		TAILQ_FOREACH(wp, &wl->window->panes, entry) {
			gd = wp->base.grid;
			osize = gd->hsize;
			gd->hlimit = limit;
			grid_collect_history(gd, 1);
			if (gd->hsize != osize)
				log_debug("%s: %%%u %u -> %u", __func__, wp->id, osize, gd->hsize);
		}
	}
}

struct session *
session_next_session(struct session *s, struct sort_setting *sort_crit)
{
	struct session **l;
	u_int n, i;

	if (!session_alive(s))
		return NULL;
	l = sort_get_sessions(&n, sort_crit);
	for (i = 0; i < n; i++) {
		if (l[i] == s)
			break;
	}
	if (i == n)
		fatalx("session %s not found in sorted list", s->name);
	return l[(i + 1) % n];
}

struct session *
session_previous_session(struct session *s, struct sort_setting *sort_crit)
{
	struct session **l;
	u_int n, i;

	if (!session_alive(s))
		return NULL;
	l = sort_get_sessions(&n, sort_crit);
	for (i = 0; i < n; i++) {
		if (l[i] == s)
			break;
	}
	if (i == n)
		fatalx("session %s not found in sorted list", s->name);
	return l[(i + n - 1) % n];
}
