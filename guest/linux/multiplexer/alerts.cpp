// Window alerts: bells, activity and silence, queued by their producers and checked once per
// turn of the event loop, so a burst of bells or output costs one check per window.
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

#define SESSION_ALERTED 0x1

static int alerts_fired;
static TAILQ_HEAD(, window) alerts_list = TAILQ_HEAD_INITIALIZER(alerts_list);

static void alerts_timer(int, short, void *);

static void
alerts_reset(struct window *w)
{
	struct timeval tv;

	if (!event_initialized(&w->alerts_timer))
		evtimer_set(&w->alerts_timer, alerts_timer, w);
	w->flags &= ~WINDOW_SILENCE;
	event_del(&w->alerts_timer);

	timerclear(&tv);
	tv.tv_sec = options_get_number(w->options, "monitor-silence");
	log_debug("@%u alerts timer reset %u", w->id, (u_int)tv.tv_sec);
	if (tv.tv_sec != 0)
		event_add(&w->alerts_timer, &tv);
}

void
alerts_reset_all(void)
{
	struct window *w;

	RB_FOREACH(w, windows, &windows)
		alerts_reset(w);
}

static void
alerts_timer(int, short, void *arg)
{
	struct window *w = (struct window *)arg;

	log_debug("@%u alerts timer expired", w->id);
	alerts_queue(w, WINDOW_SILENCE);
}

static int
alerts_action_applies(struct winlink *wl, const char *name)
{
	int action = (int)options_get_number(wl->session->options, name);

	if (action == 1) /* any */
		return 1;
	if (action == 2) /* current */
		return wl == wl->session->curw;
	if (action == 3) /* other */
		return wl != wl->session->curw;
	return 0;
}

/* The terminal's bell, and a status line message once the status line can show one. */
static void
alerts_set_message(struct winlink *wl, const char *type, const char *option)
{
	struct client *c;
	int visual = (int)options_get_number(wl->session->options, option);

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != wl->session || (c->flags & CLIENT_CONTROL))
			continue;
		if ((visual == 0 || visual == 2) && (c->flags & CLIENT_TERMINAL) &&
		    (c->tty.flags & TTY_STARTED))
			tty_puts(&c->tty, "\007");
		if (visual == 0)
			continue;
		if (c->session->curw == wl)
			log_debug("%s: %s in current window", c->name, type);
		else
			log_debug("%s: %s in window %d", c->name, type, wl->idx);
	}
}

struct alerts_check {
	int flag;
	const char *monitor;
	const char *action;
	const char *visual;
	const char *event;
	const char *word;
	int skip_marked;
};

static const struct alerts_check alerts_checks[] = {
	{ WINDOW_BELL, "monitor-bell", "bell-action", "visual-bell", "alert-bell", "Bell", 0 },
	{ WINDOW_ACTIVITY, "monitor-activity", "activity-action", "visual-activity",
	    "alert-activity", "Activity", 1 },
	{ WINDOW_SILENCE, "monitor-silence", "silence-action", "visual-silence", "alert-silence",
	    "Silence", 1 },
};

static int
alerts_check_one(struct window *w, const struct alerts_check *ac)
{
	struct winlink *wl;
	struct session *s;

	if ((~w->flags & ac->flag) || options_get_number(w->options, ac->monitor) == 0)
		return 0;

	TAILQ_FOREACH(wl, &w->winlinks, wentry)
		wl->session->flags &= ~SESSION_ALERTED;

	TAILQ_FOREACH(wl, &w->winlinks, wentry) {
		if (ac->skip_marked && (wl->flags & ac->flag))
			continue;
		s = wl->session;
		if (s->curw != wl || s->attached == 0) {
			struct client *c;

			wl->flags |= ac->flag;
			TAILQ_FOREACH(c, &clients, entry) {
				if (c->session == s)
					c->flags |= CLIENT_REDRAWSTATUS;
			}
		}
		if (!alerts_action_applies(wl, ac->action))
			continue;
		events_fire_winlink(ac->event, wl);

		if (s->flags & SESSION_ALERTED)
			continue;
		s->flags |= SESSION_ALERTED;
		alerts_set_message(wl, ac->word, ac->visual);
	}
	return ac->flag;
}

static int
alerts_check_all(struct window *w)
{
	int alerts = 0;

	for (const struct alerts_check &ac : alerts_checks)
		alerts |= alerts_check_one(w, &ac);
	return alerts;
}

void
alerts_check_session(struct session *s)
{
	struct winlink *wl;

	RB_FOREACH(wl, winlinks, &s->windows)
		alerts_check_all(wl->window);
}

static void
alerts_callback(int, short, void *)
{
	struct window *w, *w1;
	int alerts;

	TAILQ_FOREACH_SAFE(w, &alerts_list, alerts_entry, w1) {
		alerts = alerts_check_all(w);
		log_debug("@%u alerts check, alerts %#x", w->id, alerts);

		w->alerts_queued = 0;
		TAILQ_REMOVE(&alerts_list, w, alerts_entry);
		w->flags &= ~WINDOW_ALERTFLAGS;
		window_remove_ref(w, __func__);
	}
	alerts_fired = 0;
}

static int
alerts_enabled(struct window *w, int flags)
{
	if ((flags & WINDOW_BELL) && options_get_number(w->options, "monitor-bell"))
		return 1;
	if ((flags & WINDOW_ACTIVITY) && options_get_number(w->options, "monitor-activity"))
		return 1;
	if ((flags & WINDOW_SILENCE) && options_get_number(w->options, "monitor-silence") != 0)
		return 1;
	return 0;
}

void
alerts_queue(struct window *w, int flags)
{
	alerts_reset(w);

	if ((w->flags & flags) != flags) {
		w->flags |= flags;
		log_debug("@%u alerts flags added %#x", w->id, flags);
	}
	if (!alerts_enabled(w, flags))
		return;

	if (!w->alerts_queued) {
		w->alerts_queued = 1;
		TAILQ_INSERT_TAIL(&alerts_list, w, alerts_entry);
		window_add_ref(w, __func__);
	}
	if (!alerts_fired) {
		log_debug("alerts check queued (by @%u)", w->id);
		event_once(-1, EV_TIMEOUT, alerts_callback, NULL, NULL);
		alerts_fired = 1;
	}
}
