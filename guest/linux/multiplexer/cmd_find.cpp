// Target states: what a command acts on (session, winlink, window, pane), resolved from target
// texts such as "main:2.1", "@3", "%5", "{last}" or from nothing, and the current client.
#include <fnmatch.h>

#include "guest/linux/multiplexer/server.h"

static const char *cmd_find_window_table[][2] = {
	{ "{start}", "^" },
	{ "{last}", "!" },
	{ "{end}", "$" },
	{ "{next}", "+" },
	{ "{previous}", "-" },
	{ NULL, NULL },
};

static const char *cmd_find_pane_table[][2] = {
	{ "{last}", "!" },
	{ "{next}", "+" },
	{ "{previous}", "-" },
	{ "{top}", "top" },
	{ "{bottom}", "bottom" },
	{ "{left}", "left" },
	{ "{right}", "right" },
	{ "{top-left}", "top-left" },
	{ "{top-right}", "top-right" },
	{ "{bottom-left}", "bottom-left" },
	{ "{bottom-right}", "bottom-right" },
	{ "{up-of}", "{up-of}" },
	{ "{down-of}", "{down-of}" },
	{ "{left-of}", "{left-of}" },
	{ "{right-of}", "{right-of}" },
	{ NULL, NULL },
};

static const char *
cmd_find_map_table(const char *table[][2], const char *s)
{
	for (u_int i = 0; table[i][0] != NULL; i++) {
		if (strcmp(s, table[i][0]) == 0)
			return table[i][1];
	}
	return s;
}

/* A pane a client runs inside: by its terminal, else by the VUZI_PANE its environment names. */
static struct window_pane *
cmd_find_inside_pane(struct client *c)
{
	struct window_pane *wp;
	struct environ_entry *envent;

	if (c == NULL)
		return NULL;
	RB_FOREACH(wp, window_pane_tree, &all_window_panes) {
		if (wp->fd != -1 && c->ttyname != NULL && strcmp(wp->tty, c->ttyname) == 0)
			return wp;
	}
	if (c->environ == NULL)
		return NULL;
	envent = environ_find(c->environ, "VUZI_PANE");
	if (envent != NULL && envent->value != NULL && *envent->value == '%')
		return window_pane_find_by_id_str(envent->value);
	return NULL;
}

static int
cmd_find_client_better(struct client *c, struct client *than)
{
	if (than == NULL)
		return 1;
	return timercmp(&c->activity_time, &than->activity_time, >);
}

struct client *
cmd_find_best_client(struct session *s)
{
	struct client *c, *best = NULL;

	if (s != NULL && s->attached == 0)
		s = NULL;
	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session == NULL)
			continue;
		if (s != NULL && c->session != s)
			continue;
		if (cmd_find_client_better(c, best))
			best = c;
	}
	return best;
}

static int
cmd_find_session_better(struct session *s, struct session *than, int flags)
{
	if (than == NULL)
		return 1;
	if (flags & CMD_FIND_PREFER_UNATTACHED) {
		int attached = (than->attached != 0);
		if (attached && s->attached == 0)
			return 1;
		if (!attached && s->attached != 0)
			return 0;
	}
	return timercmp(&s->activity_time, &than->activity_time, >);
}

/* A session counts only when alive with a current window that has an active pane. */
static int
cmd_find_session_usable(struct session *s)
{
	return session_alive(s) && s->curw != NULL && s->curw->window->active != NULL;
}

static struct session *
cmd_find_best_session_of(struct session **slist, u_int ssize, int flags)
{
	struct session *s, *best = NULL;

	if (slist != NULL) {
		for (u_int i = 0; i < ssize; i++) {
			if (cmd_find_session_usable(slist[i]) &&
			    cmd_find_session_better(slist[i], best, flags))
				best = slist[i];
		}
		return best;
	}
	RB_FOREACH(s, sessions, &sessions) {
		if (cmd_find_session_usable(s) && cmd_find_session_better(s, best, flags))
			best = s;
	}
	return best;
}

struct session *
cmd_find_best_session(int flags)
{
	return cmd_find_best_session_of(NULL, 0, flags);
}

