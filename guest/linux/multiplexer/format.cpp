// Format trees and their expansion: escapes, "#{...}" replacements with modifiers, single-letter
// aliases, "#[...]" styles passed through, time expansion, and the limits on time and nesting
// that keep a format built from options from running away.
#include <sys/utsname.h>

#include <ctype.h>
#include <fnmatch.h>
#include <libgen.h>
#include <math.h>
#include <regex.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>
#include <string>

#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/job.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/paste.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/sort.h"
#include "guest/linux/multiplexer/tty_term.h"

struct format_entry {
	char *value = nullptr;
	time_t time = 0;
	format_cb cb = nullptr;
};

struct format_tree {
	int type;
	struct client *c;
	struct session *s;
	struct winlink *wl;
	struct window *w;
	struct window_pane *wp;
	struct paste_buffer *pb;
	struct cmdq_item *item;
	struct client *client;
	int flags;
	u_int tag;
	std::map<std::string, format_entry> entries;
};

#define FORMAT_EXPAND_TIME 0x1
#define FORMAT_EXPAND_NOJOBS 0x2
#define FORMAT_EXPAND_INJOB 0x4

struct format_expand_state {
	struct format_tree *ft;
	u_int loop;
	uint64_t start;
	int flags;
	time_t time;
	struct tm tm;
};

static uint64_t
format_monotonic_ms(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}
uint64_t (*format_clock)(void) = format_monotonic_ms;

static const char *format_upper[26] = {
	NULL, NULL, NULL, "pane_id", NULL, "window_flags", NULL, "host", "window_index", NULL,
	NULL, NULL, NULL, NULL, NULL, "pane_index", NULL, NULL, "session_name", "pane_title",
	NULL, NULL, "window_name", NULL, NULL, NULL
};
static const char *format_lower[26] = {
	NULL, NULL, NULL, NULL, NULL, NULL, NULL, "host_short", NULL, NULL, NULL, NULL, NULL, NULL,
	NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL
};

static char *format_expand1(struct format_expand_state *, const char *);

/*
 * A cycling value is shown again 100 ms later: the status line is redrawn from a timer, not at
 * once, or every redraw would ask for the next one straight away.
 */
static void
format_cycle_timer(int, short, void *arg)
{
	struct client *c = (struct client *)arg;

	if (~c->flags & CLIENT_DEAD)
		server_status_client(c);
}

static void
format_arm_cycle_timer(struct client *c)
{
	struct timeval tv = { 0, 100000 };

	if (!event_initialized(&c->cycle_timer))
		evtimer_set(&c->cycle_timer, format_cycle_timer, c);
	if (!evtimer_pending(&c->cycle_timer, NULL))
		evtimer_add(&c->cycle_timer, &tv);
}

static void printflike(3, 4)
format_log1(struct format_expand_state *es, const char *from, const char *fmt, ...)
{
	struct format_tree *ft = es->ft;
	va_list ap;
	char *s;

	if (log_get_level() == 0 && ~ft->flags & FORMAT_VERBOSE)
		return;
	va_start(ap, fmt);
	xvasprintf(&s, fmt, ap);
	va_end(ap);
	log_debug("%s: %s", from, s);
	if (ft->item != NULL && (ft->flags & FORMAT_VERBOSE)) {
		static const char spaces[] = "          ";
		cmdq_print(ft->item, "#%.*s%s", (int)(es->loop > 10 ? 10 : es->loop), spaces, s);
	}
	free(s);
}
#define format_log(es, fmt, ...) format_log1(es, __func__, fmt, ##__VA_ARGS__)

static void
format_copy_state(struct format_expand_state *to, struct format_expand_state *from, int flags)
{
	to->ft = from->ft;
	to->loop = from->loop;
	to->start = from->start;
	to->time = from->time;
	memcpy(&to->tm, &from->tm, sizeof to->tm);
	to->flags = from->flags | flags;
}

static int
format_check_time(struct format_expand_state *es)
{
	uint64_t now = format_clock();

	if (now >= es->start && now - es->start >= FORMAT_TIME_LIMIT_MS) {
		format_log(es, "reached time limit (%llu)", (unsigned long long)(now - es->start));
		return 0;
	}
	return 1;
}

/* ---- trees and entries ---- */

struct format_tree *
format_create(struct client *c, struct cmdq_item *item, int tag, int flags)
{
	struct format_tree *ft = new format_tree();

	ft->type = FORMAT_NONE;
	if (c != NULL) {
		ft->client = c;
		ft->client->references++;
	}
	ft->item = item;
	ft->tag = (u_int)tag;
	ft->flags = flags;
	if (item != NULL)
		cmdq_merge_formats(item, ft);
	return ft;
}

void
format_free(struct format_tree *ft)
{
	for (auto &e : ft->entries)
		free(e.second.value);
	if (ft->client != NULL)
		server_client_unref(ft->client);
	delete ft;
}

void
format_add(struct format_tree *ft, const char *key, const char *fmt, ...)
{
	format_entry &fe = ft->entries[key];
	va_list ap;

	free(fe.value);
	fe.cb = nullptr;
	fe.time = 0;
	va_start(ap, fmt);
	xvasprintf(&fe.value, fmt, ap);
	va_end(ap);
}

void
format_add_time(struct format_tree *ft, const char *key, time_t t)
{
	format_entry &fe = ft->entries[key];

	free(fe.value);
	fe.value = nullptr;
	fe.cb = nullptr;
	fe.time = t;
}

void
format_add_callback(struct format_tree *ft, const char *key, format_cb cb)
{
	format_entry &fe = ft->entries[key];

	free(fe.value);
	fe.value = nullptr;
	fe.time = 0;
	fe.cb = cb;
}

void
format_merge(struct format_tree *ft, struct format_tree *from)
{
	for (auto &e : from->entries) {
		if (e.second.value != NULL)
			format_add(ft, e.first.c_str(), "%s", e.second.value);
	}
}

struct window_pane *
format_get_pane(struct format_tree *ft)
{
	return ft->wp;
}

int
format_true(const char *s)
{
	if (s != NULL && *s != '\0' && (s[0] != '0' || s[1] != '\0'))
		return 1;
	return 0;
}

/* ---- the variable table ---- */

static char *
format_printf(const char *fmt, ...) printflike(1, 2);
static char *
format_printf(const char *fmt, ...)
{
	va_list ap;
	char *s;

	va_start(ap, fmt);
	xvasprintf(&s, fmt, ap);
	va_end(ap);
	return s;
}
#define FLAG(cond) xstrdup((cond) ? "1" : "0")

/* A number of the tree's client (c), session (s), window (w) or pane (wp); none without it. */
#define FV_UINT(name, scope, value)                                                        \
	static char *fv_##name(struct format_tree *ft)                                     \
	{                                                                                  \
		return ft->scope != NULL ? format_printf("%u", (u_int)(value)) : NULL;     \
	}
#define FV_INT(name, scope, value)                                                         \
	static char *fv_##name(struct format_tree *ft)                                     \
	{                                                                                  \
		return ft->scope != NULL ? format_printf("%d", (int)(value)) : NULL;       \
	}

#define FV_FLAG(name, scope, condition)                                                    \
	static char *fv_##name(struct format_tree *ft)                                     \
	{                                                                                  \
		return ft->scope != NULL ? FLAG(condition) : NULL;                         \
	}
#define FV_STRING(name, scope, value)                                                      \
	static char *fv_##name(struct format_tree *ft)                                     \
	{                                                                                  \
		return ft->scope != NULL ? xstrdup(value) : NULL;                          \
	}
#define FV_TIME(name, scope, seconds)                                                      \
	static time_t *fv_##name(struct format_tree *ft)                                   \
	{                                                                                  \
		if (ft->scope == NULL)                                                     \
			return NULL;                                                       \
		fv_time = (seconds);                                                       \
		return &fv_time;                                                           \
	}

static char *
fv_host(struct format_tree *)
{
	char host[256];

	if (gethostname(host, sizeof host) != 0)
		return xstrdup("");
	host[sizeof host - 1] = '\0';
	return xstrdup(host);
}

static char *
fv_host_short(struct format_tree *ft)
{
	char *host = fv_host(ft), *cp;

	if ((cp = strchr(host, '.')) != NULL)
		*cp = '\0';
	return host;
}

static char *fv_pid(struct format_tree *) { return format_printf("%ld", (long)getpid()); }
static char *fv_uid(struct format_tree *) { return format_printf("%ld", (long)getuid()); }
static char *fv_version(struct format_tree *) { return xstrdup(VUZI_VERSION); }
static char *fv_sixel_support(struct format_tree *) { return xstrdup("0"); }
static char *
fv_socket_path(struct format_tree *)
{
	return xstrdup(socket_path != NULL ? socket_path : "");
}
static char *
fv_user(struct format_tree *)
{
	const struct vuzi_passwd *pw = vuzi_getpwuid(getuid());

	return pw != NULL ? xstrdup(pw->name) : NULL;
}
static char *
fv_server_sessions(struct format_tree *)
{
	struct session *s;
	u_int n = 0;

	RB_FOREACH(s, sessions, &sessions)
		n++;
	return format_printf("%u", n);
}
static char *
fv_config_files(struct format_tree *)
{
	std::string out;

	for (u_int i = 0; i < cfg_nfiles; i++) {
		if (i != 0)
			out += ',';
		out += cfg_files[i];
	}
	return xstrdup(out.c_str());
}

static char *
fv_client_name(struct format_tree *ft)
{
	return ft->c != NULL && ft->c->name != NULL ? xstrdup(ft->c->name) : NULL;
}
static char *
fv_client_pid(struct format_tree *ft)
{
	return ft->c != NULL ? format_printf("%ld", (long)ft->c->pid) : NULL;
}
static char *
fv_client_tty(struct format_tree *ft)
{
	return ft->c != NULL && ft->c->ttyname != NULL ? xstrdup(ft->c->ttyname) : NULL;
}
static char *
fv_client_termname(struct format_tree *ft)
{
	return ft->c != NULL && ft->c->term_name != NULL ? xstrdup(ft->c->term_name) : NULL;
}
static char *
fv_client_termtype(struct format_tree *ft)
{
	if (ft->c == NULL)
		return NULL;
	return xstrdup(ft->c->term_type != NULL ? ft->c->term_type : "");
}
FV_UINT(client_width, c, ft->c->tty.sx)
static char *
fv_client_height(struct format_tree *ft)
{
	if (ft->c == NULL || (~ft->c->tty.flags & TTY_STARTED))
		return NULL;
	return format_printf("%u", ft->c->tty.sy);
}
static char *
fv_client_session(struct format_tree *ft)
{
	return ft->c != NULL && ft->c->session != NULL ? xstrdup(ft->c->session->name) : NULL;
}
static char *
fv_client_last_session(struct format_tree *ft)
{
	if (ft->c == NULL || ft->c->last_session == NULL || !session_alive(ft->c->last_session))
		return NULL;
	return xstrdup(ft->c->last_session->name);
}
static char *
fv_client_key_table(struct format_tree *ft)
{
	return ft->c != NULL && ft->c->keytable != NULL ? xstrdup(ft->c->keytable->name) : NULL;
}
static char *
fv_client_prefix(struct format_tree *ft)
{
	if (ft->c == NULL || ft->c->keytable == NULL)
		return NULL;
	return FLAG(strcmp(ft->c->keytable->name, server_client_get_key_table(ft->c)) != 0);
}
FV_STRING(client_flags, c, server_client_get_flags(ft->c))
FV_FLAG(client_readonly, c, ft->c->flags & CLIENT_READONLY)
FV_FLAG(client_utf8, c, ft->c->flags & CLIENT_UTF8)
FV_FLAG(client_control_mode, c, ft->c->flags & CLIENT_CONTROL)
static time_t fv_time;
FV_TIME(client_activity, c, ft->c->activity_time.tv_sec)
FV_TIME(client_created, c, ft->c->creation_time.tv_sec)

