// Monitors: each second every subscription's format is expanded where it applies, and every
// place whose value changed is reported to the monitor's owner.
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>

#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/monitor.h"
#include "guest/linux/multiplexer/server.h"

namespace {

struct monitor_place {
	char *last = nullptr;
	u_int pass = 0;
};

/* Records by object id, then winlink index. */
typedef std::map<std::pair<u_int, int>, monitor_place> monitor_places;

struct monitor_subscription {
	std::string name;
	std::string format;
	enum monitor_kind kind;
	int id;
	int flags;
	char *last = nullptr;
	monitor_places panes;
	monitor_places windows;
	u_int count = 0;
	time_t time = 0;
};

void
monitor_free_places(monitor_places &places)
{
	for (auto &it : places)
		free(it.second.last);
	places.clear();
}

void
monitor_free_subscription(monitor_subscription *ms)
{
	free(ms->last);
	monitor_free_places(ms->panes);
	monitor_free_places(ms->windows);
	delete ms;
}

} // namespace

struct monitor {
	struct client *client;
	struct session *session;
	monitor_cb cb;
	void *data;
	std::map<std::string, monitor_subscription *> subscriptions;
	struct event timer;
	int timer_set;
	u_int pass;
};

struct monitor *
monitor_list_create(struct client *c, monitor_cb cb, void *data)
{
	struct monitor *m = new monitor();

	m->client = c;
	m->cb = cb;
	m->data = data;
	return m;
}

struct monitor *
monitor_create_session(struct session *s, monitor_cb cb, void *data)
{
	struct monitor *m = new monitor();

	if (s != NULL) {
		m->session = s;
		session_add_ref(s, __func__);
	}
	m->cb = cb;
	m->data = data;
	return m;
}

void
monitor_destroy(struct monitor *m)
{
	if (m == NULL)
		return;
	if (m->timer_set)
		evtimer_del(&m->timer);
	for (auto &it : m->subscriptions)
		monitor_free_subscription(it.second);
	if (m->session != NULL)
		session_remove_ref(m->session, __func__);
	delete m;
}

int
monitor_parse(const char *text, char **name, enum monitor_kind *kind, int *id, char **format)
{
	const char *colon1, *colon2, *target;
	std::string t;
	const char *errstr;

	if ((colon1 = strchr(text, ':')) == NULL)
		return -1;
	if ((colon2 = strchr(colon1 + 1, ':')) == NULL)
		return -1;
	t.assign(colon1 + 1, (size_t)(colon2 - (colon1 + 1)));
	target = t.c_str();

	*id = -1;
	if (*target == '\0')
		*kind = MONITOR_SESSION;
	else if (strcmp(target, "%*") == 0)
		*kind = MONITOR_ALL_PANES;
	else if (strcmp(target, "@*") == 0)
		*kind = MONITOR_ALL_WINDOWS;
	else if ((*target == '%' || *target == '@') && target[1] >= '0' && target[1] <= '9') {
		/* A number, and whatever follows it is ignored. */
		size_t n = strspn(target + 1, "0123456789");
		std::string digits(target + 1, n);
		long long value = strtonum(digits.c_str(), 0, INT_MAX, &errstr);
		if (errstr != NULL)
			return -1;
		*kind = *target == '%' ? MONITOR_PANE : MONITOR_WINDOW;
		*id = (int)value;
	} else
		return -1;

	*name = xstrndup(text, (size_t)(colon1 - text));
	*format = xstrdup(colon2 + 1);
	return 0;
}