/* The session's current winlink when it shows the window, else the lowest index showing it. */
static struct winlink *
cmd_find_best_winlink_with_window(struct cmd_find_state *fs)
{
	struct winlink *wl, *wl_loop;

	wl = NULL;
	if (fs->s->curw != NULL && fs->s->curw->window == fs->w)
		wl = fs->s->curw;
	else {
		RB_FOREACH(wl_loop, winlinks, &fs->s->windows) {
			if (wl_loop->window == fs->w) {
				wl = wl_loop;
				break;
			}
		}
	}
	if (wl == NULL)
		return NULL;
	fs->wl = wl;
	fs->idx = wl->idx;
	return wl;
}

static int
cmd_find_best_session_with_window(struct cmd_find_state *fs)
{
	struct session **slist = NULL, *s;
	u_int ssize = 0;

	RB_FOREACH(s, sessions, &sessions) {
		if (!session_has(s, fs->w))
			continue;
		slist = (struct session **)xreallocarray(slist, ssize + 1, sizeof *slist);
		slist[ssize++] = s;
	}
	if (ssize == 0) {
		free(slist);
		return -1;
	}
	fs->s = cmd_find_best_session_of(slist, ssize, fs->flags);
	free(slist);
	if (fs->s == NULL || cmd_find_best_winlink_with_window(fs) == NULL)
		return -1;
	return 0;
}

/* ---- finding the parts of a target ---- */

static int cmd_find_get_window(struct cmd_find_state *, const char *, int);

static int
cmd_find_get_session(struct cmd_find_state *fs, const char *session)
{
	struct session *s, *s_loop;
	struct client *c;

	if (*session == '$') {
		fs->s = session_find_by_id_str(session);
		return fs->s != NULL ? 0 : -1;
	}
	if ((fs->s = session_find(session)) != NULL)
		return 0;
	c = cmd_find_client(NULL, session, 1);
	if (c != NULL && c->session != NULL) {
		fs->s = c->session;
		return 0;
	}
	if (fs->flags & CMD_FIND_EXACT_SESSION)
		return -1;

	s = NULL;
	size_t len = strlen(session);
	RB_FOREACH(s_loop, sessions, &sessions) {
		if (strncmp(session, s_loop->name, len) == 0) {
			if (s != NULL)
				return -1;
			s = s_loop;
		}
	}
	if (s != NULL) {
		fs->s = s;
		return 0;
	}
	RB_FOREACH(s_loop, sessions, &sessions) {
		if (fnmatch(session, s_loop->name, 0) == 0) {
			if (s != NULL)
				return -1;
			s = s_loop;
		}
	}
	if (s != NULL) {
		fs->s = s;
		return 0;
	}
	return -1;
}

/* A "+N" or "-N" offset: N from 1 (the default) to INT_MAX; -1 for another suffix. */
static int
cmd_find_offset(const char *s, int *n)
{
	const char *errstr;

	if (s[1] == '\0') {
		*n = 1;
		return 0;
	}
	*n = (int)strtonum(s + 1, 1, INT_MAX, &errstr);
	return errstr == NULL ? 0 : -1;
}