FV_STRING(session_name, s, ft->s->name)
static char *
fv_session_id(struct format_tree *ft)
{
	return ft->s != NULL ? format_printf("$%u", ft->s->id) : NULL;
}
FV_STRING(session_path, s, ft->s->cwd != NULL ? ft->s->cwd : "")
FV_UINT(session_windows, s, winlink_count(&ft->s->windows))
FV_UINT(session_attached, s, ft->s->attached)
FV_FLAG(session_many_attached, s, ft->s->attached > 1)
static char *
fv_session_active(struct format_tree *ft)
{
	if (ft->s == NULL || ft->c == NULL)
		return NULL;
	return FLAG(ft->c->session == ft->s);
}
FV_FLAG(session_format, s, ft->type == 1)
static char *
fv_session_attached_list(struct format_tree *ft)
{
	struct client *loop;
	std::string out;

	if (ft->s == NULL)
		return NULL;
	TAILQ_FOREACH(loop, &clients, entry) {
		if (loop->session == ft->s && loop->name != NULL) {
			if (!out.empty())
				out += ',';
			out += loop->name;
		}
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
static char *
fv_session_alert(struct format_tree *ft)
{
	struct winlink *wl;
	int alerts = 0;
	std::string out;

	if (ft->s == NULL)
		return NULL;
	RB_FOREACH(wl, winlinks, &ft->s->windows) {
		if ((wl->flags & WINLINK_ACTIVITY) && !(alerts & WINLINK_ACTIVITY))
			out += '#';
		if ((wl->flags & WINLINK_BELL) && !(alerts & WINLINK_BELL))
			out += '!';
		if ((wl->flags & WINLINK_SILENCE) && !(alerts & WINLINK_SILENCE))
			out += '~';
		alerts |= wl->flags & WINLINK_ALERTFLAGS;
	}
	return xstrdup(out.c_str());
}
static char *
fv_session_stack(struct format_tree *ft)
{
	struct winlink *wl;
	std::string out;

	if (ft->s == NULL || ft->s->curw == NULL)
		return NULL;
	out = std::to_string(ft->s->curw->idx);
	TAILQ_FOREACH(wl, &ft->s->lastw, sentry)
		out += "," + std::to_string(wl->idx);
	return xstrdup(out.c_str());
}
static char *
fv_active_window_index(struct format_tree *ft)
{
	if (ft->s == NULL || ft->s->curw == NULL)
		return NULL;
	return format_printf("%u", (u_int)ft->s->curw->idx);
}
static char *
fv_last_window_index(struct format_tree *ft)
{
	struct winlink *wl;

	if (ft->s == NULL || (wl = RB_MAX(winlinks, &ft->s->windows)) == NULL)
		return NULL;
	return format_printf("%u", (u_int)wl->idx);
}
FV_TIME(session_created, s, ft->s->creation_time.tv_sec)
FV_TIME(session_activity, s, ft->s->activity_time.tv_sec)
FV_TIME(session_last_attached, s, ft->s->last_attached_time.tv_sec)

static char *
fv_window_index(struct format_tree *ft)
{
	return ft->wl != NULL ? format_printf("%d", ft->wl->idx) : NULL;
}
FV_FLAG(window_active, wl, ft->wl == ft->wl->session->curw)
FV_STRING(window_flags, wl, window_printable_flags(ft->wl, 1))
FV_STRING(window_raw_flags, wl, window_printable_flags(ft->wl, 0))
FV_FLAG(window_activity_flag, wl, ft->wl->flags & WINLINK_ACTIVITY)
FV_FLAG(window_bell_flag, wl, ft->wl->flags & WINLINK_BELL)
FV_FLAG(window_silence_flag, wl, ft->wl->flags & WINLINK_SILENCE)
static char *
fv_window_last_flag(struct format_tree *ft)
{
	if (ft->wl == NULL)
		return NULL;
	return FLAG(ft->wl == TAILQ_FIRST(&ft->wl->session->lastw));
}
static char *
fv_window_start_flag(struct format_tree *ft)
{
	if (ft->wl == NULL)
		return NULL;
	return FLAG(ft->wl == RB_MIN(winlinks, &ft->wl->session->windows));
}
static char *
fv_window_end_flag(struct format_tree *ft)
{
	if (ft->wl == NULL)
		return NULL;
	return FLAG(ft->wl == RB_MAX(winlinks, &ft->wl->session->windows));
}
static char *
fv_window_stack_index(struct format_tree *ft)
{
	struct winlink *wl;
	u_int idx = 0;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(wl, &ft->wl->session->lastw, sentry) {
		idx++;
		if (wl == ft->wl)
			return format_printf("%u", idx);
	}
	return xstrdup("0");
}
FV_STRING(window_name, w, ft->w->name)
static char *
fv_window_id(struct format_tree *ft)
{
	return ft->w != NULL ? format_printf("@%u", ft->w->id) : NULL;
}
FV_UINT(window_width, w, ft->w->sx)
FV_UINT(window_height, w, ft->w->sy)
FV_UINT(window_panes, w, window_count_panes(ft->w, 1))
FV_FLAG(window_zoomed_flag, w, ft->w->flags & WINDOW_ZOOMED)
FV_FLAG(window_format, w, ft->type == 2)
/* Control clients that did not ask for the new layouts read only the classic form. */
static int
format_classic_layout(struct format_tree *ft)
{
	return ft->c != NULL && (ft->c->flags & CLIENT_CONTROL) &&
	    (~ft->c->flags & CLIENT_NEWLAYOUTS);
}
static char *
fv_window_layout(struct format_tree *ft)
{
	struct layout_cell *lc;

	if (ft->w == NULL)
		return NULL;
	lc = ft->w->saved_layout_root != NULL ? ft->w->saved_layout_root : ft->w->layout_root;
	return lc != NULL ? layout_to_string(ft->w, lc, format_classic_layout(ft)) : NULL;
}
static char *
fv_window_visible_layout(struct format_tree *ft)
{
	if (ft->w == NULL || ft->w->layout_root == NULL)
		return NULL;
	return layout_to_string(ft->w, ft->w->layout_root, format_classic_layout(ft));
}
FV_TIME(window_activity, w, ft->w->activity_time.tv_sec)

static char *
fv_pane_id(struct format_tree *ft)
{
	return ft->wp != NULL ? format_printf("%%%u", ft->wp->id) : NULL;
}
static char *
fv_pane_index(struct format_tree *ft)
{
	u_int idx;

	if (ft->wp == NULL || window_pane_index(ft->wp, &idx) != 0)
		return NULL;
	return format_printf("%u", idx);
}
FV_STRING(pane_title, wp, ft->wp->base.title)
FV_FLAG(pane_active, wp, ft->wp == ft->wp->window->active)
FV_UINT(pane_width, wp, ft->wp->sx)
FV_UINT(pane_height, wp, ft->wp->sy)
FV_INT(pane_left, wp, ft->wp->xoff)
FV_INT(pane_top, wp, ft->wp->yoff)
FV_INT(pane_right, wp, ft->wp->xoff + (int)ft->wp->sx - 1)
FV_INT(pane_bottom, wp, ft->wp->yoff + (int)ft->wp->sy - 1)
FV_FLAG(pane_at_left, wp, ft->wp->xoff == 0)
static char *
fv_pane_at_right(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	return FLAG(ft->wp->xoff + ft->wp->sx >= ft->wp->window->sx);
}
static char *
fv_pane_pid(struct format_tree *ft)
{
	return ft->wp != NULL && ft->wp->fd != -1 ? format_printf("%ld", (long)ft->wp->pid) : NULL;
}
FV_STRING(pane_tty, wp, ft->wp->tty)
FV_FLAG(pane_dead, wp, ft->wp->flags & PANE_EXITED)
static char *
fv_pane_dead_status(struct format_tree *ft)
{
	if (ft->wp == NULL || !(ft->wp->flags & PANE_STATUSREADY) || !WIFEXITED(ft->wp->status))
		return NULL;
	return format_printf("%d", WEXITSTATUS(ft->wp->status));
}
static char *
fv_pane_dead_signal(struct format_tree *ft)
{
	if (ft->wp == NULL || !(ft->wp->flags & PANE_STATUSREADY) || !WIFSIGNALED(ft->wp->status))
		return NULL;
	return xstrdup(sigabbrev_np(WTERMSIG(ft->wp->status)) != NULL ?
	    sigabbrev_np(WTERMSIG(ft->wp->status)) : "");
}
static char *
fv_pane_in_mode(struct format_tree *ft)
{
	struct window_mode_entry *wme;
	u_int n = 0;

	if (ft->wp == NULL)
		return NULL;
	TAILQ_FOREACH(wme, &ft->wp->modes, entry)
		n++;
	return format_printf("%u", n);
}
FV_FLAG(pane_input_off, wp, ft->wp->flags & PANE_INPUTOFF)
FV_STRING(pane_flags, wp, window_pane_printable_flags(ft->wp))
FV_FLAG(pane_format, wp, ft->type == 3)
FV_FLAG(pane_zoomed_flag, wp, ft->wp->flags & PANE_ZOOMED)
FV_FLAG(pane_last, wp, ft->wp == TAILQ_FIRST(&ft->wp->window->last_panes))
static char *
fv_pane_path(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	return xstrdup(ft->wp->base.path != NULL ? ft->wp->base.path : "");
}
static char *
fv_pane_start_path(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	return xstrdup(ft->wp->cwd != NULL ? ft->wp->cwd : "");
}
static char *
fv_pane_start_command(struct format_tree *ft)
{
	std::string out;

	if (ft->wp == NULL)
		return NULL;
	for (int i = 0; i < ft->wp->argc; i++) {
		if (i != 0)
			out += ' ';
		out += ft->wp->argv[i];
	}
	return xstrdup(out.c_str());
}
static char *
fv_pane_start_command_list(struct format_tree *ft)
{
	std::string out;

	if (ft->wp == NULL)
		return NULL;
	for (int i = 0; i < ft->wp->argc; i++) {
		if (i != 0)
			out += ' ';
		out += '\'';
		for (const char *cp = ft->wp->argv[i]; *cp != '\0'; cp++) {
			if (*cp == '\'')
				out += "'\\''";
			else
				out += *cp;
		}
		out += '\'';
	}
	return xstrdup(out.c_str());
}
static char *
fv_pane_current_command(struct format_tree *ft)
{
	char *name;

	if (ft->wp == NULL || ft->wp->shell == NULL)
		return NULL;
	if (ft->wp->fd != -1 && (name = osdep_get_name(ft->wp->fd, ft->wp->tty)) != NULL &&
	    *name != '\0')
		return name;
	if (ft->wp->argc != 0)
		return fv_pane_start_command(ft);
	return xstrdup(ft->wp->shell);
}
static char *
fv_pane_current_path(struct format_tree *ft)
{
	const char *cwd;

	if (ft->wp == NULL || ft->wp->fd == -1)
		return NULL;
	/* The platform answers in a buffer of its own; the caller frees what it gets. */
	if ((cwd = osdep_get_cwd(ft->wp->fd)) == NULL)
		return NULL;
	return xstrdup(cwd);
}
FV_UINT(cursor_x, wp, ft->wp->base.cx)
FV_UINT(cursor_y, wp, ft->wp->base.cy)
FV_UINT(history_size, wp, ft->wp->base.grid->hsize)
FV_UINT(history_limit, wp, ft->wp->base.grid->hlimit)
FV_FLAG(alternate_on, wp, ft->wp->base.saved_grid != NULL)
FV_UINT(scroll_region_upper, wp, ft->wp->base.rupper)
FV_UINT(scroll_region_lower, wp, ft->wp->base.rlower)
static char *
fv_pane_private_modes(struct format_tree *ft)
{
	static const struct {
		int mode;
		u_int number;
	} modes[] = {
		{ MODE_KCURSOR, 1 }, { MODE_ORIGIN, 6 }, { MODE_WRAP, 7 }, { MODE_CURSOR, 25 },
		{ MODE_MOUSE_STANDARD, 1000 }, { MODE_MOUSE_BUTTON, 1002 },
		{ MODE_MOUSE_ALL, 1003 }, { MODE_FOCUSON, 1004 }, { MODE_MOUSE_UTF8, 1005 },
		{ MODE_MOUSE_SGR, 1006 }, { MODE_BRACKETPASTE, 2004 }, { MODE_SYNC, 2026 },
		{ MODE_THEME_UPDATES, 2031 },
	};
	std::string out;
	int mode;

	if (ft->wp == NULL)
		return NULL;
	mode = ft->wp->base.mode;
	for (size_t i = 0; i < nitems(modes); i++) {
		if (modes[i].number == 25 && (mode & MODE_CURSOR_BLINKING) &&
		    (mode & MODE_CURSOR_BLINKING_SET))
			out += out.empty() ? "12" : ",12";
		if (mode & modes[i].mode) {
			if (!out.empty())
				out += ',';
			out += std::to_string(modes[i].number);
		}
	}
	return xstrdup(out.c_str());
}
static char *
fv_pane_tabs(struct format_tree *ft)
{
	std::string out;

	if (ft->wp == NULL || ft->wp->base.tabs == NULL)
		return NULL;
	for (u_int i = 0; i < screen_size_x(&ft->wp->base); i++) {
		if (bit_test(ft->wp->base.tabs, i)) {
			if (!out.empty())
				out += ',';
			out += std::to_string(i);
		}
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
static time_t *
fv_pane_last_output_time(struct format_tree *ft)
{
	if (ft->wp == NULL || ft->wp->last_output_time == 0)
		return NULL;
	fv_time = ft->wp->last_output_time;
	return &fv_time;
}
static char *
fv_pane_output_generation(struct format_tree *ft)
{
	return ft->wp != NULL ? format_printf("%llu", (unsigned long long)ft->wp->output_generation) :
				NULL;
}

FV_STRING(buffer_name, pb, paste_buffer_name(ft->pb))
static char *
fv_buffer_size(struct format_tree *ft)
{
	size_t size;

	if (ft->pb == NULL)
		return NULL;
	paste_buffer_data(ft->pb, &size);
	return format_printf("%zu", size);
}
static char *
fv_buffer_sample(struct format_tree *ft)
{
	return ft->pb != NULL ? paste_make_sample(ft->pb) : NULL;
}
FV_TIME(buffer_created, pb, paste_buffer_created(ft->pb))
static time_t *
fv_start_time(struct format_tree *)
{
	fv_time = start_time.tv_sec;
	return &fv_time;
}

/* More variables: each gives none when its scope is missing from the tree. */
#define PANE_MODE_FLAG(fname, bits)                                                          \
	static char *fv_##fname(struct format_tree *ft)                                     \
	{                                                                                   \
		return ft->wp != NULL ? FLAG(ft->wp->screen->mode & (bits)) : NULL;         \
	}
PANE_MODE_FLAG(bracket_paste_flag, MODE_BRACKETPASTE)
PANE_MODE_FLAG(cursor_blinking, MODE_CURSOR_BLINKING)
PANE_MODE_FLAG(cursor_flag, MODE_CURSOR)
PANE_MODE_FLAG(insert_flag, MODE_INSERT)
PANE_MODE_FLAG(keypad_cursor_flag, MODE_KCURSOR)
PANE_MODE_FLAG(keypad_flag, MODE_KKEYPAD)
PANE_MODE_FLAG(origin_flag, MODE_ORIGIN)
PANE_MODE_FLAG(wrap_flag, MODE_WRAP)
PANE_MODE_FLAG(synchronized_output_flag, MODE_SYNC)
PANE_MODE_FLAG(mouse_all_flag, MODE_MOUSE_ALL)
PANE_MODE_FLAG(mouse_button_flag, MODE_MOUSE_BUTTON)
PANE_MODE_FLAG(mouse_standard_flag, MODE_MOUSE_STANDARD)
PANE_MODE_FLAG(mouse_sgr_flag, MODE_MOUSE_SGR)
PANE_MODE_FLAG(mouse_utf8_flag, MODE_MOUSE_UTF8)
PANE_MODE_FLAG(mouse_any_flag, ALL_MOUSE_MODES)
PANE_MODE_FLAG(cursor_very_visible, MODE_CURSOR_VERY_VISIBLE)

static int
format_marked(void)
{
	return cmd_find_valid_state(&marked_pane);
}

static char *
fv_cursor_shape(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	switch (ft->wp->screen->cstyle) {
	case SCREEN_CURSOR_BLOCK:
		return xstrdup("block");
	case SCREEN_CURSOR_UNDERLINE:
		return xstrdup("underline");
	case SCREEN_CURSOR_BAR:
		return xstrdup("bar");
	default:
		return xstrdup("default");
	}
}
static char *
fv_cursor_colour(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	int c = ft->wp->screen->ccolour != -1 ? ft->wp->screen->ccolour :
						ft->wp->screen->default_ccolour;
	return xstrdup(colour_tostring(c));
}
static char *
fv_cursor_character(struct format_tree *ft)
{
	struct grid_cell gc;

	if (ft->wp == NULL)
		return NULL;
	grid_view_get_cell(ft->wp->base.grid, ft->wp->base.cx, ft->wp->base.cy, &gc);
	if (gc.flags & GRID_FLAG_PADDING)
		return NULL;
	return xstrndup((const char *)gc.data.data, gc.data.size);
}
FV_UINT(alternate_saved_x, wp, ft->wp->base.saved_cx)
FV_UINT(alternate_saved_y, wp, ft->wp->base.saved_cy)
FV_UINT(history_added, wp, ft->wp->base.grid->hadded)
FV_UINT(history_collected, wp, ft->wp->base.grid->hcollected)
FV_UINT(history_generation, wp, ft->wp->base.grid->generation)
static void
format_history_sizes(struct grid *gd, u_int *lines, size_t *cells, size_t *extended)
{
	*lines = gd->hsize + gd->sy;
	*cells = 0;
	*extended = 0;
	for (u_int i = 0; i < *lines; i++) {
		*cells += gd->linedata[i].cellsize;
		*extended += gd->linedata[i].extdsize;
	}
}
static char *
fv_history_bytes(struct format_tree *ft)
{
	u_int lines;
	size_t cells, extended;

	if (ft->wp == NULL)
		return NULL;
	format_history_sizes(ft->wp->base.grid, &lines, &cells, &extended);
	return format_printf("%zu", cells * 5 + extended * 23 + (size_t)lines * 40);
}
static char *
fv_history_all_bytes(struct format_tree *ft)
{
	u_int lines;
	size_t cells, extended;

	if (ft->wp == NULL)
		return NULL;
	format_history_sizes(ft->wp->base.grid, &lines, &cells, &extended);
	return format_printf("%u,%zu,%zu,%zu,%zu,%zu", lines, (size_t)lines * 40, cells, cells * 5,
	    extended, extended * 23);
}
static int
format_pane_status_position(struct window_pane *wp)
{
	/* 0 off, 1 top, 2 bottom: the window's border status line. */
	return (int)options_get_number(wp->window->options, "pane-border-status");
}
static char *
fv_pane_at_top(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	int status = format_pane_status_position(ft->wp);
	return format_printf("%d", ft->wp->yoff == (status == 1 ? 1 : 0));
}
static char *
fv_pane_at_bottom(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	int status = format_pane_status_position(ft->wp);
	int bottom = (int)ft->wp->window->sy - (status == 2 ? 1 : 0);
	return format_printf("%d", ft->wp->yoff + (int)ft->wp->sy == bottom);
}
FV_STRING(pane_fg, wp, colour_tostring(ft->wp->palette.fg))
FV_STRING(pane_bg, wp, colour_tostring(ft->wp->palette.bg))
static char *
fv_pane_command_running(struct format_tree *ft)
{
	return ft->wp != NULL ? format_printf("%d", (ft->wp->flags & PANE_COMMANDRUNNING) != 0) :
				NULL;
}
static char *
fv_pane_command_status(struct format_tree *ft)
{
	if (ft->wp == NULL || ft->wp->command_status == -1)
		return NULL;
	return format_printf("%d", ft->wp->command_status);
}
static char *
fv_pane_command_duration(struct format_tree *ft)
{
	time_t end, d;

	if (ft->wp == NULL || ft->wp->command_start_time == 0)
		return NULL;
	if (ft->wp->flags & PANE_COMMANDRUNNING)
		end = time(NULL);
	else
		end = ft->wp->command_end_time;
	d = end - ft->wp->command_start_time;
	return format_printf("%lld", (long long)(d < 0 ? 0 : d));
}
static time_t *
fv_pane_command_start_time(struct format_tree *ft)
{
	if (ft->wp == NULL || ft->wp->command_start_time == 0)
		return NULL;
	fv_time = ft->wp->command_start_time;
	return &fv_time;
}
static time_t *
fv_pane_command_end_time(struct format_tree *ft)
{
	if (ft->wp == NULL || ft->wp->command_end_time == 0)
		return NULL;
	fv_time = ft->wp->command_end_time;
	return &fv_time;
}
static time_t *
fv_pane_last_prompt_time(struct format_tree *ft)
{
	if (ft->wp == NULL || ft->wp->last_prompt_time == 0)
		return NULL;
	fv_time = ft->wp->last_prompt_time;
	return &fv_time;
}
static time_t *
fv_pane_dead_time(struct format_tree *ft)
{
	if (ft->wp == NULL || (~ft->wp->flags & PANE_STATUSDRAWN))
		return NULL;
	fv_time = ft->wp->dead_time.tv_sec;
	return &fv_time;
}
FV_FLAG(pane_floating_flag, wp, window_pane_is_floating(ft->wp))
static char *
fv_pane_key_mode(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	if (ft->wp->screen->mode & MODE_KEYS_EXTENDED)
		return xstrdup("Ext 1");
	if (ft->wp->screen->mode & MODE_KEYS_EXTENDED_2)
		return xstrdup("Ext 2");
	return xstrdup("VT10x");
}
FV_FLAG(pane_marked, wp, format_marked() && marked_pane.wp == ft->wp)
FV_FLAG(pane_marked_set, wp, format_marked())
FV_FLAG(pane_modal_flag, wp, ft->wp->window->modal == ft->wp)
FV_INT(pane_pb_progress, wp, (int)ft->wp->base.progress_value)
static char *
fv_pane_pb_state(struct format_tree *ft)
{
	static const char *states[] = { "hidden", "normal", "error", "indeterminate", "paused" };

	if (ft->wp == NULL || ft->wp->base.progress_state >= nitems(states))
		return NULL;
	return xstrdup(states[ft->wp->base.progress_state]);
}
FV_FLAG(pane_pipe, wp, ft->wp->pipe_fd != -1)
static char *
fv_pane_search_string(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	return xstrdup(ft->wp->searchstr != NULL ? ft->wp->searchstr : "");
}
static char *
fv_pane_synchronized(struct format_tree *ft)
{
	if (ft->wp == NULL)
		return NULL;
	return FLAG(options_get_number(ft->wp->options, "synchronize-panes"));
}
FV_FLAG(pane_unseen_changes, wp, ft->wp->flags & PANE_UNSEENCHANGES)
static char *
fv_pane_unzoomed_width(struct format_tree *ft)
{
	struct layout_cell *lc;

	if (ft->wp == NULL)
		return NULL;
	lc = (ft->wp->window->flags & WINDOW_ZOOMED) ? ft->wp->saved_layout_cell :
						      ft->wp->layout_cell;
	return lc != NULL ? format_printf("%u", lc->sx) : NULL;
}
static char *
fv_pane_unzoomed_height(struct format_tree *ft)
{
	struct layout_cell *lc;

	if (ft->wp == NULL)
		return NULL;
	lc = (ft->wp->window->flags & WINDOW_ZOOMED) ? ft->wp->saved_layout_cell :
						      ft->wp->layout_cell;
	return lc != NULL ? format_printf("%u", lc->sy) : NULL;
}
static char *
fv_pane_z(struct format_tree *ft)
{
	u_int z;

	if (ft->wp == NULL || window_pane_z_index(ft->wp, &z) != 0)
		return NULL;
	return format_printf("%u", z);
}
static char *
fv_pane_mode(struct format_tree *ft)
{
	struct window_mode_entry *wme;

	if (ft->wp == NULL)
		return NULL;
	wme = TAILQ_FIRST(&ft->wp->modes);
	return wme != NULL ? xstrdup(wme->mode->name) : NULL;
}

static char *
fv_session_flag(struct format_tree *ft, int flag)
{
	struct winlink *wl;

	if (ft->s == NULL)
		return NULL;
	RB_FOREACH(wl, winlinks, &ft->s->windows) {
		if (wl->flags & flag)
			return xstrdup("1");
	}
	return xstrdup("0");
}
static char *
fv_session_activity_flag(struct format_tree *ft)
{
	return fv_session_flag(ft, WINLINK_ACTIVITY);
}
static char *
fv_session_bell_flag(struct format_tree *ft)
{
	return fv_session_flag(ft, WINLINK_BELL);
}
static char *
fv_session_silence_flag(struct format_tree *ft)
{
	return fv_session_flag(ft, WINLINK_SILENCE);
}
static char *
fv_session_alerts(struct format_tree *ft)
{
	struct winlink *wl;
	std::string out;

	if (ft->s == NULL)
		return NULL;
	RB_FOREACH(wl, winlinks, &ft->s->windows) {
		if ((wl->flags & WINLINK_ALERTFLAGS) == 0)
			continue;
		if (!out.empty())
			out += ',';
		out += std::to_string(wl->idx);
		if (wl->flags & WINLINK_ACTIVITY)
			out += '#';
		if (wl->flags & WINLINK_BELL)
			out += '!';
		if (wl->flags & WINLINK_SILENCE)
			out += '~';
	}
	return xstrdup(out.substr(0, 1023).c_str());
}
FV_FLAG(session_grouped, s, session_group_contains(ft->s) != NULL)
static char *
fv_session_group(struct format_tree *ft)
{
	struct session_group *sg;

	if (ft->s == NULL || (sg = session_group_contains(ft->s)) == NULL)
		return NULL;
	return xstrdup(sg->name);
}
static char *
fv_session_group_size(struct format_tree *ft)
{
	struct session_group *sg;

	if (ft->s == NULL || (sg = session_group_contains(ft->s)) == NULL)
		return NULL;
	return format_printf("%u", session_group_count(sg));
}
static char *
fv_session_group_attached(struct format_tree *ft)
{
	struct session_group *sg;

	if (ft->s == NULL || (sg = session_group_contains(ft->s)) == NULL)
		return NULL;
	return format_printf("%u", session_group_attached_count(sg));
}
static char *
fv_session_group_many_attached(struct format_tree *ft)
{
	struct session_group *sg;

	if (ft->s == NULL || (sg = session_group_contains(ft->s)) == NULL)
		return NULL;
	return FLAG(session_group_attached_count(sg) > 1);
}
static char *
fv_session_group_list(struct format_tree *ft)
{
	struct session_group *sg;
	struct session *loop;
	std::string out;

	if (ft->s == NULL || (sg = session_group_contains(ft->s)) == NULL)
		return NULL;
	TAILQ_FOREACH(loop, &sg->sessions, gentry) {
		if (!out.empty())
			out += ',';
		out += loop->name;
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
static char *
fv_session_group_attached_list(struct format_tree *ft)
{
	struct session_group *sg;
	struct client *loop;
	struct session *client_session;
	std::string out;

	if (ft->s == NULL || (sg = session_group_contains(ft->s)) == NULL)
		return NULL;
	TAILQ_FOREACH(loop, &clients, entry) {
		client_session = loop->session;
		if (client_session == NULL || loop->name == NULL)
			continue;
		if (session_group_contains(client_session) != sg)
			continue;
		if (!out.empty())
			out += ',';
		out += loop->name;
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
FV_FLAG(session_marked, s, format_marked() && marked_pane.s == ft->s)

FV_FLAG(window_marked_flag, wl, format_marked() && marked_pane.wl == ft->wl)
static char *
fv_window_linked(struct format_tree *ft)
{
	struct winlink *wl;
	u_int n = 0;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(wl, &ft->wl->window->winlinks, wentry)
		n++;
	return FLAG(n > 1);
}
static char *
fv_window_linked_sessions(struct format_tree *ft)
{
	struct winlink *wl;
	struct session_group *sg;
	std::vector<void *> seen;

	if (ft->wl == NULL)
		return NULL;
	/* A session group counts once, by its first session. */
	TAILQ_FOREACH(wl, &ft->wl->window->winlinks, wentry) {
		sg = session_group_contains(wl->session);
		void *key = sg != NULL ? (void *)TAILQ_FIRST(&sg->sessions) : (void *)wl->session;
		if (std::find(seen.begin(), seen.end(), key) == seen.end())
			seen.push_back(key);
	}
	return format_printf("%u", (u_int)seen.size());
}
static char *
fv_window_linked_sessions_list(struct format_tree *ft)
{
	struct winlink *wl;
	std::string out;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(wl, &ft->wl->window->winlinks, wentry) {
		if (!out.empty())
			out += ',';
		out += wl->session->name;
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
static char *
fv_window_active_sessions(struct format_tree *ft)
{
	struct winlink *wl;
	u_int n = 0;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(wl, &ft->wl->window->winlinks, wentry) {
		if (wl->session->curw == wl)
			n++;
	}
	return format_printf("%u", n);
}
static char *
fv_window_active_sessions_list(struct format_tree *ft)
{
	struct winlink *wl;
	std::string out;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(wl, &ft->wl->window->winlinks, wentry) {
		if (wl->session->curw != wl)
			continue;
		if (!out.empty())
			out += ',';
		out += wl->session->name;
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
static char *
fv_window_active_clients(struct format_tree *ft)
{
	struct client *loop;
	u_int n = 0;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(loop, &clients, entry) {
		if (loop->session != NULL && loop->session->curw != NULL &&
		    loop->session->curw->window == ft->wl->window)
			n++;
	}
	return format_printf("%u", n);
}
static char *
fv_window_active_clients_list(struct format_tree *ft)
{
	struct client *loop;
	std::string out;

	if (ft->wl == NULL)
		return NULL;
	TAILQ_FOREACH(loop, &clients, entry) {
		if (loop->session == NULL || loop->session->curw == NULL ||
		    loop->session->curw->window != ft->wl->window || loop->name == NULL)
			continue;
		if (!out.empty())
			out += ',';
		out += loop->name;
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}
FV_UINT(window_cell_width, w, ft->w->xpixel)
FV_UINT(window_cell_height, w, ft->w->ypixel)
/* The place of "manual" among the choices of the window-size option. */
#define WINDOW_SIZE_MANUAL 2
static char *
fv_window_manual_width(struct format_tree *ft)
{
	if (ft->w == NULL)
		return NULL;
	if (options_get_number(ft->w->options, "window-size") != WINDOW_SIZE_MANUAL)
		return xstrdup("");
	return format_printf("%u", ft->w->manual_sx);
}
static char *
fv_window_manual_height(struct format_tree *ft)
{
	if (ft->w == NULL)
		return NULL;
	if (options_get_number(ft->w->options, "window-size") != WINDOW_SIZE_MANUAL)
		return xstrdup("");
	return format_printf("%u", ft->w->manual_sy);
}
static char *
fv_window_modal_pane(struct format_tree *ft)
{
	if (ft->w == NULL || ft->w->modal == NULL)
		return NULL;
	return format_printf("%%%u", ft->w->modal->id);
}
static char *
fv_window_bigger(struct format_tree *ft)
{
	return ft->c != NULL && ft->w != NULL ? xstrdup("0") : NULL;
}

static char *
fv_client_written(struct format_tree *ft)
{
	return ft->c != NULL ? format_printf("%zu", ft->c->tty.written) : NULL;
}
static char *
fv_client_discarded(struct format_tree *ft)
{
	return ft->c != NULL ? format_printf("%zu", ft->c->tty.discarded) : NULL;
}
static char *
fv_client_theme(struct format_tree *)
{
	return NULL; /* no terminal has reported a theme: its colour reports are not read yet */
}
static char *
fv_window_offset_x(struct format_tree *)
{
	return NULL; /* the view is never offset: windows are drawn from their top left */
}
static char *
fv_window_offset_y(struct format_tree *)
{
	return NULL;
}
FV_STRING(client_termfeatures, c, tty_features_string(ft->c->term_features))
static char *
fv_client_colours(struct format_tree *ft)
{
	if (ft->c == NULL || (~ft->c->tty.flags & TTY_STARTED))
		return NULL;
	int n = tty_colours(&ft->c->tty);
	if (n >= 16777216)
		return xstrdup("16777216");
	if (n >= 256)
		return xstrdup("256");
	if (n <= 7)
		return xstrdup("2");
	if (n < 16)
		return xstrdup("8");
	return xstrdup("16");
}
static char *
fv_client_cell_width(struct format_tree *ft)
{
	if (ft->c == NULL || (~ft->c->tty.flags & TTY_STARTED))
		return NULL;
	return format_printf("%u", ft->c->tty.xpixel);
}
static char *
fv_client_cell_height(struct format_tree *ft)
{
	if (ft->c == NULL || (~ft->c->tty.flags & TTY_STARTED))
		return NULL;
	return format_printf("%u", ft->c->tty.ypixel);
}
static char *
fv_client_mode_format(struct format_tree *ft)
{
	if (ft->c == NULL)
		return NULL;
	return xstrdup("#[fg=themelightgrey]#{t/p:client_activity}: session #[default]"
		       "#{session_name}");
}
static char *
fv_client_uid(struct format_tree *ft)
{
	uid_t uid;

	if (ft->c == NULL || ft->c->peer == NULL || (uid = proc_get_peer_uid(ft->c->peer)) == (uid_t)-1)
		return NULL;
	return format_printf("%ld", (long)uid);
}
static char *
fv_client_user(struct format_tree *ft)
{
	const struct vuzi_passwd *pw;
	uid_t uid;

	if (ft->c == NULL || ft->c->peer == NULL || (uid = proc_get_peer_uid(ft->c->peer)) == (uid_t)-1)
		return NULL;
	pw = vuzi_getpwuid(uid);
	return pw != NULL ? xstrdup(pw->name) : NULL;
}
static char *
fv_buffer_full(struct format_tree *ft)
{
	const char *data;
	size_t size;

	if (ft->pb == NULL)
		return NULL;
	data = paste_buffer_data(ft->pb, &size);
	return xstrndup(data, size);
}
FV_STRING(buffer_mode_format, pb, "#{t/p:buffer_created}: #{buffer_sample}")
static char *
fv_next_session_id(struct format_tree *)
{
	return format_printf("$%u", next_session_id);
}
static char *
fv_tree_mode_format(struct format_tree *)
{
	return xstrdup("#{?pane_format,#{?pane_marked,#[fg=thememagenta],}"
		       "#{?pane_floating_flag,#[underscore],}#{pane_current_command}"
		       "#[fg=themelightgrey]#{pane_flags}#{?#{&&:#{pane_title},"
		       "#{!=:#{pane_title},#{host_short}}},: \"#{pane_title}\",},window_format,"
		       "#{?window_marked_flag,#[fg=thememagenta],}#{window_name}"
		       "#[fg=themelightgrey]#{window_flags}#{?#{&&:#{==:#{window_panes},1},"
		       "#{&&:#{pane_title},#{!=:#{pane_title},#{host_short}}}},: "
		       "\"#{pane_title}\",},#[fg=themelightgrey]#{session_windows} windows"
		       "#{?session_grouped, (group #{session_group}: #{session_group_list}),}"
		       "#{?session_attached, (attached),}}");
}

struct format_table_entry {
	const char *name;
	int type; /* 0 string, 1 time */
	void *cb;
};
#define FS(name) { #name, 0, (void *)fv_##name }
#define FT(name) { #name, 1, (void *)fv_##name }
/* Sorted by name in byte order: looked up by binary search. */
static const struct format_table_entry format_table[] = {
	FS(active_window_index),
	FS(alternate_on),
	FS(alternate_saved_x),
	FS(alternate_saved_y),
	FS(bracket_paste_flag),
	FT(buffer_created),
	FS(buffer_full),
	FS(buffer_mode_format),
	FS(buffer_name),
	FS(buffer_sample),
	FS(buffer_size),
	FT(client_activity),
	FS(client_cell_height),
	FS(client_cell_width),
	FS(client_colours),
	FS(client_control_mode),
	FT(client_created),
	FS(client_discarded),
	FS(client_flags),
	FS(client_height),
	FS(client_key_table),
	FS(client_last_session),
	FS(client_mode_format),
	FS(client_name),
	FS(client_pid),
	FS(client_prefix),
	FS(client_readonly),
	FS(client_session),
	FS(client_termfeatures),
	FS(client_termname),
	FS(client_termtype),
	FS(client_theme),
	FS(client_tty),
	FS(client_uid),
	FS(client_user),
	FS(client_utf8),
	FS(client_width),
	FS(client_written),
	FS(config_files),
	FS(cursor_blinking),
	FS(cursor_character),
	FS(cursor_colour),
	FS(cursor_flag),
	FS(cursor_shape),
	FS(cursor_very_visible),
	FS(cursor_x),
	FS(cursor_y),
	FS(history_added),
	FS(history_all_bytes),
	FS(history_bytes),
	FS(history_collected),
	FS(history_generation),
	FS(history_limit),
	FS(history_size),
	FS(host),
	FS(host_short),
	FS(insert_flag),
	FS(keypad_cursor_flag),
	FS(keypad_flag),
	FS(last_window_index),
	FS(mouse_all_flag),
	FS(mouse_any_flag),
	FS(mouse_button_flag),
	FS(mouse_sgr_flag),
	FS(mouse_standard_flag),
	FS(mouse_utf8_flag),
	FS(next_session_id),
	FS(origin_flag),
	FS(pane_active),
	FS(pane_at_bottom),
	FS(pane_at_left),
	FS(pane_at_right),
	FS(pane_at_top),
	FS(pane_bg),
	FS(pane_bottom),
	FS(pane_command_duration),
	FT(pane_command_end_time),
	FS(pane_command_running),
	FT(pane_command_start_time),
	FS(pane_command_status),
	FS(pane_current_command),
	FS(pane_current_path),
	FS(pane_dead),
	FS(pane_dead_signal),
	FS(pane_dead_status),
	FT(pane_dead_time),
	FS(pane_fg),
	FS(pane_flags),
	FS(pane_floating_flag),
	FS(pane_format),
	FS(pane_height),
	FS(pane_id),
	FS(pane_in_mode),
	FS(pane_index),
	FS(pane_input_off),
	FS(pane_key_mode),
	FS(pane_last),
	FT(pane_last_output_time),
	FT(pane_last_prompt_time),
	FS(pane_left),
	FS(pane_marked),
	FS(pane_marked_set),
	FS(pane_modal_flag),
	FS(pane_mode),
	FS(pane_output_generation),
	FS(pane_path),
	FS(pane_pb_progress),
	FS(pane_pb_state),
	FS(pane_pid),
	FS(pane_pipe),
	FS(pane_private_modes),
	FS(pane_right),
	FS(pane_search_string),
	FS(pane_start_command),
	FS(pane_start_command_list),
	FS(pane_start_path),
	FS(pane_synchronized),
	FS(pane_tabs),
	FS(pane_title),
	FS(pane_top),
	FS(pane_tty),
	FS(pane_unseen_changes),
	FS(pane_unzoomed_height),
	FS(pane_unzoomed_width),
	FS(pane_width),
	{ "pane_x", 0, (void *)fv_pane_left },
	{ "pane_y", 0, (void *)fv_pane_top },
	FS(pane_z),
	FS(pane_zoomed_flag),
	FS(pid),
	FS(scroll_region_lower),
	FS(scroll_region_upper),
	FS(server_sessions),
	FS(session_active),
	FT(session_activity),
	FS(session_activity_flag),
	FS(session_alert),
	FS(session_alerts),
	FS(session_attached),
	FS(session_attached_list),
	FS(session_bell_flag),
	FT(session_created),
	FS(session_format),
	FS(session_group),
	FS(session_group_attached),
	FS(session_group_attached_list),
	FS(session_group_list),
	FS(session_group_many_attached),
	FS(session_group_size),
	FS(session_grouped),
	FS(session_id),
	FT(session_last_attached),
	FS(session_many_attached),
	FS(session_marked),
	FS(session_name),
	FS(session_path),
	FS(session_silence_flag),
	FS(session_stack),
	FS(session_windows),
	FS(sixel_support),
	FS(socket_path),
	FT(start_time),
	FS(synchronized_output_flag),
	FS(tree_mode_format),
	FS(uid),
	FS(user),
	FS(version),
	FS(window_active),
	FS(window_active_clients),
	FS(window_active_clients_list),
	FS(window_active_sessions),
	FS(window_active_sessions_list),
	FT(window_activity),
	FS(window_activity_flag),
	FS(window_bell_flag),
	FS(window_bigger),
	FS(window_cell_height),
	FS(window_cell_width),
	FS(window_end_flag),
	FS(window_flags),
	FS(window_format),
	FS(window_height),
	FS(window_id),
	FS(window_index),
	FS(window_last_flag),
	FS(window_layout),
	FS(window_linked),
	FS(window_linked_sessions),
	FS(window_linked_sessions_list),
	FS(window_manual_height),
	FS(window_manual_width),
	FS(window_marked_flag),
	FS(window_modal_pane),
	FS(window_name),
	FS(window_offset_x),
	FS(window_offset_y),
	FS(window_panes),
	FS(window_raw_flags),
	FS(window_silence_flag),
	FS(window_stack_index),
	FS(window_start_flag),
	FS(window_visible_layout),
	FS(window_width),
	FS(window_zoomed_flag),
	FS(wrap_flag),
};

static const struct format_table_entry *
format_table_get(const char *key)
{
	size_t lo = 0, hi = nitems(format_table);

	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		int cmp = strcmp(key, format_table[mid].name);
		if (cmp == 0)
			return &format_table[mid];
		if (cmp < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return NULL;
}

/* Exposed for the test that every name resolves and that the table stays sorted. */
size_t
format_table_size(void)
{
	return nitems(format_table);
}
const char *
format_table_name(size_t i)
{
	return i < nitems(format_table) ? format_table[i].name : NULL;
}

static char *
format_time_string(time_t t)
{
	return format_printf("%lld", (long long)t);
}

void
format_each(struct format_tree *ft, void (*cb)(const char *, const char *, void *), void *arg)
{
	char *value;

	for (size_t i = 0; i < nitems(format_table); i++) {
		const struct format_table_entry *fte = &format_table[i];
		if (fte->type == 1) {
			time_t *tp = ((time_t * (*)(struct format_tree *)) fte->cb)(ft);
			if (tp == NULL || *tp == 0)
				continue;
			value = format_time_string(*tp);
		} else if ((value = ((format_cb)fte->cb)(ft)) == NULL)
			continue;
		cb(fte->name, value, arg);
		free(value);
	}
	for (auto &e : ft->entries) {
		format_entry &fe = e.second;
		if (fe.time != 0) {
			value = format_time_string(fe.time);
			cb(e.first.c_str(), value, arg);
			free(value);
			continue;
		}
		if (fe.value == NULL && fe.cb != NULL) {
			fe.value = fe.cb(ft);
			if (fe.value == NULL)
				fe.value = xstrdup("");
		}
		cb(e.first.c_str(), fe.value != NULL ? fe.value : "", arg);
	}
}

static void
format_log_debug_cb(const char *key, const char *value, void *arg)
{
	log_debug("%s: %s=%s", (const char *)arg, key, value);
}

void
format_log_debug(struct format_tree *ft, const char *prefix)
{
	if (log_get_level() != 0)
		format_each(ft, format_log_debug_cb, (void *)prefix);
}

/* ---- lookup ---- */

#define FORMAT_TIMESTRING 0x1ULL
#define FORMAT_BASENAME 0x2ULL
#define FORMAT_DIRNAME 0x4ULL
#define FORMAT_QUOTE_SHELL 0x8ULL
#define FORMAT_LITERAL 0x10ULL
#define FORMAT_EXPAND 0x20ULL
#define FORMAT_EXPANDTIME 0x40ULL
#define FORMAT_SESSIONS 0x80ULL
#define FORMAT_WINDOWS 0x100ULL
#define FORMAT_PANES 0x200ULL
#define FORMAT_PRETTY 0x400ULL
#define FORMAT_LENGTH 0x800ULL
#define FORMAT_WIDTH 0x1000ULL
#define FORMAT_QUOTE_STYLE 0x2000ULL
#define FORMAT_WINDOW_NAME 0x4000ULL
#define FORMAT_SESSION_NAME 0x8000ULL
#define FORMAT_CHARACTER 0x10000ULL
#define FORMAT_COLOUR 0x20000ULL
#define FORMAT_CLIENTS 0x40000ULL
#define FORMAT_NOT 0x80000ULL
#define FORMAT_NOT_NOT 0x100000ULL
#define FORMAT_REPEAT 0x200000ULL
#define FORMAT_QUOTE_ARG 0x400000ULL
#define FORMAT_RELATIVE 0x800000ULL
#define FORMAT_QUOTE_SINGLE 0x20000000ULL
#define FORMAT_SECONDS 0x100000000ULL
#define FORMAT_CYCLE 0x200000000ULL
#define FORMAT_OPTIONS 0x40000000ULL
#define FORMAT_ENVIRON 0x80000000ULL
#define FORMAT_CLIENT_CAP 0x1000000ULL
#define FORMAT_CLIENT_FEATURE 0x2000000ULL
#define FORMAT_CLIENT_ENV 0x4000000ULL

static char *
format_quote_shell(const char *s)
{
	std::string out;

	for (const char *cp = s; *cp != '\0'; cp++) {
		if (strchr("|&;<>()$`\\\"'*?[# =%\n\t{}", *cp) != NULL)
			out += '\\';
		out += *cp;
	}
	return xstrdup(out.c_str());
}

static char *
format_quote_style(const char *s)
{
	std::string out;

	for (const char *cp = s; *cp != '\0'; cp++) {
		if (*cp == '#')
			out += '#';
		out += *cp;
	}
	return xstrdup(out.c_str());
}

static char *
format_quote_single(const char *s)
{
	std::string out = "'";

	for (const char *cp = s; *cp != '\0'; cp++) {
		if (*cp == '\'')
			out += "'\\''";
		else
			out += *cp;
	}
	out += '\'';
	return xstrdup(out.c_str());
}

char *
format_pretty_time(time_t t, int seconds)
{
	struct tm now_tm, tm;
	time_t now, age;
	char s[9];

	time(&now);
	if (now < t)
		now = t;
	age = now - t;
	if (localtime_r(&now, &now_tm) == NULL || localtime_r(&t, &tm) == NULL)
		return xstrdup("");

	if (age < 24 * 3600)
		strftime(s, sizeof s, seconds ? "%H:%M:%S" : "%H:%M", &tm);
	else if ((tm.tm_year == now_tm.tm_year && tm.tm_mon == now_tm.tm_mon) ||
	    age < 28 * 24 * 3600)
		strftime(s, sizeof s, "%a%d", &tm);
	else if ((tm.tm_year == now_tm.tm_year && tm.tm_mon < now_tm.tm_mon) ||
	    (tm.tm_year == now_tm.tm_year - 1 && tm.tm_mon > now_tm.tm_mon))
		strftime(s, sizeof s, "%d%b", &tm);
	else
		strftime(s, sizeof s, "%h%y", &tm);
	return xstrdup(s);
}

static char *
format_relative_time(time_t t)
{
	time_t now = time(NULL), age;
	u_int d, h, m, sec;

	if (t > now)
		return NULL;
	if (t == now)
		return xstrdup("0s");
	age = now - t;
	d = (u_int)(age / 86400);
	h = (u_int)(age % 86400 / 3600);
	m = (u_int)(age % 3600 / 60);
	sec = (u_int)(age % 60);
	if (d > 0 && h > 0)
		return format_printf("%ud%uh", d, h);
	if (d > 0)
		return format_printf("%ud", d);
	if (h > 0 && m > 0)
		return format_printf("%uh%um", h, m);
	if (h > 0)
		return format_printf("%uh", h);
	if (m > 0 && sec > 0)
		return format_printf("%um%us", m, sec);
	if (m > 0)
		return format_printf("%um", m);
	return format_printf("%us", sec);
}

static char *
format_find(struct format_tree *ft, const char *key, uint64_t modifiers, const char *time_format)
{
	const struct format_table_entry *fte;
	struct options_entry *o;
	struct environ_entry *envent;
	char *found = NULL, *saved, *idx = NULL, s[512];
	time_t t = 0;

	struct options *sets[] = { global_options, ft->wp != NULL ? ft->wp->options : NULL,
		ft->w != NULL ? ft->w->options : NULL, global_w_options,
		ft->s != NULL ? ft->s->options : NULL, global_s_options };
	o = NULL;
	for (size_t i = 0; o == NULL && i < nitems(sets); i++) {
		if (sets[i] == NULL)
			continue;
		free(idx);
		idx = NULL;
		o = options_parse_get(sets[i], key, &idx, 0);
	}
	if (o != NULL) {
		found = options_to_string(o, idx, 1);
		free(idx);
		goto found;
	}
	free(idx);

	if ((fte = format_table_get(key)) != NULL) {
		if (fte->type == 1) {
			time_t *tp = ((time_t * (*)(struct format_tree *)) fte->cb)(ft);
			if (tp != NULL)
				t = *tp;
		} else
			found = ((format_cb)fte->cb)(ft);
		goto found;
	}

	{
		auto it = ft->entries.find(key);
		if (it != ft->entries.end()) {
			format_entry &fe = it->second;
			if (fe.time != 0)
				t = fe.time;
			else {
				if (fe.value == NULL && fe.cb != NULL) {
					fe.value = fe.cb(ft);
					if (fe.value == NULL)
						fe.value = xstrdup("");
				}
				found = xstrdup(fe.value != NULL ? fe.value : "");
			}
			goto found;
		}
	}

	if (~modifiers & FORMAT_TIMESTRING) {
		envent = NULL;
		if (ft->s != NULL)
			envent = environ_find(ft->s->environ, key);
		if (envent == NULL)
			envent = environ_find(global_environ, key);
		if (envent != NULL && envent->value != NULL) {
			found = xstrdup(envent->value);
			goto found;
		}
	}
	return NULL;

found:
	if (modifiers & FORMAT_TIMESTRING) {
		if (t == 0 && found != NULL) {
			const char *errstr;
			t = (time_t)strtonum(found, 0, INT64_MAX, &errstr);
			if (errstr != NULL)
				t = 0;
		}
		free(found);
		found = NULL;
		if (t == 0)
			return NULL;
		if (modifiers & FORMAT_PRETTY)
			found = format_pretty_time(t, 0);
		else if (modifiers & FORMAT_RELATIVE)
			found = format_relative_time(t);
		else if (modifiers & FORMAT_SECONDS)
			found = format_printf("%ld", (long)(time(NULL) - t));
		else if (time_format != NULL) {
			struct tm tm;
			if (localtime_r(&t, &tm) == NULL)
				return NULL;
			if (strftime(s, sizeof s, time_format, &tm) == 0)
				s[0] = '\0';
			found = xstrdup(s);
		} else {
			ctime_r(&t, s);
			s[strcspn(s, "\n")] = '\0';
			found = xstrdup(s);
		}
		return found;
	}
	if (t != 0)
		found = format_time_string(t);
	else if (found == NULL)
		return NULL;

	if (modifiers & FORMAT_BASENAME) {
		saved = found;
		found = xstrdup(basename(saved));
		free(saved);
	}
	if (modifiers & FORMAT_DIRNAME) {
		saved = found;
		found = xstrdup(dirname(saved));
		free(saved);
	}
	if (modifiers & FORMAT_QUOTE_SHELL) {
		saved = found;
		found = format_quote_shell(saved);
		free(saved);
	}
	if (modifiers & FORMAT_QUOTE_SINGLE) {
		saved = found;
		found = format_quote_single(saved);
		free(saved);
	} else if (modifiers & FORMAT_QUOTE_STYLE) {
		saved = found;
		found = format_quote_style(saved);
		free(saved);
	} else if (modifiers & FORMAT_QUOTE_ARG) {
		saved = found;
		found = args_escape(saved);
		free(saved);
	}
	return found;
}

/* ---- skipping and escapes ---- */

static const char *
format_skip1(struct format_expand_state *es, const char *s, const char *end)
{
	int brackets = 0;
	size_t n = 0;

	for (; *s != '\0'; s++) {
		if (es != NULL && ++n % 10000 == 0 && !format_check_time(es))
			return NULL;
		if (*s == '#' && s[1] == '{')
			brackets++;
		if (*s == '#' && s[1] != '\0' && strchr(",#{}:", s[1]) != NULL) {
			s++;
			continue;
		}
		if (strchr(end, *s) != NULL && brackets == 0)
			break;
		if (*s == '}')
			brackets--;
	}
	if (*s == '\0')
		return NULL;
	return s;
}

const char *
format_skip(const char *s, const char *end)
{
	return format_skip1(NULL, s, end);
}

static const char *
format_skip_checked(struct format_expand_state *es, const char *s, const char *end)
{
	if (!format_check_time(es))
		return NULL;
	return format_skip1(es, s, end);
}

/* Escapes at depth 0 lose their "#"; strip keeps a lone "#" at the end out too. */
static char *
format_unescape1(struct format_expand_state *es, const char *s, size_t len, int strip)
{
	std::string out;
	int brackets = 0;

	for (size_t i = 0; i < len; i++) {
		if (es != NULL && (i + 1) % 10000 == 0 && !format_check_time(es))
			return xstrdup("");
		if (s[i] == '#' && i + 1 < len && s[i + 1] == '{')
			brackets++;
		if (brackets == 0 && s[i] == '#' &&
		    (i + 1 == len ? strip : strchr(",#{}:", s[i + 1]) != NULL)) {
			if (i + 1 == len)
				break;
			out += s[++i];
			continue;
		}
		if (s[i] == '}')
			brackets--;
		out += s[i];
	}
	return xstrdup(out.c_str());
}

/* ---- modifiers ---- */

struct format_modifier {
	char modifier[3];
	u_int size;
	char **argv;
	int argc;
};

static int
format_is_end(char c)
{
	return c == ';' || c == ':';
}

static void
format_free_modifiers(struct format_modifier *list, u_int count)
{
	for (u_int i = 0; i < count; i++) {
		for (int j = 0; j < list[i].argc; j++)
			free(list[i].argv[j]);
		free(list[i].argv);
	}
	free(list);
}

static void
format_add_modifier(struct format_modifier **list, u_int *count, const char *c, size_t n,
    char **argv, int argc)
{
	struct format_modifier *fm;

	*list = (struct format_modifier *)xreallocarray(*list, (*count) + 1, sizeof **list);
	fm = &(*list)[(*count)++];
	memcpy(fm->modifier, c, n);
	fm->modifier[n] = '\0';
	fm->size = (u_int)n;
	fm->argv = argv;
	fm->argc = argc;
}

static struct format_modifier *
format_build_modifiers(struct format_expand_state *es, const char **s, u_int *count)
{
	const char *cp = *s, *end;
	struct format_modifier *list = NULL;
	char c, last[] = "X;:", **argv, *value;
	int argc;

	*count = 0;
	while (*cp != '\0' && *cp != ':') {
		if (*cp == ';')
			cp++;
		if (*cp == '\0')
			break;

		if (strchr("labdnwETSWPOVL!<>A", cp[0]) != NULL && format_is_end(cp[1])) {
			format_add_modifier(&list, count, cp, 1, NULL, 0);
			cp++;
			continue;
		}
		if ((memcmp("||", cp, 2) == 0 || memcmp("&&", cp, 2) == 0 ||
			memcmp("!!", cp, 2) == 0 || memcmp("!=", cp, 2) == 0 ||
			memcmp("==", cp, 2) == 0 || memcmp("<=", cp, 2) == 0 ||
			memcmp(">=", cp, 2) == 0) &&
		    format_is_end(cp[2])) {
			format_add_modifier(&list, count, cp, 2, NULL, 0);
			cp += 2;
			continue;
		}

		if (strchr("ImCLNPSOVst=pReqWcA", cp[0]) == NULL)
			break;
		c = cp[0];

		if (format_is_end(cp[1])) {
			format_add_modifier(&list, count, cp, 1, NULL, 0);
			cp++;
			continue;
		}

		argv = NULL;
		argc = 0;
		if (!ispunct((u_char)cp[1]) || cp[1] == '-') {
			end = format_skip1(es, cp + 1, ":;");
			if (end == NULL)
				break;
			argv = (char **)xcalloc(1, sizeof *argv);
			value = format_unescape1(es, cp + 1, (size_t)(end - (cp + 1)), 0);
			argv[0] = format_expand1(es, value);
			free(value);
			argc = 1;
			format_add_modifier(&list, count, &c, 1, argv, argc);
			cp = end;
			continue;
		}

		last[0] = cp[1];
		cp++;
		end = cp; /* a list ended by its separator at once has no arguments */
		do {
			if (cp[0] == last[0] && format_is_end(cp[1])) {
				cp++;
				break;
			}
			end = format_skip1(es, cp + 1, last);
			if (end == NULL)
				break;
			cp++;

			argv = (char **)xreallocarray(argv, argc + 1, sizeof *argv);
			value = format_unescape1(es, cp, (size_t)(end - cp), 0);
			argv[argc++] = format_expand1(es, value);
			free(value);

			cp = end;
		} while (!format_is_end(cp[0]));
		format_add_modifier(&list, count, &c, 1, argv, argc);
		if (end == NULL)
			break;
	}
	if (*cp != ':') {
		format_free_modifiers(list, *count);
		*count = 0;
		return NULL;
	}
	*s = cp + 1;
	return list;
}

static int
format_choose(struct format_expand_state *es, const char *s, char **left, char **right,
    int expand)
{
	const char *cp;
	char *left0, *right0;

	cp = format_skip_checked(es, s, ",");
	if (cp == NULL)
		return -1;
	left0 = xstrndup(s, (size_t)(cp - s));
	right0 = xstrdup(cp + 1);
	if (expand) {
		*left = format_expand1(es, left0);
		free(left0);
		*right = format_expand1(es, right0);
		free(right0);
	} else {
		*left = left0;
		*right = right0;
	}
	return 0;
}

static char *
format_match(struct format_modifier *fm, const char *pattern, const char *text)
{
	const char *s = "";
	regex_t r;
	int flags = 0;

	if (fm->argc >= 1)
		s = fm->argv[0];
	if (strchr(s, 'p') != NULL)
		return format_fuzzy_positions(pattern, text, 1);
	if (strchr(s, 'z') != NULL)
		return format_fuzzy_positions(pattern, text, 0);
	if (strchr(s, 'r') == NULL) {
		if (strchr(s, 'i') != NULL)
			flags |= FNM_CASEFOLD;
		return FLAG(fnmatch(pattern, text, flags) == 0);
	}
	flags = REG_EXTENDED | REG_NOSUB;
	if (strchr(s, 'i') != NULL)
		flags |= REG_ICASE;
	if (regcomp(&r, pattern, flags) != 0)
		return xstrdup("0");
	int matched = regexec(&r, text, 0, NULL, 0) == 0;
	regfree(&r);
	return FLAG(matched);
}

static char *
format_replace_expression(struct format_modifier *mexp, struct format_expand_state *es,
    const char *copy)
{
	int argc = mexp->argc, prec = 0, use_fp = 0, result = 0;
	const char *errstr, *op = mexp->argv[0];
	char *endch, *left = NULL, *right = NULL, *value = NULL;
	double mleft, mright, mresult;

	static const char *ops[] = { "+", "-", "*", "/", "%", "m", "==", "!=", ">", ">=", "<", "<=" };
	size_t i;
	for (i = 0; i < nitems(ops); i++) {
		if (strcmp(op, ops[i]) == 0)
			break;
	}
	if (i == nitems(ops)) {
		format_log(es, "expression has no valid operator: '%s'", op);
		goto fail;
	}
	if (argc >= 2 && strchr(mexp->argv[1], 'f') != NULL) {
		use_fp = 1;
		prec = 2;
	}
	if (argc >= 3) {
		prec = (int)strtonum(mexp->argv[2], -100, 100, &errstr);
		if (errstr != NULL) {
			format_log(es, "expression precision %s: %s", errstr, mexp->argv[2]);
			goto fail;
		}
	}
	if (format_choose(es, copy, &left, &right, 1) != 0) {
		format_log(es, "expression syntax error");
		goto fail;
	}
	mleft = strtod(left, &endch);
	if (*endch != '\0' || *left == '\0') {
		format_log(es, "expression left side is invalid: %s", left);
		goto fail;
	}
	mright = strtod(right, &endch);
	if (*endch != '\0' || *right == '\0') {
		format_log(es, "expression right side is invalid: %s", right);
		goto fail;
	}
	if (!use_fp) {
		mleft = trunc(mleft);
		mright = trunc(mright);
	}
	format_log(es, "expression left side is: %.*f", prec, mleft);
	format_log(es, "expression right side is: %.*f", prec, mright);

	if (strcmp(op, "+") == 0)
		mresult = mleft + mright;
	else if (strcmp(op, "-") == 0)
		mresult = mleft - mright;
	else if (strcmp(op, "*") == 0)
		mresult = mleft * mright;
	else if (strcmp(op, "/") == 0)
		mresult = mleft / mright;
	else if (strcmp(op, "%") == 0 || strcmp(op, "m") == 0)
		mresult = fmod(mleft, mright);
	else {
		if (strcmp(op, "==") == 0)
			result = fabs(mleft - mright) < 1e-9;
		else if (strcmp(op, "!=") == 0)
			result = fabs(mleft - mright) > 1e-9;
		else if (strcmp(op, ">") == 0)
			result = mleft > mright;
		else if (strcmp(op, ">=") == 0)
			result = mleft >= mright;
		else if (strcmp(op, "<") == 0)
			result = mleft < mright;
		else
			result = mleft <= mright;
		mresult = result;
	}
	/* Division or modulus by zero in integer mode: not a number, shown as 0 rather than undefined. */
	if (!use_fp)
		mresult = isfinite(mresult) ? trunc(mresult) : 0;

	value = format_printf("%.*f", prec, mresult);
	format_log(es, "expression result is %s", value);
fail:
	free(right);
	free(left);
	return value;
}

/* Display-cell trimming and padding of UTF-8 text (styles are not special here). */
static char *
format_trim(const char *s, int limit)
{
	struct utf8_record *ud = utf8_fromcstr(s), *u;
	u_int width = 0, total = utf8_strwidth(ud, -1), want = (u_int)(limit < 0 ? -limit : limit);
	std::string out;

	if (limit > 0) {
		for (u = ud; u->size != 0; u++) {
			if (width + u->width > want)
				break;
			width += u->width;
			out.append((const char *)u->data, u->size);
		}
	} else {
		u_int skip = total > want ? total - want : 0;
		for (u = ud; u->size != 0; u++) {
			if (width >= skip)
				out.append((const char *)u->data, u->size);
			width += u->width;
		}
	}
	free(ud);
	return xstrdup(out.c_str());
}


/* ---- loops ---- */

/* The order loops list their items in: every replacement starts from the natural order. */
static struct sort_setting format_sort_setting;

static void
format_set_sort(struct format_modifier *fm, int fallback, const char *letters,
    const int *orders)
{
	format_sort_setting.order = fallback;
	format_sort_setting.reversed = 0;
	if (fm->argc < 1)
		return;
	for (const char *cp = letters; *cp != '\0'; cp++) {
		if (strchr(fm->argv[0], *cp) != NULL) {
			format_sort_setting.order = orders[cp - letters];
			break;
		}
	}
	if (strchr(fm->argv[0], 'r') != NULL)
		format_sort_setting.reversed = 1;
}

static char *
format_loop_item(struct format_expand_state *es, const char *fmt, u_int tag, struct client *owner,
    struct client *c, struct session *s, struct winlink *wl, struct window_pane *wp, u_int index,
    int last, struct format_tree **keep)
{
	struct format_tree *ft = es->ft, *nft;
	struct format_expand_state next;
	char *expanded;

	nft = format_create(owner, ft->item, (int)tag, ft->flags);
	format_add(nft, "loop_index", "%u", index);
	format_add(nft, "loop_last_flag", "%d", last);
	format_defaults(nft, c, s, wl, wp);
	if (keep != NULL) {
		*keep = nft;
		return NULL;
	}
	format_copy_state(&next, es, 0);
	next.ft = nft;
	expanded = format_expand1(&next, fmt);
	format_free(nft);
	return expanded;
}

static void
format_split_active(struct format_expand_state *es, const char *fmt, char **all, char **active)
{
	const char *comma = format_skip_checked(es, fmt, ",");

	if (comma != NULL) {
		*all = xstrndup(fmt, (size_t)(comma - fmt));
		*active = xstrdup(comma + 1);
	} else {
		*all = xstrdup(fmt);
		*active = NULL;
	}
}

static char *
format_loop_sessions(struct format_expand_state *es, const char *fmt)
{
	struct format_tree *ft = es->ft;
	char *all, *active, *expanded;
	std::string out;
	u_int n;

	format_split_active(es, fmt, &all, &active);
	/* The list is copied: a loop inside an item sorts again into the same storage. */
	struct session **sorted = sort_get_sessions(&n, &format_sort_setting);
	std::vector<struct session *> list(sorted, sorted + n);
	for (u_int i = 0; i < n; i++) {
		struct session *s = list[i];
		format_log(es, "session loop: $%u", s->id);
		const char *use = (active != NULL && ft->c != NULL && ft->c->session != NULL &&
				      ft->c->session->id == s->id) ? active : all;
		expanded = format_loop_item(es, use, 0, ft->client, ft->c, s, NULL, NULL, i,
		    i + 1 == n, NULL);
		out += expanded;
		free(expanded);
	}
	free(all);
	free(active);
	return xstrdup(out.c_str());
}

static void
format_add_neighbour(struct format_tree *nft, struct winlink *wl, const char *prefix)
{
	struct options_entry *o;
	char *name, *value;

	format_add(nft, prefix == std::string("next") ? "next_window_index" : "prev_window_index",
	    "%u", (u_int)wl->idx);
	format_add(nft, prefix == std::string("next") ? "next_window_active" : "prev_window_active",
	    "%d", wl == wl->session->curw);
	for (o = options_first(wl->window->options); o != NULL; o = options_next(o)) {
		if (*options_name(o) != '@')
			continue;
		xasprintf(&name, "%s_%s", prefix, options_name(o));
		value = options_to_string(o, NULL, 1);
		format_add(nft, name, "%s", value);
		free(value);
		free(name);
	}
}

static char *
format_loop_windows(struct format_expand_state *es, const char *fmt)
{
	struct format_tree *ft = es->ft, *nft;
	struct format_expand_state next;
	char *all, *active, *expanded;
	std::string out;
	u_int n;

	if (ft->s == NULL) {
		format_log(es, "window loop but no session");
		return NULL;
	}
	format_split_active(es, fmt, &all, &active);
	struct winlink **sorted = sort_get_winlinks(ft->s, &n, &format_sort_setting);
	std::vector<struct winlink *> list(sorted, sorted + n);
	for (u_int i = 0; i < n; i++) {
		struct winlink *wl = list[i];
		format_log(es, "window loop: %u @%u", (u_int)wl->idx, wl->window->id);
		const char *use = (active != NULL && wl == ft->s->curw) ? active : all;
		format_loop_item(es, use, wl->window->id | FORMAT_WINDOW, ft->client, ft->c, ft->s,
		    wl, NULL, i, i + 1 == n, &nft);
		format_add(nft, "window_after_active", "%d", i > 0 && list[i - 1] == ft->s->curw);
		format_add(nft, "window_before_active", "%d",
		    i + 1 < n && list[i + 1] == ft->s->curw);
		if (i + 1 < n)
			format_add_neighbour(nft, list[i + 1], "next");
		if (i > 0)
			format_add_neighbour(nft, list[i - 1], "prev");
		format_copy_state(&next, es, 0);
		next.ft = nft;
		expanded = format_expand1(&next, use);
		format_free(nft);
		out += expanded;
		free(expanded);
	}
	free(all);
	free(active);
	return xstrdup(out.c_str());
}

static char *
format_loop_panes(struct format_expand_state *es, const char *fmt)
{
	struct format_tree *ft = es->ft;
	char *all, *active, *expanded;
	std::string out;
	u_int n;

	if (ft->w == NULL) {
		format_log(es, "pane loop but no window");
		return NULL;
	}
	format_split_active(es, fmt, &all, &active);
	struct window_pane **sorted = sort_get_panes(ft->w, &n, &format_sort_setting);
	std::vector<struct window_pane *> list(sorted, sorted + n);
	for (u_int i = 0; i < n; i++) {
		struct window_pane *wp = list[i];
		format_log(es, "pane loop: %%%u", wp->id);
		const char *use = (active != NULL && wp == ft->w->active) ? active : all;
		expanded = format_loop_item(es, use, wp->id | FORMAT_PANE, ft->client, ft->c, ft->s,
		    ft->wl, wp, i, i + 1 == n, NULL);
		out += expanded;
		free(expanded);
	}
	free(all);
	free(active);
	return xstrdup(out.c_str());
}

static int
format_client_cmp(struct client *a, struct client *b, int order)
{
	int r = 0;

	if (order == SORT_NAME)
		r = strcmp(a->name != NULL ? a->name : "", b->name != NULL ? b->name : "");
	else if (order == SORT_ACTIVITY) {
		if (timercmp(&a->activity_time, &b->activity_time, >))
			r = -1;
		else if (timercmp(&a->activity_time, &b->activity_time, <))
			r = 1;
	}
	return r;
}

static char *
format_loop_clients(struct format_expand_state *es, const char *fmt)
{
	struct format_tree *ft = es->ft;
	struct client *c;
	std::vector<struct client *> list;
	std::string out;
	char *expanded;
	int order = format_sort_setting.order, reversed = format_sort_setting.reversed;

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != NULL && !(c->flags & CLIENT_UNATTACHEDFLAGS))
			list.push_back(c);
	}
	std::stable_sort(list.begin(), list.end(), [order](struct client *a, struct client *b) {
		return format_client_cmp(a, b, order) < 0;
	});
	if (reversed)
		std::reverse(list.begin(), list.end());
	for (u_int i = 0; i < list.size(); i++) {
		c = list[i];
		format_log(es, "client loop: %s", c->name != NULL ? c->name : "");
		expanded = format_loop_item(es, fmt, 0, c, c, ft->s, ft->wl, ft->wp, i,
		    i + 1 == list.size(), NULL);
		out += expanded;
		free(expanded);
	}
	return xstrdup(out.c_str());
}

static void
format_loop_add(struct format_expand_state *es, std::string &out, const char *fmt,
    struct format_tree *nft)
{
	struct format_tree *ft = es->ft;
	struct format_expand_state next;
	char *expanded;

	format_defaults(nft, ft->c, ft->s, ft->wl, ft->wp);
	format_copy_state(&next, es, 0);
	next.ft = nft;
	expanded = format_expand1(&next, fmt);
	format_free(nft);
	out += expanded;
	free(expanded);
}

static char *
format_loop_options(struct format_expand_state *es, const char *fmt, const char *which)
{
	struct format_tree *ft = es->ft;
	struct options *oo = NULL;
	struct options_entry *o;
	struct options_array_item *a;
	std::vector<std::pair<struct options_entry *, struct options_array_item *>> items;
	int global = strchr(which, 'g') != NULL;
	std::string out;

	if (*which == '\0' || (strchr(which, 'v') == NULL && strchr(which, 'w') == NULL &&
				  strchr(which, 's') == NULL && strchr(which, 'p') == NULL))
		which = global && *which != '\0' ? "gs" : "s";
	if (strchr(which, 'v') != NULL)
		oo = global_options;
	else if (strchr(which, 'w') != NULL)
		oo = global ? global_w_options : (ft->w != NULL ? ft->w->options : NULL);
	else if (strchr(which, 's') != NULL)
		oo = global ? global_s_options : (ft->s != NULL ? ft->s->options : NULL);
	else if (strchr(which, 'p') != NULL)
		oo = global ? NULL : (ft->wp != NULL ? ft->wp->options : NULL);
	if (oo == NULL)
		return xstrdup("");

	for (o = options_first(oo); o != NULL; o = options_next(o)) {
		if (options_is_array(o) && (a = options_array_first(o)) != NULL) {
			for (; a != NULL; a = options_array_next(a))
				items.emplace_back(o, a);
		} else
			items.emplace_back(o, nullptr);
	}
	for (u_int i = 0; i < items.size(); i++) {
		o = items[i].first;
		a = items[i].second;
		const struct options_table_entry *oe = options_table_entry(o);
		struct format_tree *nft = format_create(ft->client, ft->item, 0, ft->flags);
		format_add(nft, "option_name", "%s", options_name(o));
		if (a != NULL) {
			u_int count = 0, position = 0;
			for (struct options_array_item *b = options_array_first(o); b != NULL;
			    b = options_array_next(b)) {
				if (b == a)
					position = count;
				count++;
			}
			format_log(es, "option loop: %s[%s]", options_name(o),
			    options_array_item_key(a));
			char *value = options_value_to_string(o, options_array_item_value(a), 1);
			format_add(nft, "option_value", "%s", value);
			free(value);
			format_add(nft, "option_is_array", "1");
			format_add(nft, "option_array_key", "%s", options_array_item_key(a));
			format_add(nft, "option_array_index", "%s", options_array_item_key(a));
			format_add(nft, "option_array_first", "%s", position == 0 ? "1" : "0");
			format_add(nft, "option_array_last", "%s", position + 1 == count ? "1" : "0");
			format_add(nft, "option_array_count", "%u", count);
		} else {
			format_log(es, "option loop: %s", options_name(o));
			char *value = options_to_string(o, NULL, 1);
			format_add(nft, "option_value", "%s", value);
			free(value);
			int is_array = options_is_array(o);
			format_add(nft, "option_is_array", "%d", is_array);
			format_add(nft, "option_array_first", "%d", is_array);
			format_add(nft, "option_array_last", "%d", is_array);
			format_add(nft, "option_array_key", "%s", "");
			format_add(nft, "option_array_index", "%s", "");
			format_add(nft, "option_array_count", "%u", 0U);
		}
		format_add(nft, "option_is_hook", "%s",
		    oe != NULL && (oe->flags & OPTIONS_TABLE_IS_HOOK) ? "1" : "0");
		format_add(nft, "option_is_user", "%d", oe == NULL);
		format_add(nft, "loop_last_flag", "%s", i + 1 == items.size() ? "1" : "0");
		format_add(nft, "loop_index", "%u", i);
		format_loop_add(es, out, fmt, nft);
	}
	return xstrdup(out.c_str());
}

static char *
format_loop_environ(struct format_expand_state *es, const char *fmt, const char *which)
{
	struct format_tree *ft = es->ft;
	struct environ *env = NULL;
	struct environ_entry *envent;
	std::vector<struct environ_entry *> items;
	std::string out;

	if (*which == '\0' || strcmp(which, "s") == 0)
		env = ft->s != NULL ? ft->s->environ : NULL;
	else if (strcmp(which, "c") == 0)
		env = ft->client != NULL ? ft->client->environ : NULL;
	else if (strcmp(which, "g") == 0)
		env = global_environ;
	if (env == NULL)
		return xstrdup("");

	for (envent = environ_first(env); envent != NULL; envent = environ_next(env, envent))
		items.push_back(envent);
	for (u_int i = 0; i < items.size(); i++) {
		envent = items[i];
		format_log(es, "environment loop: %s", envent->name);
		struct format_tree *nft = format_create(ft->client, ft->item, 0, ft->flags);
		format_add(nft, "environ_name", "%s", envent->name);
		format_add(nft, "environ_value", "%s", envent->value != NULL ? envent->value : "");
		format_add(nft, "environ_hidden", "%s",
		    (envent->flags & ENVIRON_HIDDEN) ? "1" : "0");
		format_add(nft, "environ_removed", "%d", envent->value == NULL);
		format_add(nft, "loop_last_flag", "%s", i + 1 == items.size() ? "1" : "0");
		format_add(nft, "loop_index", "%u", i);
		format_loop_add(es, out, fmt, nft);
	}
	return xstrdup(out.c_str());
}

static int
format_replace(struct format_expand_state *es, const char *key, size_t keylen, std::string &out)
{
	struct format_tree *ft = es->ft;
	struct format_modifier *list, *cmp = NULL, *search = NULL, *mexp = NULL, *bool_op = NULL;
	struct format_modifier **sub = NULL;
	u_int i, count, nsub = 0, cycle = 1;
	int limit = 0, width = 0, j;
	uint64_t modifiers = 0;
	const char *errstr, *marker = NULL, *cp;
	char *copy, *copy0, *value = NULL, *left = NULL, *right = NULL, *new_value;
	char *time_format = NULL;
	const char *loop_arg = NULL;
	struct format_expand_state next;
	int rc = -1;

	format_sort_setting.order = SORT_ORDER;
	format_sort_setting.reversed = 0;
	copy = copy0 = xstrndup(key, keylen);
	list = format_build_modifiers(es, (const char **)&copy, &count);
	for (i = 0; i < count; i++) {
		struct format_modifier *fm = &list[i];
		if (log_get_level() != 0 || (ft->flags & FORMAT_VERBOSE)) {
			format_log(es, "modifier %u is %s", i, fm->modifier);
			for (j = 0; j < fm->argc; j++)
				format_log(es, "modifier %u argument %d: %s", i, j, fm->argv[j]);
		}
		if (fm->size == 1) {
			switch (fm->modifier[0]) {
			case 'm':
			case '<':
			case '>':
				cmp = fm;
				break;
			case '!':
				modifiers |= FORMAT_NOT;
				break;
			case 'C':
				search = fm;
				break;
			case 's':
				if (fm->argc < 2)
					break;
				sub = (struct format_modifier **)xreallocarray(sub, nsub + 1, sizeof *sub);
				sub[nsub++] = fm;
				break;
			case '=':
				if (fm->argc < 1)
					break;
				limit = (int)strtonum(fm->argv[0], -10000, 10000, &errstr);
				if (errstr != NULL)
					limit = 0;
				if (fm->argc >= 2 && fm->argv[1] != NULL)
					marker = fm->argv[1];
				break;
			case 'p':
				if (fm->argc < 1)
					break;
				width = (int)strtonum(fm->argv[0], -10000, 10000, &errstr);
				if (errstr != NULL)
					width = 0;
				break;
			case 'w':
				modifiers |= FORMAT_WIDTH;
				break;
			case 'e':
				if (fm->argc < 1 || fm->argc > 3)
					break;
				mexp = fm;
				break;
			case 'l':
				modifiers |= FORMAT_LITERAL;
				break;
			case 'a':
				modifiers |= FORMAT_CHARACTER;
				break;
			case 'b':
				modifiers |= FORMAT_BASENAME;
				break;
			case 'c':
				modifiers |= FORMAT_COLOUR;
				break;
			case 'd':
				modifiers |= FORMAT_DIRNAME;
				break;
			case 'n':
				modifiers |= FORMAT_LENGTH;
				break;
			case 't':
				modifiers |= FORMAT_TIMESTRING;
				if (fm->argc < 1)
					break;
				if (strchr(fm->argv[0], 'p') != NULL)
					modifiers |= FORMAT_PRETTY;
				else if (strchr(fm->argv[0], 'r') != NULL)
					modifiers |= FORMAT_RELATIVE;
				else if (strchr(fm->argv[0], 'd') != NULL)
					modifiers |= FORMAT_SECONDS;
				else if (fm->argc >= 2 && strchr(fm->argv[0], 'f') != NULL) {
					free(time_format);
					time_format = format_unescape1(es, fm->argv[1],
					    strlen(fm->argv[1]), 1);
				}
				break;
			case 'q':
				if (fm->argc < 1)
					modifiers |= FORMAT_QUOTE_SHELL;
				else if (strchr(fm->argv[0], 's') != NULL)
					modifiers |= FORMAT_QUOTE_SINGLE;
				else if (strchr(fm->argv[0], 'e') != NULL ||
				    strchr(fm->argv[0], 'h') != NULL)
					modifiers |= FORMAT_QUOTE_STYLE;
				else if (strchr(fm->argv[0], 'a') != NULL)
					modifiers |= FORMAT_QUOTE_ARG;
				break;
			case 'E':
				modifiers |= FORMAT_EXPAND;
				break;
			case 'T':
				modifiers |= FORMAT_EXPANDTIME;
				break;
			case 'N':
				if (fm->argc < 1 || strchr(fm->argv[0], 'w') != NULL)
					modifiers |= FORMAT_WINDOW_NAME;
				else if (strchr(fm->argv[0], 's') != NULL)
					modifiers |= FORMAT_SESSION_NAME;
				break;
			case 'S': {
				static const int orders[] = { SORT_INDEX, SORT_NAME, SORT_ACTIVITY };
				modifiers |= FORMAT_SESSIONS;
				format_set_sort(fm, SORT_INDEX, "int", orders);
				break;
			}
			case 'W': {
				static const int orders[] = { SORT_ORDER, SORT_NAME, SORT_ACTIVITY };
				modifiers |= FORMAT_WINDOWS;
				format_set_sort(fm, SORT_ORDER, "int", orders);
				break;
			}
			case 'P': {
				static const int orders[] = { SORT_INDEX, SORT_Z };
				modifiers |= FORMAT_PANES;
				format_set_sort(fm, SORT_CREATION, "iz", orders);
				break;
			}
			case 'L': {
				static const int orders[] = { SORT_ORDER, SORT_NAME, SORT_ACTIVITY };
				modifiers |= FORMAT_CLIENTS;
				format_set_sort(fm, SORT_ORDER, "int", orders);
				break;
			}
			case 'O':
				modifiers |= FORMAT_OPTIONS;
				loop_arg = fm->argc >= 1 ? fm->argv[0] : NULL;
				break;
			case 'V':
				modifiers |= FORMAT_ENVIRON;
				loop_arg = fm->argc >= 1 ? fm->argv[0] : NULL;
				break;
			case 'I':
				if (fm->argc < 1)
					break;
				for (const char *f = fm->argv[0]; *f != '\0'; f++) {
					uint64_t which = *f == 'c' ? FORMAT_CLIENT_CAP :
					    *f == 'f' ? FORMAT_CLIENT_FEATURE :
					    *f == 'e' ? FORMAT_CLIENT_ENV : 0;
					if (which != 0) {
						modifiers &= ~(FORMAT_CLIENT_CAP |
						    FORMAT_CLIENT_FEATURE | FORMAT_CLIENT_ENV);
						modifiers |= which;
					}
				}
				break;
			case 'R':
				modifiers |= FORMAT_REPEAT;
				break;
			case 'A':
				if (fm->argc >= 1) {
					cycle = (u_int)strtonum(fm->argv[0], 1, 100, &errstr);
					if (errstr != NULL)
						cycle = 1;
				}
				modifiers |= FORMAT_CYCLE;
				break;
			}
		} else if (fm->size == 2) {
			if (strcmp(fm->modifier, "||") == 0 || strcmp(fm->modifier, "&&") == 0)
				bool_op = fm;
			else if (strcmp(fm->modifier, "!!") == 0)
				modifiers |= FORMAT_NOT_NOT;
			else
				cmp = fm;
		}
	}

	if (modifiers & (FORMAT_CLIENT_CAP | FORMAT_CLIENT_FEATURE | FORMAT_CLIENT_ENV)) {
		struct client *c = ft->c;
		if (c == NULL || c->tty.term == NULL || (c->flags & CLIENT_UNATTACHEDFLAGS))
			value = xstrdup("");
		else if (modifiers & FORMAT_CLIENT_CAP)
			value = FLAG(tty_term_has_name(c->tty.term, copy));
		else if (modifiers & FORMAT_CLIENT_FEATURE)
			value = FLAG(tty_feature_present(c, copy));
		else {
			struct environ_entry *envent = environ_find(c->environ, copy);
			value = xstrdup(envent != NULL && envent->value != NULL ? envent->value : "");
		}
		goto done;
	}

	if (modifiers & FORMAT_CYCLE) {
		/* Cycling needs a status line to redraw it; anywhere else it shows nothing. */
		value = xstrdup("");
		if ((ft->flags & FORMAT_STATUS) && (~es->flags & FORMAT_EXPAND_INJOB) &&
		    *copy != '\0') {
			std::vector<std::string> items;
			std::string all(copy);
			size_t at = 0, comma;
			while ((comma = all.find(',', at)) != std::string::npos) {
				items.push_back(all.substr(at, comma - at));
				at = comma + 1;
			}
			items.push_back(all.substr(at));
			free(value);
			value = xstrdup(items[(es->start / (cycle * 100)) % items.size()].c_str());
			if (items.size() >= 2 && ft->client != NULL)
				format_arm_cycle_timer(ft->client);
		}
		format_log(es, "cycle '%s' is: %s", copy, value);
		goto done;
	}

	if (modifiers & FORMAT_LITERAL) {
		format_log(es, "literal string is '%s'", copy);
		value = format_unescape1(es, copy, strlen(copy), 0);
		goto done;
	}

	if (modifiers & FORMAT_CHARACTER) {
		new_value = format_expand1(es, copy);
		u_int ch = (u_int)strtonum(new_value, 32, 126, &errstr);
		value = errstr != NULL ? xstrdup("") : format_printf("%c", ch);
		free(new_value);
		goto done;
	}

	if (modifiers & FORMAT_COLOUR) {
		new_value = format_expand1(es, copy);
		int c = colour_fromstring(new_value);
		if (c == -1 || (c = colour_force_rgb(c)) == -1)
			value = xstrdup("");
		else
			value = format_printf("%06x", c & 0xffffff);
		free(new_value);
		goto done;
	}

	if (modifiers & (FORMAT_SESSIONS | FORMAT_WINDOWS | FORMAT_PANES | FORMAT_CLIENTS |
			    FORMAT_OPTIONS | FORMAT_ENVIRON)) {
		if (modifiers & FORMAT_SESSIONS)
			value = format_loop_sessions(es, copy);
		else if (modifiers & FORMAT_WINDOWS)
			value = format_loop_windows(es, copy);
		else if (modifiers & FORMAT_PANES)
			value = format_loop_panes(es, copy);
		else if (modifiers & FORMAT_CLIENTS)
			value = format_loop_clients(es, copy);
		else if (modifiers & FORMAT_OPTIONS)
			value = format_loop_options(es, copy, loop_arg != NULL ? loop_arg : "");
		else
			value = format_loop_environ(es, copy, loop_arg != NULL ? loop_arg : "");
		if (value == NULL)
			goto fail;
		goto done;
	}

	if (modifiers & FORMAT_WINDOW_NAME) {
		struct winlink *wl;
		if (ft->s == NULL) {
			format_log(es, "window name but no session");
			goto fail;
		}
		new_value = format_expand1(es, copy);
		value = xstrdup("0");
		RB_FOREACH(wl, winlinks, &ft->s->windows) {
			if (strcmp(wl->window->name, new_value) == 0) {
				free(value);
				value = xstrdup("1");
				break;
			}
		}
		free(new_value);
		goto done;
	}
	if (modifiers & FORMAT_SESSION_NAME) {
		new_value = format_expand1(es, copy);
		value = FLAG(session_find(new_value) != NULL);
		free(new_value);
		goto done;
	}

	if (search != NULL) {
		new_value = format_expand1(es, copy);
		if (ft->wp == NULL) {
			format_log(es, "search '%s' but no pane", new_value);
			value = xstrdup("0");
		} else {
			const char *sflags = search->argc >= 1 ? search->argv[0] : "";
			format_log(es, "search '%s' pane %%%u", new_value, ft->wp->id);
			value = format_printf("%u", (u_int)window_pane_search(ft->wp, new_value,
			    strchr(sflags, 'r') != NULL, strchr(sflags, 'i') != NULL));
		}
		free(new_value);
		goto done;
	}

	if (modifiers & FORMAT_REPEAT) {
		if (format_choose(es, copy, &left, &right, 1) != 0) {
			format_log(es, "repeat syntax error: %s", copy);
			goto fail;
		}
		long long n = strtonum(right, 1, 10000, &errstr);
		if (errstr != NULL)
			value = xstrdup("");
		else if (*left != '\0' && (size_t)n > 65536 / strlen(left)) {
			format_log(es, "repeat is too long: %s", left);
			value = xstrdup("");
		} else {
			std::string r;
			for (long long k = 0; k < n; k++)
				r += left;
			value = xstrdup(r.c_str());
		}
		goto done;
	}

	if (modifiers & (FORMAT_NOT | FORMAT_NOT_NOT)) {
		new_value = format_expand1(es, copy);
		if (modifiers & FORMAT_NOT)
			value = FLAG(!format_true(new_value));
		else
			value = FLAG(format_true(new_value));
		free(new_value);
		goto done;
	}

	if (bool_op != NULL) {
		int is_and = bool_op->modifier[0] == '&', result = is_and;
		const char *at = copy;
		for (;;) {
			const char *end = format_skip_checked(es, at, ",");
			char *operand = end != NULL ? xstrndup(at, (size_t)(end - at)) : xstrdup(at);
			new_value = format_expand1(es, operand);
			free(operand);
			format_log(es, "operator %s has operand: %s", bool_op->modifier, new_value);
			int t = format_true(new_value);
			free(new_value);
			if (is_and && !t) {
				result = 0;
				break;
			}
			if (!is_and && t) {
				result = 1;
				break;
			}
			if (end == NULL)
				break;
			at = end + 1;
		}
		value = FLAG(result);
		goto done;
	}

	if (cmp != NULL) {
		if (format_choose(es, copy, &left, &right, 1) != 0) {
			format_log(es, "compare %s syntax error: %s", cmp->modifier, copy);
			goto fail;
		}
		format_log(es, "compare %s left is: %s", cmp->modifier, left);
		format_log(es, "compare %s right is: %s", cmp->modifier, right);
		if (strcmp(cmp->modifier, "==") == 0)
			value = FLAG(strcmp(left, right) == 0);
		else if (strcmp(cmp->modifier, "!=") == 0)
			value = FLAG(strcmp(left, right) != 0);
		else if (strcmp(cmp->modifier, "<") == 0)
			value = FLAG(strcmp(left, right) < 0);
		else if (strcmp(cmp->modifier, ">") == 0)
			value = FLAG(strcmp(left, right) > 0);
		else if (strcmp(cmp->modifier, "<=") == 0)
			value = FLAG(strcmp(left, right) <= 0);
		else if (strcmp(cmp->modifier, ">=") == 0)
			value = FLAG(strcmp(left, right) >= 0);
		else
			value = format_match(cmp, left, right);
		goto done;
	}

	if (*copy == '?') {
		cp = copy + 1;
		for (;;) {
			const char *comma = format_skip_checked(es, cp, ",");
			if (comma == NULL) {
				format_log(es, "no condition matched in '%s'; using last arg", copy + 1);
				value = format_expand1(es, cp);
				break;
			}
			char *condition = xstrndup(cp, (size_t)(comma - cp));
			format_log(es, "condition is: %s", condition);
			char *found = format_find(ft, condition, modifiers, time_format);
			if (found == NULL) {
				found = format_expand1(es, condition);
				if (strcmp(found, condition) == 0) {
					free(found);
					found = xstrdup("");
					format_log(es, "condition '%s' not found; assuming false",
					    condition);
				}
			} else
				format_log(es, "condition '%s' found: %s", condition, found);
			const char *branch = comma + 1;
			const char *next_comma = format_skip_checked(es, branch, ",");
			char *branch_text = next_comma != NULL ?
			    xstrndup(branch, (size_t)(next_comma - branch)) : xstrdup(branch);
			int t = format_true(found);
			free(found);
			if (t) {
				format_log(es, "condition '%s' is true", condition);
				value = format_expand1(es, branch_text);
				free(branch_text);
				free(condition);
				break;
			}
			format_log(es, "condition '%s' is false", condition);
			free(branch_text);
			free(condition);
			if (next_comma == NULL) {
				format_log(es, "no condition matched in '%s'; using empty string",
				    copy + 1);
				value = xstrdup("");
				break;
			}
			cp = next_comma + 1;
		}
		goto done;
	}

	if (mexp != NULL) {
		value = format_replace_expression(mexp, es, copy);
		if (value == NULL)
			value = xstrdup("");
		goto done;
	}

	if (strstr(copy, "#{") != NULL) {
		format_log(es, "expanding inner format '%s'", copy);
		value = format_expand1(es, copy);
	} else {
		value = format_find(ft, copy, modifiers, time_format);
		if (value == NULL) {
			format_log(es, "format '%s' not found", copy);
			value = xstrdup("");
		} else
			format_log(es, "format '%s' found: %s", copy, value);
	}

done:
	if (modifiers & FORMAT_EXPAND) {
		new_value = format_expand1(es, value);
		free(value);
		value = new_value;
	} else if (modifiers & FORMAT_EXPANDTIME) {
		format_copy_state(&next, es, FORMAT_EXPAND_TIME);
		new_value = format_expand1(&next, value);
		free(value);
		value = new_value;
	}

	for (i = 0; i < nsub; i++) {
		char *pattern = format_expand1(es, sub[i]->argv[0]);
		char *with = format_expand1(es, sub[i]->argv[1]);
		int flags = REG_EXTENDED;
		if (sub[i]->argc >= 3 && strchr(sub[i]->argv[2], 'i') != NULL)
			flags |= REG_ICASE;
		new_value = regsub(pattern, with, value, flags);
		format_log(es, "substitute '%s' to '%s': %s", pattern, with,
		    new_value != NULL ? new_value : value);
		free(pattern);
		free(with);
		if (new_value != NULL) {
			free(value);
			value = new_value;
		}
	}

	if (limit != 0) {
		new_value = format_trim(value, limit);
		if (marker != NULL && strcmp(new_value, value) != 0) {
			char *marked = limit > 0 ? format_printf("%s%s", new_value, marker) :
						   format_printf("%s%s", marker, new_value);
			free(new_value);
			new_value = marked;
		}
		free(value);
		value = new_value;
		format_log(es, "applied length limit %d: %s", limit, value);
	}

	if (width != 0) {
		new_value = width > 0 ? utf8_pad_right(value, (u_int)width) :
					utf8_pad_left(value, (u_int)-width);
		free(value);
		value = new_value;
		format_log(es, "applied padding width %d: %s", width, value);
	}

	if (modifiers & FORMAT_LENGTH) {
		new_value = format_printf("%zu", strlen(value));
		free(value);
		value = new_value;
		format_log(es, "replacing with length: %s", value);
	}
	if (modifiers & FORMAT_WIDTH) {
		new_value = format_printf("%u", utf8_cstrwidth(value));
		free(value);
		value = new_value;
		format_log(es, "replacing with width: %s", value);
	}

	out += value;
	format_log(es, "replaced '%s' with '%s'", copy0, value);
	rc = 0;
	goto out;

fail:
	format_log(es, "failed %s", copy0);
out:
	free(value);
	free(left);
	free(right);
	free(sub);
	free(time_format);
	format_free_modifiers(list, count);
	free(copy0);
	return rc;
}

/* ---- jobs: "#()" commands run in the background, their last line shown ---- */

struct format_job {
	struct client *client;
	u_int tag;
	char *cmd;
	char *expanded;
	time_t last;
	char *out;
	int updated;
	struct job *job;
	int status;
};

struct format_job_tree {
	std::map<std::pair<u_int, std::string>, format_job *> jobs;
};
static struct format_job_tree format_jobs;

static time_t
format_job_now(void)
{
	return time(NULL);
}
time_t (*format_job_clock)(void) = format_job_now;

static void
format_job_update(struct job *job)
{
	struct format_job *fj = (struct format_job *)job_get_data(job);
	struct evbuffer *evb = bufferevent_get_input(job_get_event(job));
	char *line = NULL, *next;
	time_t t;

	while ((next = evbuffer_readln(evb, NULL, EVBUFFER_EOL_LF)) != NULL) {
		free(line);
		line = next;
	}
	if (line == NULL)
		return;
	fj->updated = 1;
	free(fj->out);
	fj->out = line;
	log_debug("%s: %p %s: %s", __func__, fj, fj->cmd, fj->out);

	t = format_job_clock();
	if (fj->status && fj->last != t) {
		if (fj->client != NULL)
			server_status_client(fj->client);
		fj->last = t;
	}
}

static void
format_job_complete(struct job *job)
{
	struct format_job *fj = (struct format_job *)job_get_data(job);
	struct evbuffer *evb = bufferevent_get_input(job_get_event(job));
	char *line, *buf;
	size_t len;

	fj->job = NULL;
	buf = NULL;
	if ((line = evbuffer_readln(evb, NULL, EVBUFFER_EOL_LF)) == NULL) {
		len = evbuffer_get_length(evb);
		buf = (char *)xmalloc(len + 1);
		if (len != 0)
			memcpy(buf, evbuffer_pullup(evb, -1), len);
		buf[len] = '\0';
	} else
		buf = line;
	log_debug("%s: %p %s: %s", __func__, fj, fj->cmd, buf);

	if (*buf != '\0' || !fj->updated) {
		free(fj->out);
		fj->out = buf;
	} else
		free(buf);

	if (fj->status) {
		if (fj->client != NULL)
			server_status_client(fj->client);
		fj->status = 0;
	}
}

static char *
format_job_get(struct format_expand_state *es, const char *cmd)
{
	struct format_tree *ft = es->ft;
	struct format_job_tree *jobs;
	struct format_job *fj;
	struct format_expand_state next;
	char *expanded, *out;
	int force;
	time_t t;

	if (ft->client == NULL)
		jobs = &format_jobs;
	else {
		if (ft->client->jobs == NULL)
			ft->client->jobs = new format_job_tree();
		jobs = ft->client->jobs;
	}

	auto key = std::make_pair(ft->tag, std::string(cmd));
	auto found = jobs->jobs.find(key);
	if (found == jobs->jobs.end()) {
		fj = (struct format_job *)xcalloc(1, sizeof *fj);
		fj->client = ft->client;
		fj->tag = ft->tag;
		fj->cmd = xstrdup(cmd);
		jobs->jobs[key] = fj;
	} else
		fj = found->second;

	/* Inside the command: no time expansion, no nested commands, no cycling. */
	format_copy_state(&next, es, FORMAT_EXPAND_NOJOBS | FORMAT_EXPAND_INJOB);
	next.flags &= ~FORMAT_EXPAND_TIME;
	expanded = format_expand1(&next, cmd);

	if (fj->expanded == NULL || strcmp(expanded, fj->expanded) != 0) {
		free(fj->expanded);
		fj->expanded = xstrdup(expanded);
		force = 1;
	} else
		force = (ft->flags & FORMAT_FORCE);

	t = format_job_clock();
	if (force && fj->job != NULL)
		job_free(fj->job);
	if (force || (fj->job == NULL && fj->last != t)) {
		fj->job = job_run(expanded, 0, NULL, NULL, NULL,
		    server_client_get_cwd(ft->client, NULL), format_job_update,
		    format_job_complete, NULL, fj, JOB_NOWAIT, -1, -1);
		if (fj->job == NULL) {
			free(fj->out);
			xasprintf(&fj->out, "<'%s' didn't start>", fj->cmd);
		}
		fj->last = t;
		fj->updated = 0;
	} else if (fj->job != NULL && (t - fj->last) > 1 && fj->out == NULL)
		xasprintf(&fj->out, "<'%s' not ready>", fj->cmd);
	free(expanded);

	if (ft->flags & FORMAT_STATUS)
		fj->status = 1;
	if (fj->out == NULL)
		return xstrdup("");
	out = format_expand1(&next, fj->out);
	return out;
}

static void
format_job_tidy(struct format_job_tree *jobs, int force)
{
	time_t now = format_job_clock();

	for (auto it = jobs->jobs.begin(); it != jobs->jobs.end();) {
		struct format_job *fj = it->second;
		if (!force && (fj->last > now || now - fj->last < 3600)) {
			++it;
			continue;
		}
		log_debug("%s: %s", __func__, fj->cmd);
		if (fj->job != NULL)
			job_free(fj->job);
		free(fj->expanded);
		free(fj->cmd);
		free(fj->out);
		free(fj);
		it = jobs->jobs.erase(it);
	}
}

void
format_tidy_jobs(void)
{
	struct client *c;

	format_job_tidy(&format_jobs, 0);
	TAILQ_FOREACH(c, &clients, entry) {
		if (c->jobs != NULL)
			format_job_tidy(c->jobs, 0);
	}
}

void
format_free_client_jobs(struct client *c)
{
	if (c->jobs == NULL)
		return;
	format_job_tidy(c->jobs, 1);
	delete c->jobs;
	c->jobs = NULL;
}

/* ---- expansion ---- */

static char *
format_expand1(struct format_expand_state *es, const char *fmt)
{
	struct format_tree *ft = es->ft;
	std::string out;
	const char *ptr, *style_end = NULL, *end;
	char expanded[8192], ch;
	const char *s;
	char *time_expanded = NULL;
	size_t n;

	if (fmt == NULL || *fmt == '\0')
		return xstrdup("");

	if (!format_check_time(es))
		return xstrdup("");
	if (es->loop == FORMAT_LOOP_LIMIT) {
		format_log(es, "reached loop limit (%u)", FORMAT_LOOP_LIMIT);
		return xstrdup("");
	}
	es->loop++;
	format_log(es, "expanding format: %s", fmt);

	if ((es->flags & FORMAT_EXPAND_TIME) && strchr(fmt, '%') != NULL) {
		if (es->time == 0) {
			es->time = time(NULL);
			localtime_r(&es->time, &es->tm);
		}
		if (strftime(expanded, sizeof expanded, fmt, &es->tm) == 0) {
			format_log(es, "format is too long");
			es->loop--;
			return xstrdup("");
		}
		if ((log_get_level() != 0 || (ft->flags & FORMAT_VERBOSE)) &&
		    strcmp(expanded, fmt) != 0)
			format_log(es, "after time expanded: %s", expanded);
		time_expanded = xstrdup(expanded);
		fmt = time_expanded;
	}

	for (s = fmt; *s != '\0';) {
		if (*s != '#') {
			out += *s++;
			continue;
		}
		ch = s[1];
		if (ch == '\0') {
			s++;
			break;
		}
		if (ch == '#' || ch == '[') {
			for (n = 1; s[n] == '#'; n++)
				;
			if (s[n] == '[') {
				if (ch == '[')
					n = 1;
				style_end = format_skip_checked(es, s + n, "]");
				format_log(es, "found #*%zu[", n);
				out.append(s, n + 1);
				s += n + 1;
				continue;
			}
			out.append(n / 2, '#');
			s += n / 2 * 2;
			continue;
		}
		if (ch == ',' || ch == '}') {
			format_log(es, "found #%c", ch);
			out += ch;
			s += 2;
			continue;
		}
		if (ch == '(') {
			int brackets = 1;
			for (ptr = s + 2; *ptr != '\0'; ptr++) {
				if (*ptr == '(')
					brackets++;
				if (*ptr == ')' && --brackets == 0)
					break;
			}
			if (*ptr != ')' || brackets != 0)
				break;
			std::string cmd(s + 2, (size_t)(ptr - (s + 2)));
			format_log(es, "found #(): %s", cmd.c_str());
			if ((ft->flags & FORMAT_NOJOBS) || (es->flags & FORMAT_EXPAND_NOJOBS))
				format_log(es, "#() is disabled");
			else {
				char *result = format_job_get(es, cmd.c_str());
				format_log(es, "#() result: %s", result);
				out += result;
				free(result);
			}
			s = ptr + 1;
			continue;
		}
		if (ch == '{') {
			end = format_skip_checked(es, s + 2, "}");
			if (end == NULL)
				break;
			n = (size_t)(end - (s + 2));
			format_log(es, "found #{}: %.*s", (int)n, s + 2);
			if (format_replace(es, s + 2, n, out) != 0)
				break;
			s = end + 1;
			continue;
		}
		if (((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) &&
		    (style_end == NULL || s > style_end)) {
			const char *name =
			    ch >= 'a' ? format_lower[ch - 'a'] : format_upper[ch - 'A'];
			if (name != NULL) {
				format_log(es, "found #%c: %s", ch, name);
				if (format_replace(es, name, strlen(name), out) != 0)
					break;
				s += 2;
				continue;
			}
		}
		out += '#';
		out += ch;
		s += 2;
	}

	free(time_expanded);
	format_log(es, "result is: %s", out.c_str());
	es->loop--;
	return xstrdup(out.c_str());
}

static char *
format_expand_with(struct format_tree *ft, const char *fmt, int flags)
{
	struct format_expand_state es;
	struct format_tree *empty = NULL;
	char *expanded;

	/* Without a tree a format still sees the options, the server and the environment. */
	if (ft == NULL)
		ft = empty = format_create(NULL, NULL, FORMAT_NONE, 0);
	memset(&es, 0, sizeof es);
	es.ft = ft;
	es.flags = flags;
	es.start = format_clock();
	expanded = format_expand1(&es, fmt);
	if (empty != NULL)
		format_free(empty);
	return expanded;
}

char *
format_expand(struct format_tree *ft, const char *fmt)
{
	return format_expand_with(ft, fmt, 0);
}

char *
format_expand_time(struct format_tree *ft, const char *fmt)
{
	return format_expand_with(ft, fmt, FORMAT_EXPAND_TIME);
}

/* ---- scope ---- */

void
format_defaults_window(struct format_tree *ft, struct window *w)
{
	ft->w = w;
}

void
format_defaults_pane(struct format_tree *ft, struct window_pane *wp)
{
	if (ft->w == NULL)
		ft->w = wp->window;
	ft->wp = wp;
	format_add(ft, "brisel_clear_scrollback", "1");

	struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);
	if (wme != NULL && wme->mode->formats != NULL)
		wme->mode->formats(wme, ft);
}

void
format_defaults_paste_buffer(struct format_tree *ft, struct paste_buffer *pb)
{
	ft->pb = pb;
}

void
format_defaults(struct format_tree *ft, struct client *c, struct session *s, struct winlink *wl,
    struct window_pane *wp)
{
	struct paste_buffer *pb;

	if (c != NULL && c->name != NULL)
		log_debug("%s: c=%s", __func__, c->name);
	else
		log_debug("%s: c=none", __func__);
	if (s != NULL)
		log_debug("%s: s=$%u", __func__, s->id);
	else
		log_debug("%s: s=none", __func__);
	if (wl != NULL)
		log_debug("%s: wl=%u", __func__, (u_int)wl->idx);
	else
		log_debug("%s: wl=none", __func__);
	if (wp != NULL)
		log_debug("%s: wp=%%%u", __func__, wp->id);
	else
		log_debug("%s: wp=none", __func__);
	if (c != NULL && s != NULL && c->session != s)
		log_debug("%s: session does not match", __func__);

	if (wp != NULL)
		ft->type = 3;
	else if (wl != NULL)
		ft->type = 2;
	else if (s != NULL)
		ft->type = 1;
	else
		ft->type = FORMAT_NONE;

	if (s == NULL && c != NULL)
		s = c->session;
	if (wl == NULL && s != NULL)
		wl = s->curw;
	if (wp == NULL && wl != NULL)
		wp = wl->window->active;

	if (c != NULL) {
		if (ft->s == NULL)
			ft->s = c->session;
		ft->c = c;
	}
	if (s != NULL)
		ft->s = s;
	if (wl != NULL) {
		if (ft->w == NULL)
			ft->w = wl->window;
		ft->wl = wl;
	}
	if (wp != NULL)
		format_defaults_pane(ft, wp);

	pb = paste_get_top(NULL);
	if (pb != NULL)
		format_defaults_paste_buffer(ft, pb);
}

struct format_tree *
format_create_defaults(struct cmdq_item *item, struct client *c, struct session *s,
    struct winlink *wl, struct window_pane *wp)
{
	struct format_tree *ft;

	ft = format_create(item != NULL ? cmdq_get_client(item) : NULL, item, FORMAT_NONE, 0);
	format_defaults(ft, c, s, wl, wp);
	return ft;
}

char *
format_single(struct cmdq_item *item, const char *fmt, struct client *c, struct session *s,
    struct winlink *wl, struct window_pane *wp)
{
	struct format_tree *ft;
	char *expanded;

	ft = format_create_defaults(item, c, s, wl, wp);
	expanded = format_expand(ft, fmt);
	format_free(ft);
	return expanded;
}

struct format_tree *
format_create_from_state(struct cmdq_item *item, struct client *c, struct cmd_find_state *fs)
{
	return format_create_defaults(item, c, fs->s, fs->wl, fs->wp);
}

struct format_tree *
format_create_from_target(struct cmdq_item *item)
{
	return format_create_from_state(item, cmdq_get_target_client(item), cmdq_get_target(item));
}

char *
format_single_from_state(struct cmdq_item *item, const char *fmt, struct client *c,
    struct cmd_find_state *fs)
{
	return format_single(item, fmt, c, fs->s, fs->wl, fs->wp);
}

char *
format_single_from_target(struct cmdq_item *item, const char *fmt)
{
	if (item == NULL)
		return format_expand(NULL, fmt);
	return format_single_from_state(item, fmt, cmdq_get_target_client(item),
	    cmdq_get_target(item));
}

/* ---- text under a grid position ---- */

/* A separator ends a word: a character of the word separators, a tab, or a single space. */
static int
format_grid_is_separator(const struct grid_cell *gc, const char *separators)
{
	if (gc->flags & GRID_FLAG_PADDING)
		return 0;
	if (gc->flags & GRID_FLAG_TAB)
		return 1;
	if (gc->data.size == 1 && *gc->data.data == ' ')
		return 1;
	return utf8_text_has(separators, (struct utf8_record *)&gc->data);
}

char *
format_grid_word(struct grid *gd, u_int x, u_int y)
{
	const char *separators = options_get_string(global_s_options, "word-separators");
	struct grid_cell gc;
	std::string out;

	/* Back to the start of the word, into wrapped lines above. */
	for (;;) {
		grid_get_cell(gd, x, y, &gc);
		if (format_grid_is_separator(&gc, separators))
			break;
		if (x == 0) {
			if (y == 0)
				break;
			const struct grid_line *gl = grid_peek_line(gd, y - 1);
			if (gl == NULL || (~gl->flags & GRID_LINE_WRAPPED))
				break;
			y--;
			x = grid_line_length(gd, y);
			if (x == 0)
				break;
			x--;
			continue;
		}
		x--;
	}
	/* Forward from the first character of the word, on into wrapped lines. */
	for (;;) {
		if (x >= grid_line_length(gd, y)) {
			const struct grid_line *gl = grid_peek_line(gd, y);
			if (gl == NULL || (~gl->flags & GRID_LINE_WRAPPED) ||
			    y + 1 >= gd->hsize + gd->sy)
				break;
			y++;
			x = 0;
			continue;
		}
		grid_get_cell(gd, x, y, &gc);
		x++;
		if (gc.flags & GRID_FLAG_PADDING)
			continue;
		if (format_grid_is_separator(&gc, separators)) {
			if (out.empty())
				continue; /* the word starts after the separator stopped at */
			break;
		}
		out.append((const char *)gc.data.data, gc.data.size);
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}

char *
format_grid_line(struct grid *gd, u_int y)
{
	struct grid_cell gc;
	std::string out;

	for (u_int x = 0; x < grid_line_length(gd, y); x++) {
		grid_get_cell(gd, x, y, &gc);
		if (gc.flags & GRID_FLAG_PADDING)
			continue;
		if (gc.flags & GRID_FLAG_TAB)
			out += '\t';
		else
			out.append((const char *)gc.data.data, gc.data.size);
	}
	return out.empty() ? NULL : xstrdup(out.c_str());
}

char *
format_grid_hyperlink(struct grid *gd, u_int x, u_int y, struct screen *s)
{
	struct grid_cell gc;
	const char *uri;

	for (;;) {
		grid_get_cell(gd, x, y, &gc);
		if (~gc.flags & GRID_FLAG_PADDING)
			break;
		if (x == 0)
			return NULL;
		x--;
	}
	if (s->hyperlinks == NULL || gc.link == 0)
		return NULL;
	if (!hyperlink_table_find(s->hyperlinks, gc.link, &uri, NULL, NULL))
		return NULL;
	return xstrdup(uri);
}