void
monitor_add(struct monitor *m, const char *name, enum monitor_kind kind, int id,
    const char *format, int flags)
{
	monitor_subscription *ms;
	struct timeval tv = { 1, 0 };

	auto found = m->subscriptions.find(name);
	if (found != m->subscriptions.end()) {
		monitor_free_subscription(found->second);
		m->subscriptions.erase(found);
	}
	ms = new monitor_subscription();
	ms->name = name;
	ms->format = format;
	ms->kind = kind;
	ms->id = id;
	ms->flags = flags;
	m->subscriptions[name] = ms;

	if (!m->timer_set) {
		evtimer_set(&m->timer, monitor_timer, m);
		m->timer_set = 1;
	}
	if (!evtimer_pending(&m->timer, NULL))
		evtimer_add(&m->timer, &tv);
}

void
monitor_remove(struct monitor *m, const char *name)
{
	auto found = m->subscriptions.find(name);

	if (found != m->subscriptions.end()) {
		monitor_free_subscription(found->second);
		m->subscriptions.erase(found);
	}
	if (m->subscriptions.empty() && m->timer_set)
		evtimer_del(&m->timer);
}

u_int
monitor_get_fire_count(struct monitor *m, const char *name)
{
	auto found = m->subscriptions.find(name);

	return found != m->subscriptions.end() ? found->second->count : 0;
}

time_t
monitor_get_fire_time(struct monitor *m, const char *name)
{
	auto found = m->subscriptions.find(name);

	return found != m->subscriptions.end() ? found->second->time : 0;
}

int
monitor_timer_pending(struct monitor *m)
{
	return m->timer_set && evtimer_pending(&m->timer, NULL);
}

/* Takes the value; reports it when it is a change worth reporting. */
static void
monitor_report(struct monitor *m, monitor_subscription *ms, struct session *s,
    struct winlink *wl, struct window_pane *wp, char *value, char **last)
{
	struct monitor_report_record rr;

	if (*last != NULL) {
		if (strcmp(*last, value) == 0) {
			free(value);
			return;
		}
		if ((ms->flags & MONITOR_ONLY_TRUE) && !format_true(value)) {
			free(*last);
			*last = value;
			return;
		}
	} else {
		*last = value;
		if (~ms->flags & MONITOR_REPORT_FIRST)
			return;
		if ((ms->flags & MONITOR_ONLY_TRUE) && !format_true(value))
			return;
		value = NULL;
	}

	log_debug("%s: %s changed to %s", __func__, ms->name.c_str(), value != NULL ? value : *last);
	ms->count++;
	ms->time = time(NULL);
	rr.name = ms->name.c_str();
	rr.value = value != NULL ? value : *last;
	rr.last = value != NULL ? *last : NULL;
	rr.client = m->client;
	rr.session = s;
	rr.wl = wl;
	rr.wp = wp;
	m->cb(&rr, m->data);
	if (value != NULL) {
		free(*last);
		*last = value;
	}
}

static char *
monitor_expand(struct monitor *m, const std::string &format, struct session *s,
    struct winlink *wl, struct window_pane *wp)
{
	struct format_tree *ft;
	char *value;

	ft = format_create(NULL, NULL, FORMAT_NONE, FORMAT_NOJOBS);
	format_defaults(ft, m->client, s, wl, wp);
	value = format_expand(ft, format.c_str());
	format_free(ft);
	return value;
}

static u_int
monitor_next_pass(struct monitor *m)
{
	if (m->pass == UINT_MAX || m->pass == 0)
		m->pass = 1;
	else
		m->pass++;
	return m->pass;
}