static int
cmd_find_get_window_with_session(struct cmd_find_state *fs, const char *window)
{
	struct winlink *wl;
	const char *errstr;
	int idx, n, exact;
	struct session *s = fs->s;

	exact = (fs->flags & CMD_FIND_EXACT_WINDOW);

	fs->wl = s->curw;
	fs->w = fs->wl != NULL ? fs->wl->window : NULL;

	if (*window == '@') {
		fs->w = window_find_by_id_str(window);
		if (fs->w == NULL || !session_has(s, fs->w))
			return -1;
		return cmd_find_best_winlink_with_window(fs) != NULL ? 0 : -1;
	}

	if (!exact && (*window == '+' || *window == '-')) {
		if (cmd_find_offset(window, &n) != 0)
			return -1;
		if (fs->flags & CMD_FIND_WINDOW_INDEX) {
			if (fs->wl == NULL)
				return -1;
			if (*window == '+') {
				if (INT_MAX - fs->wl->idx < n)
					return -1;
				fs->idx = fs->wl->idx + n;
			} else {
				if (n > fs->wl->idx)
					return -1;
				fs->idx = fs->wl->idx - n;
			}
			return 0;
		}
		wl = NULL;
		if (fs->wl != NULL) {
			if (*window == '+')
				wl = winlink_next_by_number(fs->wl, s, n);
			else
				wl = winlink_previous_by_number(fs->wl, s, n);
		}
		if (wl != NULL) {
			fs->idx = wl->idx;
			fs->wl = wl;
			fs->w = wl->window;
			return 0;
		}
	}

	if (!exact) {
		if (strcmp(window, "!") == 0) {
			fs->wl = TAILQ_FIRST(&s->lastw);
			if (fs->wl == NULL)
				return -1;
			fs->idx = fs->wl->idx;
			fs->w = fs->wl->window;
			return 0;
		} else if (strcmp(window, "^") == 0) {
			fs->wl = RB_MIN(winlinks, &s->windows);
			if (fs->wl == NULL)
				return -1;
			fs->idx = fs->wl->idx;
			fs->w = fs->wl->window;
			return 0;
		} else if (strcmp(window, "$") == 0) {
			fs->wl = RB_MAX(winlinks, &s->windows);
			if (fs->wl == NULL)
				return -1;
			fs->idx = fs->wl->idx;
			fs->w = fs->wl->window;
			return 0;
		}
	}

	if (*window != '+' && *window != '-') {
		idx = (int)strtonum(window, 0, INT_MAX, &errstr);
		if (errstr == NULL) {
			fs->wl = winlink_find_by_index(&s->windows, idx);
			if (fs->wl != NULL) {
				fs->idx = fs->wl->idx;
				fs->w = fs->wl->window;
				return 0;
			}
			if (fs->flags & CMD_FIND_WINDOW_INDEX) {
				fs->idx = idx;
				return 0;
			}
		}
	}

	fs->wl = NULL;
	RB_FOREACH(wl, winlinks, &s->windows) {
		if (strcmp(window, wl->window->name) == 0) {
			if (fs->wl != NULL)
				return -1;
			fs->wl = wl;
		}
	}
	if (fs->wl == NULL && !exact) {
		size_t len = strlen(window);
		RB_FOREACH(wl, winlinks, &s->windows) {
			if (strncmp(window, wl->window->name, len) == 0) {
				if (fs->wl != NULL)
					return -1;
				fs->wl = wl;
			}
		}
		if (fs->wl == NULL) {
			RB_FOREACH(wl, winlinks, &s->windows) {
				if (fnmatch(window, wl->window->name, 0) == 0) {
					if (fs->wl != NULL)
						return -1;
					fs->wl = wl;
				}
			}
		}
	}
	if (fs->wl == NULL)
		return -1;
	fs->idx = fs->wl->idx;
	fs->w = fs->wl->window;
	return 0;
}

static int
cmd_find_get_pane_with_window(struct cmd_find_state *fs, const char *pane)
{
	const char *errstr;
	int idx, n;
	struct window *w = fs->w;
	struct window_pane *wp;

	if (strcmp(pane, "!") == 0) {
		fs->wp = TAILQ_FIRST(&w->last_panes);
		return fs->wp != NULL ? 0 : -1;
	}
	if (*pane == '%') {
		fs->wp = window_pane_find_by_id_str(pane);
		if (fs->wp == NULL || fs->wp->window != w)
			return -1;
		return 0;
	}
	if (strcmp(pane, "{up-of}") == 0 || strcmp(pane, "{down-of}") == 0 ||
	    strcmp(pane, "{left-of}") == 0 || strcmp(pane, "{right-of}") == 0) {
		if (w->active == NULL)
			return -1;
		if (pane[1] == 'u')
			fs->wp = window_pane_find_up(w->active);
		else if (pane[1] == 'd')
			fs->wp = window_pane_find_down(w->active);
		else if (pane[1] == 'l')
			fs->wp = window_pane_find_left(w->active);
		else
			fs->wp = window_pane_find_right(w->active);
		return fs->wp != NULL ? 0 : -1;
	}
	if (*pane == '+' || *pane == '-') {
		if (cmd_find_offset(pane, &n) != 0)
			return -1;
		wp = NULL;
		if (w->active != NULL) {
			if (*pane == '+')
				wp = window_pane_next_by_number(w, w->active, (u_int)n);
			else
				wp = window_pane_previous_by_number(w, w->active, (u_int)n);
		}
		if (wp != NULL) {
			fs->wp = wp;
			return 0;
		}
	}
	idx = (int)strtonum(pane, 0, INT_MAX, &errstr);
	if (errstr == NULL) {
		fs->wp = window_pane_at_index(w, (u_int)idx);
		if (fs->wp != NULL)
			return 0;
	}
	fs->wp = window_find_string(w, pane);
	return fs->wp != NULL ? 0 : -1;
}

static int
cmd_find_get_pane_with_session(struct cmd_find_state *fs, const char *pane)
{
	if (*pane == '%') {
		fs->wp = window_pane_find_by_id_str(pane);
		if (fs->wp == NULL)
			return -1;
		fs->w = fs->wp->window;
		return cmd_find_best_winlink_with_window(fs) != NULL ? 0 : -1;
	}
	fs->wl = fs->s->curw;
	fs->idx = fs->wl != NULL ? fs->wl->idx : -1;
	fs->w = fs->wl != NULL ? fs->wl->window : NULL;
	if (fs->w == NULL)
		return -1;
	return cmd_find_get_pane_with_window(fs, pane);
}

/* A window without a session part; only_window is set when it followed a ":". */
static int
cmd_find_get_window(struct cmd_find_state *fs, const char *window, int only_window)
{
	if (*window == '@') {
		fs->w = window_find_by_id_str(window);
		if (fs->w == NULL)
			return -1;
		return cmd_find_best_session_with_window(fs);
	}
	fs->s = fs->current->s;
	if (cmd_find_get_window_with_session(fs, window) == 0)
		return 0;
	if (!only_window && cmd_find_get_session(fs, window) == 0) {
		fs->wl = fs->s->curw;
		fs->w = fs->wl != NULL ? fs->wl->window : NULL;
		if (fs->wl != NULL && (~fs->flags & CMD_FIND_WINDOW_INDEX))
			fs->idx = fs->wl->idx;
		return fs->wl != NULL ? 0 : -1;
	}
	return -1;
}

/* A pane without a session part; only_pane is set when it followed a ".". */
static int
cmd_find_get_pane(struct cmd_find_state *fs, const char *pane, int only_pane)
{
	if (*pane == '%') {
		fs->wp = window_pane_find_by_id_str(pane);
		if (fs->wp == NULL)
			return -1;
		fs->w = fs->wp->window;
		return cmd_find_best_session_with_window(fs);
	}
	fs->s = fs->current->s;
	fs->wl = fs->current->wl;
	fs->idx = fs->current->idx;
	fs->w = fs->current->w;
	if (cmd_find_get_pane_with_window(fs, pane) == 0)
		return 0;
	if (!only_pane && cmd_find_get_window(fs, pane, 0) == 0) {
		fs->wp = fs->w->active;
		return fs->wp != NULL ? 0 : -1;
	}
	return -1;
}

/* ---- states ---- */

void
cmd_find_clear_state(struct cmd_find_state *fs, int flags)
{
	memset(fs, 0, sizeof *fs);
	fs->flags = flags;
	fs->idx = -1;
}

int
cmd_find_empty_state(struct cmd_find_state *fs)
{
	return fs->s == NULL && fs->wl == NULL && fs->w == NULL && fs->wp == NULL;
}

int
cmd_find_valid_state(struct cmd_find_state *fs)
{
	struct winlink *wl;

	if (fs->s == NULL || fs->wl == NULL || fs->w == NULL || fs->wp == NULL)
		return 0;
	if (!session_alive(fs->s))
		return 0;
	RB_FOREACH(wl, winlinks, &fs->s->windows) {
		if (wl->window == fs->w && wl == fs->wl)
			break;
	}
	if (wl == NULL)
		return 0;
	if (fs->w != fs->wl->window)
		return 0;
	return window_has_pane(fs->w, fs->wp);
}