void
monitor_timer(int, short, void *arg)
{
	struct monitor *m = (struct monitor *)arg;
	struct timeval tv = { 1, 0 };
	struct session *s;
	struct winlink *wl;
	struct window_pane *wp;
	struct window *w;
	int have_panes = 0, have_windows = 0;
	u_int pass;

	log_debug("%s: timer fired", __func__);
	if (m->timer_set)
		evtimer_add(&m->timer, &tv);

	if (m->client != NULL) {
		if ((s = m->client->session) == NULL)
			return;
	} else if (m->session != NULL) {
		if ((s = session_find_by_id(m->session->id)) == NULL)
			return;
	} else if ((s = RB_MIN(sessions, &sessions)) == NULL)
		return;

	for (auto &it : m->subscriptions) {
		monitor_subscription *ms = it.second;
		switch (ms->kind) {
		case MONITOR_SESSION:
			monitor_report(m, ms, s, NULL, NULL,
			    monitor_expand(m, ms->format, s, NULL, NULL), &ms->last);
			break;
		case MONITOR_ALL_PANES:
			have_panes = 1;
			break;
		case MONITOR_ALL_WINDOWS:
			have_windows = 1;
			break;
		case MONITOR_PANE:
			wp = window_pane_find_by_id((u_int)ms->id);
			if (wp == NULL || wp->fd == -1)
				break;
			TAILQ_FOREACH(wl, &wp->window->winlinks, wentry) {
				if (wl->session != s)
					continue;
				monitor_place &mp = ms->panes[{ wp->id, wl->idx }];
				monitor_report(m, ms, s, wl, wp,
				    monitor_expand(m, ms->format, s, wl, wp), &mp.last);
			}
			break;
		case MONITOR_WINDOW:
			w = window_find_by_id((u_int)ms->id);
			if (w == NULL)
				break;
			TAILQ_FOREACH(wl, &w->winlinks, wentry) {
				if (wl->session != s)
					continue;
				monitor_place &mp = ms->windows[{ w->id, wl->idx }];
				monitor_report(m, ms, s, wl, NULL,
				    monitor_expand(m, ms->format, s, wl, NULL), &mp.last);
			}
			break;
		}
	}

	if (have_panes) {
		pass = monitor_next_pass(m);
		RB_FOREACH(wl, winlinks, &s->windows) {
			TAILQ_FOREACH(wp, &wl->window->panes, entry) {
				struct format_tree *ft = format_create(NULL, NULL, FORMAT_NONE,
				    FORMAT_NOJOBS);
				format_defaults(ft, m->client, s, wl, wp);
				for (auto &it : m->subscriptions) {
					monitor_subscription *ms = it.second;
					if (ms->kind != MONITOR_ALL_PANES)
						continue;
					monitor_place &mp = ms->panes[{ wp->id, wl->idx }];
					mp.pass = pass;
					monitor_report(m, ms, s, wl, wp,
					    format_expand(ft, ms->format.c_str()), &mp.last);
				}
				format_free(ft);
			}
		}
		for (auto &it : m->subscriptions) {
			monitor_subscription *ms = it.second;
			if (ms->kind != MONITOR_ALL_PANES)
				continue;
			for (auto rec = ms->panes.begin(); rec != ms->panes.end();) {
				if (rec->second.pass != pass) {
					free(rec->second.last);
					rec = ms->panes.erase(rec);
				} else
					++rec;
			}
		}
	}

	if (have_windows) {
		pass = monitor_next_pass(m);
		RB_FOREACH(wl, winlinks, &s->windows) {
			struct format_tree *ft = format_create(NULL, NULL, FORMAT_NONE, FORMAT_NOJOBS);
			format_defaults(ft, m->client, s, wl, NULL);
			for (auto &it : m->subscriptions) {
				monitor_subscription *ms = it.second;
				if (ms->kind != MONITOR_ALL_WINDOWS)
					continue;
				monitor_place &mp = ms->windows[{ wl->window->id, wl->idx }];
				mp.pass = pass;
				monitor_report(m, ms, s, wl, NULL,
				    format_expand(ft, ms->format.c_str()), &mp.last);
			}
			format_free(ft);
		}
		for (auto &it : m->subscriptions) {
			monitor_subscription *ms = it.second;
			if (ms->kind != MONITOR_ALL_WINDOWS)
				continue;
			for (auto rec = ms->windows.begin(); rec != ms->windows.end();) {
				if (rec->second.pass != pass) {
					free(rec->second.last);
					rec = ms->windows.erase(rec);
				} else
					++rec;
			}
		}
	}
}