void
cmd_find_copy_state(struct cmd_find_state *dst, struct cmd_find_state *src)
{
	dst->s = src->s;
	dst->wl = src->wl;
	dst->idx = src->idx;
	dst->w = src->w;
	dst->wp = src->wp;
}

void
cmd_find_log_state(const char *prefix, struct cmd_find_state *fs)
{
	if (log_get_level() == 0)
		return;
	if (fs->s != NULL)
		log_debug("%s: s=$%u %s", prefix, fs->s->id, fs->s->name);
	else
		log_debug("%s: s=none", prefix);
	if (fs->wl != NULL)
		log_debug("%s: wl=%u %d w=@%u %s", prefix, fs->wl->idx,
		    fs->wl->window == fs->w, fs->w->id, fs->w->name);
	else
		log_debug("%s: wl=none", prefix);
	if (fs->wp != NULL)
		log_debug("%s: wp=%%%u", prefix, fs->wp->id);
	else
		log_debug("%s: wp=none", prefix);
	if (fs->idx != -1)
		log_debug("%s: idx=%d", prefix, fs->idx);
	else
		log_debug("%s: idx=none", prefix);
}

void
cmd_find_from_session(struct cmd_find_state *fs, struct session *s, int flags)
{
	cmd_find_clear_state(fs, flags);
	fs->s = s;
	fs->wl = s->curw;
	fs->w = fs->wl != NULL ? fs->wl->window : NULL;
	fs->wp = fs->w != NULL ? fs->w->active : NULL;
	fs->idx = fs->wl != NULL ? fs->wl->idx : -1;
	cmd_find_log_state(__func__, fs);
}

void
cmd_find_from_winlink(struct cmd_find_state *fs, struct winlink *wl, int flags)
{
	cmd_find_clear_state(fs, flags);
	fs->s = wl->session;
	fs->wl = wl;
	fs->w = wl->window;
	fs->wp = wl->window->active;
	fs->idx = wl->idx;
	cmd_find_log_state(__func__, fs);
}

int
cmd_find_from_session_window(struct cmd_find_state *fs, struct session *s, struct window *w,
    int flags)
{
	cmd_find_clear_state(fs, flags);
	fs->s = s;
	fs->w = w;
	if (cmd_find_best_winlink_with_window(fs) == NULL) {
		cmd_find_clear_state(fs, flags);
		return -1;
	}
	fs->wp = fs->w->active;
	cmd_find_log_state(__func__, fs);
	return 0;
}

int
cmd_find_from_window(struct cmd_find_state *fs, struct window *w, int flags)
{
	cmd_find_clear_state(fs, flags);
	fs->w = w;
	if (cmd_find_best_session_with_window(fs) != 0) {
		cmd_find_clear_state(fs, flags);
		return -1;
	}
	fs->wp = fs->w->active;
	cmd_find_log_state(__func__, fs);
	return 0;
}

int
cmd_find_from_winlink_pane(struct cmd_find_state *fs, struct winlink *wl,
    struct window_pane *wp, int flags)
{
	cmd_find_clear_state(fs, flags);
	fs->s = wl->session;
	fs->wl = wl;
	fs->idx = wl->idx;
	fs->w = wl->window;
	fs->wp = wp;
	cmd_find_log_state(__func__, fs);
	return 0;
}

int
cmd_find_from_pane(struct cmd_find_state *fs, struct window_pane *wp, int flags)
{
	if (cmd_find_from_window(fs, wp->window, flags) != 0)
		return -1;
	fs->wp = wp;
	cmd_find_log_state(__func__, fs);
	return 0;
}

int
cmd_find_from_nothing(struct cmd_find_state *fs, int flags)
{
	cmd_find_clear_state(fs, flags);
	fs->s = cmd_find_best_session(flags);
	if (fs->s == NULL) {
		cmd_find_clear_state(fs, flags);
		return -1;
	}
	fs->wl = fs->s->curw;
	fs->idx = fs->wl->idx;
	fs->w = fs->wl->window;
	fs->wp = fs->w->active;
	cmd_find_log_state(__func__, fs);
	return 0;
}

int
cmd_find_from_client(struct cmd_find_state *fs, struct client *c, int flags)
{
	struct window_pane *wp;

	if (c == NULL)
		return cmd_find_from_nothing(fs, flags);
	if (c->session != NULL) {
		cmd_find_clear_state(fs, flags);
		fs->s = c->session;
		fs->wl = fs->s->curw;
		fs->w = fs->wl != NULL ? fs->wl->window : NULL;
		fs->wp = fs->w != NULL ? fs->w->active : NULL;
		fs->idx = fs->wl != NULL ? fs->wl->idx : -1;
		cmd_find_log_state(__func__, fs);
		return fs->wp != NULL ? 0 : -1;
	}
	wp = cmd_find_inside_pane(c);
	if (wp != NULL) {
		cmd_find_clear_state(fs, flags);
		fs->w = wp->window;
		if (cmd_find_best_session_with_window(fs) == 0) {
			fs->wl = fs->s->curw;
			fs->w = fs->wl->window;
			fs->wp = fs->w->active;
			cmd_find_log_state(__func__, fs);
			return 0;
		}
	}
	return cmd_find_from_nothing(fs, flags);
}

/* ---- clients ---- */

static struct client *
cmd_find_current_client(struct cmdq_item *item, int quiet)
{
	struct client *c = NULL, *found;
	struct session *s;
	struct window_pane *wp;
	struct cmd_find_state fs;

	if (item != NULL)
		c = cmdq_get_client(item);
	if (c != NULL && c->session != NULL)
		return c;

	found = NULL;
	if (c != NULL && (wp = cmd_find_inside_pane(c)) != NULL) {
		cmd_find_clear_state(&fs, CMD_FIND_QUIET);
		fs.w = wp->window;
		if (cmd_find_best_session_with_window(&fs) == 0)
			found = cmd_find_best_client(fs.s);
	} else {
		s = cmd_find_best_session(CMD_FIND_QUIET);
		if (s != NULL)
			found = cmd_find_best_client(s);
	}
	if (found == NULL && item != NULL && !quiet)
		cmdq_error(item, "no current client");
	log_debug("%s: no target, return %p", __func__, found);
	return found;
}

struct client *
cmd_find_client(struct cmdq_item *item, const char *target, int quiet)
{
	struct client *c;
	char *copy;
	size_t size;

	if (target == NULL)
		return cmd_find_current_client(item, quiet);
	copy = xstrdup(target);

	size = strlen(copy);
	if (size != 0 && copy[size - 1] == ':')
		copy[size - 1] = '\0';

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session == NULL)
			continue;
		if (c->name != NULL && strcmp(copy, c->name) == 0)
			break;
		if (c->ttyname == NULL || *c->ttyname == '\0')
			continue;
		if (strcmp(copy, c->ttyname) == 0)
			break;
		if (strncmp(c->ttyname, "/dev/", 5) != 0)
			continue;
		if (strcmp(copy, c->ttyname + 5) == 0)
			break;
	}
	if (c == NULL && !quiet && item != NULL)
		cmdq_error(item, "can't find client: %s", copy);
	free(copy);
	log_debug("%s: target %s, return %p", __func__, target, c);
	return c;
}

/* ---- resolving a target ---- */

/* Errors go to the item running the command; a lookup made for no item reports nothing. */
static void printflike(2, 3)
cmd_find_error(struct cmdq_item *item, const char *fmt, ...)
{
	va_list ap;
	char *msg;

	if (item == NULL)
		return;
	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);
	cmdq_error(item, "%s", msg);
	free(msg);
}

static const char *
cmd_find_flags_text(int flags)
{
	static char s[256];

	s[0] = '\0';
	if (flags & CMD_FIND_PREFER_UNATTACHED)
		strlcat(s, "PREFER_UNATTACHED,", sizeof s);
	if (flags & CMD_FIND_QUIET)
		strlcat(s, "QUIET,", sizeof s);
	if (flags & CMD_FIND_WINDOW_INDEX)
		strlcat(s, "WINDOW_INDEX,", sizeof s);
	if (flags & CMD_FIND_DEFAULT_MARKED)
		strlcat(s, "DEFAULT_MARKED,", sizeof s);
	if (flags & CMD_FIND_EXACT_SESSION)
		strlcat(s, "EXACT_SESSION,", sizeof s);
	if (flags & CMD_FIND_EXACT_WINDOW)
		strlcat(s, "EXACT_WINDOW,", sizeof s);
	if (flags & CMD_FIND_CANFAIL)
		strlcat(s, "CANFAIL,", sizeof s);
	if (*s == '\0')
		strlcpy(s, "NONE,", sizeof s);
	return s;
}

static void
cmd_find_take_current(struct cmd_find_state *fs, struct cmd_find_state *current)
{
	fs->s = current->s;
	fs->wl = current->wl;
	fs->idx = current->idx;
	fs->w = current->w;
	fs->wp = current->wp;
	if (fs->flags & CMD_FIND_WINDOW_INDEX)
		fs->idx = -1;
}

int
cmd_find_target(struct cmd_find_state *fs, struct cmdq_item *item, const char *target,
    enum cmd_find_type type, int flags)
{
	struct cmd_find_state current;
	struct client *c;
	char *colon, *period, *copy = NULL;
	const char *session, *window, *pane, *s;
	int window_only = 0, pane_only = 0;

	if (flags & CMD_FIND_CANFAIL)
		flags |= CMD_FIND_QUIET;

	if (type == CMD_FIND_PANE)
		s = "pane";
	else if (type == CMD_FIND_WINDOW)
		s = "window";
	else
		s = "session";
	log_debug("%s: target %s, type %s, item %p, flags %s", __func__,
	    target == NULL ? "none" : target, s, item, cmd_find_flags_text(flags));

	cmd_find_clear_state(fs, flags);

	if (cmd_find_valid_state(&marked_pane) && (flags & CMD_FIND_DEFAULT_MARKED)) {
		fs->current = &marked_pane;
		log_debug("%s: current is marked pane", __func__);
	} else if (item != NULL && cmd_find_valid_state(cmdq_get_current(item))) {
		fs->current = cmdq_get_current(item);
		log_debug("%s: current is from queue", __func__);
	} else if (cmd_find_from_client(&current, item != NULL ? cmdq_get_client(item) : NULL,
		       flags) == 0) {
		fs->current = &current;
		log_debug("%s: current is from client", __func__);
	} else {
		if (~flags & CMD_FIND_QUIET)
			cmd_find_error(item, "no current target");
		goto error;
	}
	if (!cmd_find_valid_state(fs->current))
		fatalx("invalid current find state");

	if (target == NULL || *target == '\0')
		goto current;

	if (strcmp(target, "@") == 0 || strcmp(target, "{active}") == 0 ||
	    strcmp(target, "{current}") == 0) {
		c = item != NULL ? cmdq_get_client(item) : NULL;
		if (c == NULL || c->session == NULL) {
			cmd_find_error(item, "no current client");
			goto error;
		}
		fs->s = c->session;
		fs->wl = fs->s->curw;
		fs->w = fs->wl->window;
		fs->wp = fs->w->active;
		goto found;
	}

	/* The mouse event of a key binding: none is ever recorded, so nothing is under it. */
	if (strcmp(target, "=") == 0 || strcmp(target, "{mouse}") == 0) {
		if (~flags & CMD_FIND_QUIET)
			cmd_find_error(item, "no mouse target");
		goto error;
	}

	if (strcmp(target, "~") == 0 || strcmp(target, "{marked}") == 0) {
		if (!cmd_find_valid_state(&marked_pane)) {
			if (~flags & CMD_FIND_QUIET)
				cmd_find_error(item, "no marked target");
			goto error;
		}
		cmd_find_copy_state(fs, &marked_pane);
		goto found;
	}

	copy = xstrdup(target);
	colon = strchr(copy, ':');
	if (colon != NULL)
		*colon++ = '\0';
	if (colon == NULL)
		period = strchr(copy, '.');
	else
		period = strchr(colon, '.');
	if (period != NULL)
		*period++ = '\0';

	session = window = pane = NULL;
	if (colon != NULL && period != NULL) {
		session = copy;
		window = colon;
		window_only = 1;
		pane = period;
		pane_only = 1;
	} else if (colon != NULL && period == NULL) {
		session = copy;
		window = colon;
		window_only = 1;
	} else if (colon == NULL && period != NULL) {
		window = copy;
		pane = period;
		pane_only = 1;
	} else {
		if (*copy == '$')
			session = copy;
		else if (*copy == '@')
			window = copy;
		else if (*copy == '%')
			pane = copy;
		else {
			switch (type) {
			case CMD_FIND_SESSION:
				session = copy;
				break;
			case CMD_FIND_WINDOW:
				window = copy;
				break;
			case CMD_FIND_PANE:
				pane = copy;
				break;
			}
		}
	}

	if (session != NULL && *session == '=') {
		session++;
		fs->flags |= CMD_FIND_EXACT_SESSION;
	}
	if (window != NULL && *window == '=') {
		window++;
		fs->flags |= CMD_FIND_EXACT_WINDOW;
	}

	if (session != NULL && *session == '\0')
		session = NULL;
	if (window != NULL && *window == '\0')
		window = NULL;
	if (pane != NULL && *pane == '\0')
		pane = NULL;

	if (window != NULL)
		window = cmd_find_map_table(cmd_find_window_table, window);
	if (pane != NULL)
		pane = cmd_find_map_table(cmd_find_pane_table, pane);

	if (session != NULL || window != NULL || pane != NULL) {
		log_debug("%s: target %s is %s%s%s%s%s%s", __func__, target,
		    session == NULL ? "" : "session ", session == NULL ? "" : session,
		    window == NULL ? "" : "window ", window == NULL ? "" : window,
		    pane == NULL ? "" : "pane ", pane == NULL ? "" : pane);
	}

	if (pane != NULL && (flags & CMD_FIND_WINDOW_INDEX)) {
		if (~flags & CMD_FIND_QUIET)
			cmd_find_error(item, "can't specify pane here");
		goto error;
	}

	if (session != NULL) {
		if (cmd_find_get_session(fs, session) != 0)
			goto no_session;

		if (window == NULL && pane == NULL) {
			fs->wl = fs->s->curw;
			fs->idx = -1;
			fs->w = fs->wl->window;
			fs->wp = fs->w->active;
			goto found;
		}
		if (window != NULL && pane == NULL) {
			if (cmd_find_get_window_with_session(fs, window) != 0)
				goto no_window;
			if (fs->wl != NULL)
				fs->wp = fs->wl->window->active;
			goto found;
		}
		if (window == NULL && pane != NULL) {
			if (cmd_find_get_pane_with_session(fs, pane) != 0)
				goto no_pane;
			goto found;
		}
		if (cmd_find_get_window_with_session(fs, window) != 0)
			goto no_window;
		if (fs->w == NULL || cmd_find_get_pane_with_window(fs, pane) != 0)
			goto no_pane;
		goto found;
	}

	if (window != NULL && pane != NULL) {
		if (cmd_find_get_window(fs, window, window_only) != 0)
			goto no_window;
		if (fs->w == NULL || cmd_find_get_pane_with_window(fs, pane) != 0)
			goto no_pane;
		goto found;
	}
	if (window != NULL && pane == NULL) {
		if (cmd_find_get_window(fs, window, window_only) != 0)
			goto no_window;
		if (fs->wl != NULL)
			fs->wp = fs->wl->window->active;
		goto found;
	}
	if (window == NULL && pane != NULL) {
		if (cmd_find_get_pane(fs, pane, pane_only) != 0)
			goto no_pane;
		goto found;
	}

current:
	cmd_find_take_current(fs, fs->current);
	goto found;

found:
	fs->current = NULL;
	cmd_find_log_state(__func__, fs);
	free(copy);
	return 0;

no_session:
	if (~flags & CMD_FIND_QUIET)
		cmd_find_error(item, "can't find session: %s", session);
	goto error;
no_window:
	if (~flags & CMD_FIND_QUIET)
		cmd_find_error(item, "can't find window: %s", window);
	goto error;
no_pane:
	if (~flags & CMD_FIND_QUIET)
		cmd_find_error(item, "can't find pane: %s", pane);
	goto error;

error:
	fs->current = NULL;
	log_debug("%s: error", __func__);
	free(copy);
	if (flags & CMD_FIND_CANFAIL)
		return 0;
	return -1;
}
